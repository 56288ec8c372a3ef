/*
 * Downloads a model variant's ggml file from a Hugging Face style hub into a local cache folder,
 * and resumes a partial ".incomplete" file across calls. download checks the names, opens the
 * partial file for appending and drives one libcurl request per attempt. onHeader, onBody and
 * onProgress share a Transfer record that tracks the current response's status, the bytes written
 * and the announced length. After a complete 200 or 206 response the file is fsynced and checked
 * against the SHA-256 in X-Linked-Etag when one is present; only then is it renamed to its final
 * name. Free helpers map model names to variant folders and file names, and pick the default cache
 * root and endpoint.
 */
#include "ambrel/ModelHub.h"

#include "ambrel/Error.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace ambrel {

namespace {

const char* const variantPrefix = "openai_whisper-";
const char* const userAgent = "murlo/0.1 (ambrel model hub client)";

// Decimal megabytes with one decimal place: 1234567 bytes gives "1.2 MB".
std::string describeSize(long long bytes)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

// Each char is cast to unsigned char first, because std::tolower is undefined for negative values
// other than EOF.
std::string lowercase(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// X-Linked-Etag carries the SHA-256 of an LFS file, quoted (sometimes weak-prefixed).
std::string sha256FromEtag(std::string etag)
{
    if (etag.rfind("W/", 0) == 0)
        etag.erase(0, 2);
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"')
        etag = etag.substr(1, etag.size() - 2);
    etag = lowercase(etag);
    // Anything but exactly 64 hex digits, such as an ordinary ETag, yields an empty string, and
    // download then skips verification.
    if (etag.size() != 64 || etag.find_first_not_of("0123456789abcdef") != std::string::npos)
        return {};
    return etag;
}

// Reads in 1 MiB chunks and returns the digest as lowercase hex (32 bytes give 64 characters), so
// it compares directly with sha256FromEtag's output. The digest context is freed before either
// read error is thrown.
std::string sha256OfFile(const std::filesystem::path& path)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        throw Error("Cannot read the downloaded file " + path.string() + ": " + std::strerror(errno));
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    std::vector<unsigned char> buffer(1 << 20);
    size_t count;
    while ((count = std::fread(buffer.data(), 1, buffer.size(), file)) > 0)
        EVP_DigestUpdate(context, buffer.data(), count);
    // fread returns 0 both at end of file and on error, so ferror is what tells the two apart.
    const bool readError = std::ferror(file);
    std::fclose(file);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    if (readError)
        throw Error("Cannot read the downloaded file " + path.string());
    std::string hex;
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

// State of one transfer, shared with curl's callbacks.
struct Transfer {
    // The partial file; download's FileDescriptor owns and closes it.
    int fd = -1;
    // onBody resets this to 0 when the server ignores the range and sends the whole file.
    long long offset = 0;   // bytes already in the partial file when the request started
    long long written = 0;  // bytes written by this request
    long status = 0;        // status of the response being received
    // -1 means the current response has sent no Content-Length; onHeader resets it at every status
    // line.
    long long contentLength = -1;
    std::string linkedEtag;
    // Set by onBody when a write or truncate fails; download checks it after curl_easy_perform
    // returns.
    int writeErrno = 0;
    bool restartedFromZero = false;
    // Starts at -1 so that the first progress step is always reported.
    int lastPermille = -1;
    const std::function<void(const DownloadProgress&)>* progress = nullptr;
};

// Curl calls this once per header line, including the status line of each redirect hop. Returning
// anything but the line's size would abort the transfer. "HTTP/1.1 206 Partial Content" sets
// status 206.
size_t onHeader(char* data, size_t size, size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    const std::string line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new response (after a redirect): its own status and length.
        const size_t space = line.find(' ');
        transfer->status = space == std::string::npos ? 0 : std::atol(line.c_str() + space + 1);
        transfer->contentLength = -1;
        return line.size();
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos)
        return line.size();
    const std::string name = lowercase(line.substr(0, colon));
    std::string value = line.substr(colon + 1);
    // Trims surrounding blanks and the CR/LF. An all-blank value becomes empty, because erase(0,
    // npos) clears the string.
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t\r\n") + 1);
    if (name == "x-linked-etag")
        transfer->linkedEtag = value;
    else if (name == "content-length")
        transfer->contentLength = std::atoll(value.c_str());
    return line.size();
}

// Returning a count other than bytes makes curl stop with a write error. Bodies of redirects and
// error pages are counted as consumed so the transfer goes on.
size_t onBody(char* data, size_t size, size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    if (transfer->status != 200 && transfer->status != 206)
        return bytes;  // an error page: not part of the model
    // Example: 400 MB are in the partial file and the server answers 200 with the whole file. The
    // file is truncated and offset becomes 0, and because the file was opened with O_APPEND, this
    // chunk and later ones are written from byte 0. The reset offset and the flag keep later
    // chunks from truncating again.
    if (transfer->status == 200 && transfer->offset > 0 && !transfer->restartedFromZero) {
        // The server ignored the range: start the file over.
        if (ftruncate(transfer->fd, 0) != 0) {
            transfer->writeErrno = errno;
            return 0;
        }
        transfer->offset = 0;
        transfer->restartedFromZero = true;
    }
    size_t done = 0;
    // Loops over short writes and retries writes interrupted by a signal.
    while (done < bytes) {
        const ssize_t n = ::write(transfer->fd, data + done, bytes - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            transfer->writeErrno = errno;
            return 0;  // curl reports a write error
        }
        done += static_cast<size_t>(n);
    }
    transfer->written += static_cast<long long>(bytes);
    return bytes;
}

// Always returns 0, so it never aborts a transfer. Curl's totals cover only this request, so
// offset is added: with offset 400 MB, now 100 MB and total 600 MB, it reports 500 of 1000 MB,
// which is permille 500.
int onProgress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t)
{
    auto* transfer = static_cast<Transfer*>(user);
    if ((transfer->status != 200 && transfer->status != 206) || total <= 0 || !*transfer->progress)
        return 0;
    const DownloadProgress progress{static_cast<std::int64_t>(transfer->offset + now),
                                    static_cast<std::int64_t>(transfer->offset + total)};
    const int permille = static_cast<int>(progress.fraction() * 1000.0);
    if (permille != transfer->lastPermille) {  // curl calls often; report each visible step once
        transfer->lastPermille = permille;
        (*transfer->progress)(progress);
    }
    return 0;
}

// Cleans up the easy handle at the end of each attempt, including when an error is thrown.
struct CurlHandle {
    CURL* handle = curl_easy_init();
    ~CurlHandle() { curl_easy_cleanup(handle); }
};

// Closes the partial file at the end of each loop pass, including when an error is thrown.
struct FileDescriptor {
    int fd;
    ~FileDescriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// XDG_DOCUMENTS_DIR="$HOME/Documents" as user-dirs.dirs writes it, or none.
std::optional<std::filesystem::path> documentsFromUserDirs(const std::filesystem::path& home)
{
    // A missing file reads as no lines, which gives nullopt. Only values that start with "$HOME"
    // or are absolute are used.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const std::filesystem::path file =
        (config && *config ? std::filesystem::path(config) : home / ".config") / "user-dirs.dirs";
    std::ifstream dirs(file);
    const std::string key = "XDG_DOCUMENTS_DIR=\"";
    for (std::string line; std::getline(dirs, line);) {
        if (line.rfind(key, 0) != 0 || line.size() < key.size() + 1 || line.back() != '"')
            continue;
        std::string value = line.substr(key.size(), line.size() - key.size() - 1);
        if (value.rfind("$HOME", 0) == 0)
            return home / value.substr(std::min<size_t>(value.size(), 6));
        if (!value.empty() && value.front() == '/')
            return value;
    }
    return std::nullopt;
}

}  // namespace

bool isPlainName(const std::string& name)
{
    // A leading dot rejects hidden names as well as "." and "..". Bytes at or above 0x80 pass, so
    // UTF-8 names are accepted. "base.en" passes, "a..b" fails.
    if (name.empty() || name[0] == '.' || name.find("..") != std::string::npos)
        return false;
    for (unsigned char c : name) {
        if (c < 0x20 || c == '/' || c == '\\' || c == 0x7f)
            return false;
    }
    return true;
}

std::filesystem::path defaultCacheRoot()
{
    const char* homeVariable = std::getenv("HOME");
    // An unset or empty HOME falls back to the root folder.
    const std::filesystem::path home = homeVariable && *homeVariable ? homeVariable : "/";
    return documentsFromUserDirs(home).value_or(home / "Documents") / "huggingface" / "models";
}

std::string variantForModel(const std::string& model)
{
    if (model == "large-v3-turbo")
        return "openai_whisper-large-v3_turbo";
    return variantPrefix + model;
}

std::string modelFileName(const std::string& variant)
{
    // Strips the prefix only when it is present, then turns every underscore into a hyphen:
    // "tiny_q5" gives "ggml-tiny-q5.bin".
    std::string id = variant.rfind(variantPrefix, 0) == 0 ? variant.substr(std::strlen(variantPrefix)) : variant;
    for (char& c : id) {
        if (c == '_')
            c = '-';
    }
    return "ggml-" + id + ".bin";
}

std::vector<std::string> requiredModelEntries(const std::string& variant)
{
    return {modelFileName(variant)};
}

std::string defaultHubEndpoint()
{
    const char* endpoint = std::getenv("HF_ENDPOINT");
    return endpoint && *endpoint ? endpoint : "https://huggingface.co";
}

ModelHub::ModelHub(std::string endpoint)
    : m_endpoint(std::move(endpoint))
{
    // Trailing slashes are removed so that download joins the endpoint and the repository with
    // exactly one slash.
    while (!m_endpoint.empty() && m_endpoint.back() == '/')
        m_endpoint.pop_back();
}

std::filesystem::path ModelHub::download(const std::string& variant, const std::string& repository,
                                         const std::filesystem::path& cacheRoot,
                                         const std::function<void(const DownloadProgress&)>& progress) const
{
    const size_t slash = repository.find('/');
    if (!isPlainName(variant))
        throw Error("Invalid model variant name \"" + variant + "\"");
    // The repository must be exactly owner/name. A further slash makes the second part fail
    // isPlainName, which keeps the joined folder inside cacheRoot.
    if (slash == std::string::npos || !isPlainName(repository.substr(0, slash))
        || !isPlainName(repository.substr(slash + 1)))
        throw Error("Invalid model repository \"" + repository + "\"");

    const std::string fileName = modelFileName(variant);
    const std::filesystem::path folder = cacheRoot / repository / variant;
    const std::filesystem::path finalPath = folder / fileName;
    const std::filesystem::path partialPath = folder / (fileName + ".incomplete");
    if (std::filesystem::exists(finalPath))
        return folder;  // only ever renamed into place once whole and verified

    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        throw Error("Cannot create the model folder " + folder.string() + ": " + error.message());

    const std::string url = m_endpoint + "/" + repository + "/resolve/main/" + fileName;
    // A new pass starts only through the 416 branch, which allows it only on attempt 0, so there
    // are at most two requests.
    for (int attempt = 0;; ++attempt) {
        // O_APPEND puts every write at the current end, so writes after an ftruncate start at byte
        // 0. O_NOFOLLOW refuses a symbolic link at the partial path.
        FileDescriptor partial{
            ::open(partialPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644)};
        if (partial.fd < 0)
            throw Error("Cannot write " + partialPath.string() + ": " + std::strerror(errno));
        struct stat info {};
        fstat(partial.fd, &info);

        Transfer transfer;
        transfer.fd = partial.fd;
        // The existing partial size is the resume point.
        transfer.offset = info.st_size;
        transfer.progress = &progress;

        CurlHandle curl;
        char curlError[CURL_ERROR_SIZE] = "";
        // "N-" asks for everything from byte N onward. It is set only when there is something to
        // resume.
        const std::string range = std::to_string(transfer.offset) + "-";
        curl_easy_setopt(curl.handle, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl.handle, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl.handle, CURLOPT_MAXREDIRS, 10L);
        // Limits both the first request and every redirect to HTTP and HTTPS.
        curl_easy_setopt(curl.handle, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl.handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl.handle, CURLOPT_USERAGENT, userAgent);
        curl_easy_setopt(curl.handle, CURLOPT_CONNECTTIMEOUT, 30L);
        curl_easy_setopt(curl.handle, CURLOPT_LOW_SPEED_LIMIT, 1L);  // a transfer silent for a
        curl_easy_setopt(curl.handle, CURLOPT_LOW_SPEED_TIME, 60L);  // minute has stalled
        curl_easy_setopt(curl.handle, CURLOPT_ERRORBUFFER, curlError);
        curl_easy_setopt(curl.handle, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(curl.handle, CURLOPT_HEADERDATA, &transfer);
        curl_easy_setopt(curl.handle, CURLOPT_WRITEFUNCTION, onBody);
        curl_easy_setopt(curl.handle, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(curl.handle, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(curl.handle, CURLOPT_XFERINFODATA, &transfer);
        curl_easy_setopt(curl.handle, CURLOPT_NOPROGRESS, 0L);
        if (transfer.offset > 0)
            curl_easy_setopt(curl.handle, CURLOPT_RANGE, range.c_str());

        const CURLcode result = curl_easy_perform(curl.handle);
        const long long haveBytes = transfer.offset + transfer.written;
        const bool gotFile = result == CURLE_OK && (transfer.status == 200 || transfer.status == 206);
        if (haveBytes == 0 && !gotFile)
            std::filesystem::remove(partialPath, error);  // nothing to resume: leave no litter

        // Disk-full and quota errors get their own message. The partial file is kept.
        if (transfer.writeErrno == ENOSPC || transfer.writeErrno == EDQUOT)
            throw Error("Not enough disk space to download " + fileName + " into " + folder.string());
        if (transfer.writeErrno != 0)
            throw Error("Cannot write " + partialPath.string() + ": " + std::strerror(transfer.writeErrno));
        const bool neverAnswered = transfer.status == 0;
        // A timeout before any status line counts as an unreachable hub. After a status line, a
        // timeout, including the one-minute stall rule, counts as an interruption and the partial
        // file is kept.
        if (result == CURLE_COULDNT_RESOLVE_HOST || result == CURLE_COULDNT_CONNECT || result == CURLE_SSL_CONNECT_ERROR
            || (result == CURLE_OPERATION_TIMEDOUT && neverAnswered)) {
            throw Error("Cannot reach the model hub at " + m_endpoint + " ("
                        + (*curlError ? curlError : curl_easy_strerror(result)) + "). Check the network connection.");
        }
        if (result != CURLE_OK) {
            throw Error("The download of " + fileName + " was interrupted after " + describeSize(haveBytes) + " ("
                        + (*curlError ? curlError : curl_easy_strerror(result))
                        + "); it resumes from there next time.");
        }
        // 416 means the requested range is not satisfiable. The file is truncated and fetched
        // again from zero only on the first attempt; a second 416 falls through to the generic
        // HTTP error.
        if (transfer.status == 416 && transfer.offset > 0 && attempt == 0) {
            // The partial file is not a prefix the server can continue: start over once.
            ::ftruncate(partial.fd, 0);
            continue;
        }
        if (transfer.status == 404)
            throw Error("Model variant \"" + variant + "\" was not found on the model hub (" + url + ")");
        if (transfer.status != 200 && transfer.status != 206)
            throw Error("The model hub answered HTTP " + std::to_string(transfer.status) + " for " + url);
        // The length covers only this response, so it is compared with written and not with
        // haveBytes. Example: with offset 300 MB, a 206 announcing 200 MB must deliver all 200 MB.
        if (transfer.contentLength >= 0 && transfer.written != transfer.contentLength) {
            throw Error("The download of " + fileName + " was interrupted after " + describeSize(haveBytes)
                        + "; it resumes from there next time.");
        }
        // Flushes the data before it is hashed and renamed, so the final name is only given to
        // data that has reached the disk.
        if (::fsync(partial.fd) != 0)
            throw Error("Cannot write " + partialPath.string() + ": " + std::strerror(errno));

        // An empty checksum means the hub gave none, and the file is accepted unverified.
        const std::string expected = sha256FromEtag(transfer.linkedEtag);
        if (!expected.empty()) {
            const std::string actual = sha256OfFile(partialPath);
            if (actual != expected) {
                std::filesystem::remove(partialPath, error);  // corrupt: resuming it cannot help
                throw Error("The downloaded " + fileName + " does not match the model hub's checksum (expected "
                            + expected + ", got " + actual + "); it was discarded.");
            }
        }
        std::filesystem::rename(partialPath, finalPath, error);
        if (error)
            throw Error("Cannot move the finished download into place at " + finalPath.string() + ": "
                        + error.message());
        // Guarantees one last report with received equal to total, taken from the size on disk.
        // onProgress may have stopped short of 1000 permille.
        if (*transfer.progress) {
            const auto size = static_cast<std::int64_t>(std::filesystem::file_size(finalPath, error));
            progress(DownloadProgress{size, size});
        }
        return folder;
    }
}

}  // namespace ambrel

// Ambrel: the model hub client. Downloads a model variant's ggml file into the local model cache,
// following the Hugging Face Hub's conventions.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace ambrel {

// Where the model variants live on the hub.
inline constexpr const char* modelRepository = "ggerganov/whisper.cpp";

// The variant folder of a model identifier: "base.en" -> "openai_whisper-base.en",
// "large-v3-turbo" -> "openai_whisper-large-v3_turbo". Any text maps; the hub decides if it exists.
std::string variantForModel(const std::string& model);

// "openai_whisper-base.en" -> "ggml-base.en.bin"; "openai_whisper-large-v3_turbo" ->
// "ggml-large-v3-turbo.bin".
std::string modelFileName(const std::string& variant);

// What a variant folder must hold to count as complete, in the order to check it.
std::vector<std::string> requiredModelEntries(const std::string& variant);

// One name that stays inside the folder it is joined to: no separator, no "..", no control
// character, not hidden.
bool isPlainName(const std::string& name);

// Where downloaded models live, for the app and murlo-transcribe alike: huggingface/models in the
// user's Documents folder (XDG_DOCUMENTS_DIR of user-dirs.dirs, else ~/Documents).
std::filesystem::path defaultCacheRoot();

// HF_ENDPOINT when set, else the Hugging Face Hub.
std::string defaultHubEndpoint();

// How far a download has come: the bytes in the local file (a resumed part included) and the
// file's whole size as the hub announced it.
struct DownloadProgress {
    std::int64_t received = 0;
    std::int64_t total = 0;

    double fraction() const { return total > 0 ? std::min(1.0, double(received) / double(total)) : 0.0; }
};

class ModelHub {
public:
    explicit ModelHub(std::string endpoint = defaultHubEndpoint());

    // Blocks until `<cacheRoot>/<repository>/<variant>/` holds the variant's complete, verified
    // file, and returns that folder. Progress is reported on the calling thread, about every
    // thousandth of the file. A partial file from an interrupted download is resumed. Throws ambrel::Error
    // with a human-readable description.
    std::filesystem::path download(const std::string& variant, const std::string& repository,
                                   const std::filesystem::path& cacheRoot,
                                   const std::function<void(const DownloadProgress&)>& progress) const;

private:
    std::string m_endpoint;
};

} // namespace ambrel

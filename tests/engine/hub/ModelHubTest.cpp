/*
 * Drives ModelHub downloads against a local FakeHub serving files from a temporary folder, where
 * the first segment of each request path picks how the hub behaves. Each test writes a
 * 3,000,000-byte pseudo-random model, downloads it into a second temporary folder used as the
 * cache, and checks the final file's SHA-256, the leftover partial file, the progress reports, the
 * requests the hub logged and the error text. Further tests cover refused names, an unreachable
 * hub, the endpoint taken from HF_ENDPOINT and the variant-to-file-name mapping.
 */
#include "support/FakeHub.h"
#include "ambrel/ModelHub.h"
#include "ambrel/Error.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

const std::string variant = "openai_whisper-tiny.en";
const std::string repository = "ggerganov/whisper.cpp";
const qint64 fileSize = 3'000'000;

class ModelHubTest : public testing::Test {
protected:
    // Seed 7 makes the model reproducible; 3,000,000 bytes are exactly 750,000 32-bit words, and
    // the checksum computed here is the one every completed download must match.
    void SetUp() override {
        ASSERT_TRUE(hub.isRunning());
        QFile model(served.filePath("ggml-tiny.en.bin"));
        ASSERT_TRUE(model.open(QIODevice::WriteOnly));
        QByteArray bytes(fileSize, Qt::Uninitialized);
        QRandomGenerator(7).fillRange(reinterpret_cast<quint32*>(bytes.data()), fileSize / 4);
        model.write(bytes);
        checksum = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString();
    }

    // Downloads the fixed variant in the given mode into the cache folder, appending every
    // progress report when a vector is given; errors propagate as ambrel::Error.
    fs::path download(const QString& mode, std::vector<ambrel::DownloadProgress>* reports = nullptr) {
        ambrel::ModelHub client(hub.endpoint(mode).toStdString());
        return client.download(variant, repository, cache.path().toStdString(),
                               [reports](const ambrel::DownloadProgress& p) {
                                   if (reports) reports->push_back(p);
                               });
    }

    // Returns the error text of a download expected to fail, or "no error", so a later find on it
    // fails visibly.
    std::string errorOf(const QString& mode) {
        try {
            download(mode);
        } catch (const ambrel::Error& error) {
            return error.what();
        }
        return "no error";
    }

    // The layout the client must produce: cache root, then repository, then variant.
    fs::path folder() const { return fs::path(cache.path().toStdString()) / repository / variant; }
    std::string sha256Of(const fs::path& path) const {
        QFile file(QString::fromStdString(path.string()));
        file.open(QIODevice::ReadOnly);
        return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex().toStdString();
    }

    // Declaration order matters: served and cache exist before hub is built on served's path, and
    // hub is destroyed first.
    QTemporaryDir served;
    QTemporaryDir cache;
    FakeHub hub{served.path()};
    std::string checksum;
};

TEST_F(ModelHubTest, FollowsTheRedirectVerifiesAndRenamesIntoTheCache) {
    std::vector<ambrel::DownloadProgress> reports;
    EXPECT_EQ(download("ok", &reports), folder());
    EXPECT_EQ(sha256Of(folder() / "ggml-tiny.en.bin"), checksum);
    EXPECT_FALSE(fs::exists(folder() / "ggml-tiny.en.bin.incomplete"));
    ASSERT_FALSE(reports.empty());
    // Bytes received as they grow, against the size the hub announced.
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end(),
                               [](const auto& a, const auto& b) { return a.received < b.received; }));
    EXPECT_TRUE(std::all_of(reports.begin(), reports.end(), [&](const auto& p) { return p.total == fileSize; }));
    EXPECT_EQ(reports.back().received, fileSize);
    EXPECT_EQ(reports.back().fraction(), 1.0);

    // Two requests: the resolve URL, then the blob URL the hub redirected to; the first must carry
    // the client's user agent.
    const QStringList requests = hub.requests();
    ASSERT_EQ(requests.size(), 2);
    EXPECT_TRUE(requests[0].startsWith("GET /ok/ggerganov/whisper.cpp/resolve/main/ggml-tiny.en.bin"));
    EXPECT_TRUE(requests[1].startsWith("GET /ok/blobs/ggml-tiny.en.bin"));
    EXPECT_TRUE(requests[0].contains("ua=murlo/"));
}

TEST_F(ModelHubTest, ResumesACutDownloadFromThePartialFile) {
    // The hub stops after half the file plus 1,000 bytes (1,501,000); that partial stays under the
    // .incomplete name and the retry must request the range starting there.
    const std::string message = errorOf(QStringLiteral("cut-%1").arg(fileSize / 2 + 1000));
    EXPECT_NE(message.find("interrupted"), std::string::npos) << message;
    EXPECT_FALSE(fs::exists(folder() / "ggml-tiny.en.bin"));
    EXPECT_EQ(fs::file_size(folder() / "ggml-tiny.en.bin.incomplete"), fileSize / 2 + 1000);

    download("ok");
    EXPECT_TRUE(hub.requests().last().contains(QStringLiteral("range=bytes=%1-").arg(fileSize / 2 + 1000)));
    EXPECT_EQ(sha256Of(folder() / "ggml-tiny.en.bin"), checksum);
    EXPECT_FALSE(fs::exists(folder() / "ggml-tiny.en.bin.incomplete"));
}

TEST_F(ModelHubTest, FailuresSayWhatWentWrongAndLeaveNoFinalFile) {
    const struct {
        const char* mode;
        const char* mentions;
    } cases[] = {
        {"badsum", "checksum"},
        {"500", "HTTP 500"},
    };
    // A checksum mismatch and a server error must each name their cause and leave no final file;
    // both share one cache, so the check after the loop covers both partial files.
    for (const auto& c : cases) {
        const std::string message = errorOf(c.mode);
        EXPECT_NE(message.find(c.mentions), std::string::npos) << c.mode << ": " << message;
        EXPECT_FALSE(fs::exists(folder() / "ggml-tiny.en.bin")) << c.mode;
    }
    EXPECT_FALSE(fs::exists(folder() / "ggml-tiny.en.bin.incomplete")) << "a corrupt file is not kept for resuming";
}

TEST_F(ModelHubTest, MissingVariantNamesIt) {
    ambrel::ModelHub client(hub.endpoint().toStdString());
    try {
        // A variant with no file on the hub must be quoted by name in the message.
        client.download("openai_whisper-large-v9", repository, cache.path().toStdString(), {});
        FAIL() << "no error";
    } catch (const ambrel::Error& error) {
        EXPECT_NE(std::string(error.what()).find("\"openai_whisper-large-v9\" was not found"), std::string::npos)
            << error.what();
    }
}

TEST_F(ModelHubTest, SlowTrickleReportsProgressAlongTheWay) {
    std::vector<ambrel::DownloadProgress> reports;
    download("slow", &reports);
    // The slow mode trickles the body, so more than ten reports must fall strictly between 10% and
    // 90% of the file.
    EXPECT_GT(std::count_if(reports.begin(), reports.end(),
                            [](const auto& p) { return p.fraction() > 0.1 && p.fraction() < 0.9; }),
              10);
    EXPECT_EQ(sha256Of(folder() / "ggml-tiny.en.bin"), checksum);
}

TEST_F(ModelHubTest, UnreachableHubIsReportedAsSuch) {
    // Port 1 on the loopback address is expected to refuse the connection.
    ambrel::ModelHub client("http://127.0.0.1:1");
    try {
        client.download(variant, repository, cache.path().toStdString(), {});
        FAIL() << "no error";
    } catch (const ambrel::Error& error) {
        EXPECT_NE(std::string(error.what()).find("Cannot reach the model hub"), std::string::npos) << error.what();
    }
}

TEST_F(ModelHubTest, NamesThatLeaveTheCacheAreRefusedBeforeAnyFileIsTouched) {
    ambrel::ModelHub client(hub.endpoint().toStdString());
    // Separators, dot-prefixed names, an embedded NUL and the empty string must all be refused, as
    // must a repository climbing out of the cache; afterwards the cache is empty and the hub saw
    // no request.
    const std::string unsafe[] = {"../x", "a/b", "..", ".hidden", std::string("a\0b", 3), ""};
    for (const std::string& bad : unsafe) {
        EXPECT_THROW(client.download(bad, repository, cache.path().toStdString(), {}), ambrel::Error);
    }
    EXPECT_THROW(client.download(variant, "../../etc", cache.path().toStdString(), {}), ambrel::Error);
    EXPECT_TRUE(QDir(cache.path()).isEmpty(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden));
    EXPECT_TRUE(hub.requests().isEmpty());
}

TEST(ModelHubEndpointTest, HfEndpointChoosesTheHub) {
    // setenv and unsetenv change the whole process environment; unsetting lets the default return
    // for the next check and other tests.
    setenv("HF_ENDPOINT", "http://127.0.0.1:9/mirror", 1);
    EXPECT_EQ(ambrel::defaultHubEndpoint(), "http://127.0.0.1:9/mirror");
    unsetenv("HF_ENDPOINT");
    EXPECT_EQ(ambrel::defaultHubEndpoint(), "https://huggingface.co");
}

TEST(ModelFileNameTest, VariantsMapToGgmlFiles) {
    EXPECT_EQ(ambrel::modelFileName("openai_whisper-base.en"), "ggml-base.en.bin");
    // The underscore before turbo becomes a hyphen in the file name.
    EXPECT_EQ(ambrel::modelFileName("openai_whisper-large-v3_turbo"), "ggml-large-v3-turbo.bin");
    EXPECT_EQ(ambrel::modelFileName("openai_whisper-large-v3"), "ggml-large-v3.bin");
}

} // namespace

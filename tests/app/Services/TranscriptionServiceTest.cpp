/*
 * Drives a TranscriptionService through a scripted speech engine provider and checks the setup
 * phases, progress, status messages, stdout log and transcription outcomes it produces. Each test
 * starts from an emptied Documents location with base.en and English chosen in the shared
 * settings. The fixture records every phase, progress or status change as one
 * "phase|progress|message" string so whole sequences can be compared. The helpers block on the
 * service's coroutines with QCoro::waitFor, and transcribe turns errors into strings so outcomes
 * compare as plain values. Fields on the provider such as holdDownload, progressSteps, createError
 * and downloadError script each case.
 */
#include "Models/AppSettings.h"
#include "fakes/ScriptedSpeechEngine.h"
#include "Services/TranscriptionError.h"
#include "Services/TranscriptionService.h"

#include <QDir>
#include <QStandardPaths>
#include <QTest>
#include <gtest/gtest.h>
#include <variant>

namespace {

// Names each SetupPhase case for the recorded state strings; "?" is returned only for a value
// outside the switch.
const char* phaseName(SetupPhase phase)
{
    switch (phase.value()) {
    case SetupPhase::idle: return "idle";
    case SetupPhase::downloading: return "downloading";
    case SetupPhase::loading: return "loading";
    case SetupPhase::ready: return "ready";
    case SetupPhase::failed: return "failed";
    }
    return "?";
}

// The folder a model variant is expected to be cached in; tests create it to fake a cached model
// or compare it with what the provider received.
QString cacheFolder(const QString& variant)
{
    return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)
           + "/huggingface/models/ggerganov/whisper.cpp/" + variant;
}

// What a caller of transcribe sees: the text, or the error's case name / message.
using Outcome = std::variant<QString, std::string>;

class TranscriptionServiceTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Wiping the Documents location first means no model cached by an earlier test lets the
        // service skip its download.
        QDir(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)).removeRecursively();
        AppSettings::shared().setWhisperModel("base.en");
        AppSettings::shared().setLanguage("en");
        auto scripted = std::make_unique<ScriptedSpeechEngineProvider>();
        // A raw pointer is kept before ownership moves into the service, so tests can script the
        // provider afterwards; it stays valid while service lives.
        provider = scripted.get();
        service = std::make_unique<TranscriptionService>(std::move(scripted));
        // Every observable change, as a window would see it.
        for (auto signal : {&TranscriptionService::phaseChanged, &TranscriptionService::statusMessageChanged,
                            &TranscriptionService::initializationProgressChanged}) {
            // The lambda reads all three values when the signal fires, so a change to one field
            // yields a whole new string and an assignment that changes nothing yields a repeat.
            QObject::connect(service.get(), signal, [this] {
                states << QStringLiteral("%1|%2|%3")
                              .arg(phaseName(service->phase()))
                              .arg(service->initializationProgress())
                              .arg(service->statusMessage());
            });
        }
    }

    void initialize() { QCoro::waitFor(service->initialize()); }

    Outcome transcribe(const QString& path)
    {
        // The service's own errors become "caseName: message" and any other std::exception gets an
        // "engine: " prefix, so the tests can tell the two kinds apart.
        auto attempt = [this, path]() -> QCoro::Task<Outcome> {
            try {
                co_return Outcome(co_await service->transcribe(path));
            } catch (const TranscriptionError& error) {
                co_return Outcome(error.caseName().toStdString() + ": " + error.what());
            } catch (const std::exception& error) {
                co_return Outcome(std::string("engine: ") + error.what());
            }
        };
        return QCoro::waitFor(attempt());
    }

    // Distinct states in order, dropping the repeats that every-assignment notification gives.
    QStringList distinctStates() const
    {
        // Only consecutive repeats are dropped: a, a, b, a gives a, b, a.
        QStringList distinct;
        for (const QString& state : states) {
            if (distinct.isEmpty() || distinct.last() != state)
                distinct << state;
        }
        return distinct;
    }

    // Points into the provider that service owns.
    ScriptedSpeechEngineProvider* provider = nullptr;
    std::unique_ptr<TranscriptionService> service;
    QStringList states;
};

TEST_F(TranscriptionServiceTest, FirstLaunchDownloadsWithProgressThenLoads)
{
    AppSettings::shared().setWhisperModel("small.en");
    // With a total of 488,000,000 bytes, 0.25 shows as 122 MB (25%) and 0.999 as 487 MB (99%),
    // both rounded down.
    provider->progressSteps = {0.25, 0.999};
    provider->progressTotal = 488'000'000;  // as the hub announces small.en
    testing::internal::CaptureStdout();
    initialize();
    const std::string log = testing::internal::GetCapturedStdout();

    // Progress and message change in separate notifications, so each step appears twice: first
    // with the new progress, then with its text; progress reaches 1 as loading starts.
    EXPECT_EQ(distinctStates(), (QStringList{
                                    "downloading|0|Preparing…",
                                    "downloading|0|Downloading small.en model…",
                                    "downloading|0.25|Downloading small.en model…",
                                    "downloading|0.25|Downloading small.en… 122 MB of 488 MB (25%)",
                                    "downloading|0.999|Downloading small.en… 122 MB of 488 MB (25%)",
                                    "downloading|0.999|Downloading small.en… 487 MB of 488 MB (99%)",
                                    "loading|0.999|Downloading small.en… 487 MB of 488 MB (99%)",
                                    "loading|1|Downloading small.en… 487 MB of 488 MB (99%)",
                                    "loading|1|Loading model into memory…",
                                    "ready|1|Loading model into memory…",
                                    "ready|1|Ready to transcribe",
                                }));
    EXPECT_EQ(log, "🎤 Initializing Ambrel with model: small.en (variant: openai_whisper-small.en)\n"
                   "📥 Downloading model… This may take a few minutes on first run.\n"
                   "⚙️ Loading model into memory…\n"
                   "✅ Ambrel initialized successfully - Ready to transcribe!\n");
    EXPECT_TRUE(service->isInitialized());
    EXPECT_EQ(service->currentModel(), "small.en");
    // The fake records the variant name and the folder the engine was created from, so this checks
    // that the download went into cacheFolder.
    EXPECT_EQ(provider->createdFrom, QStringList{"openai_whisper-small.en " + cacheFolder("openai_whisper-small.en")});
}

TEST_F(TranscriptionServiceTest, CompleteCacheLoadsWithoutDownloading)
{
    QDir().mkpath(cacheFolder("openai_whisper-base.en"));
    // An empty file with the model's name counts as a complete cache; opening it for writing is
    // enough to create it.
    QFile(cacheFolder("openai_whisper-base.en") + "/ggml-base.en.bin").open(QIODevice::WriteOnly);
    testing::internal::CaptureStdout();
    initialize();
    const std::string log = testing::internal::GetCapturedStdout();

    EXPECT_EQ(provider->downloads, 0);
    // With the model cached, the phase starts at loading and never passes through downloading.
    EXPECT_EQ(distinctStates(),
              (QStringList{"loading|0|Preparing…", "loading|1|Preparing…", "loading|1|Loading model into memory…",
                           "ready|1|Loading model into memory…", "ready|1|Ready to transcribe"}));
    EXPECT_NE(log.find("📦 Model already cached — loading from disk.\n⚙️ Loading model into memory…\n"),
              std::string::npos);
}

TEST_F(TranscriptionServiceTest, CacheFolderWithoutTheModelFileDownloadsAgain)
{
    QDir().mkpath(cacheFolder("openai_whisper-base.en"));
    // A file ending in .incomplete is not the model, so the folder is not reported as cached and
    // setup downloads again.
    QFile(cacheFolder("openai_whisper-base.en") + "/ggml-base.en.bin.incomplete").open(QIODevice::WriteOnly);
    EXPECT_EQ(TranscriptionService::cachedModelFolder("openai_whisper-base.en"), std::nullopt);
    initialize();
    EXPECT_EQ(provider->downloads, 1);
    EXPECT_TRUE(service->isInitialized());
}

TEST_F(TranscriptionServiceTest, SecondInitializeWhileRunningOrReadyChangesNothing)
{
    provider->holdDownload = true;
    // Not waited on: the call returns once setup suspends at the held download.
    service->initialize();  // runs until the held download
    const QStringList before = states;
    initialize();  // returns at once
    EXPECT_EQ(states, before);
    provider->holdDownload = false;
    ASSERT_TRUE(QTest::qWaitFor([this] { return service->isInitialized(); }, 5000));

    // Once ready, a changed model setting does not trigger a new setup; the loaded model stays
    // base.en.
    AppSettings::shared().setWhisperModel("large-v3");
    const QStringList ready = states;
    initialize();
    EXPECT_EQ(states, ready);
    EXPECT_EQ(service->currentModel(), "base.en");
    EXPECT_EQ(provider->downloads, 1);
    EXPECT_EQ(provider->creations, 1);
}

TEST_F(TranscriptionServiceTest, FailureIsReportedThenReplacedByARetry)
{
    provider->createError = "The model file is damaged";
    testing::internal::CaptureStdout();
    initialize();
    const std::string log = testing::internal::GetCapturedStdout();
    // The phase carries the bare error message, while the status message adds the "Setup failed: "
    // prefix.
    EXPECT_EQ(service->phase(), SetupPhase::failure("The model file is damaged"));
    EXPECT_NE(service->phase(), SetupPhase::failure("Setup failed: The model file is damaged"));
    EXPECT_EQ(service->statusMessage(), "Setup failed: The model file is damaged");
    EXPECT_FALSE(service->isInitialized());
    EXPECT_NE(log.find("❌ Failed to initialize Ambrel: The model file is damaged\n"), std::string::npos);

    // Unlike a ready service, a failed one runs setup again on the next initialize.
    provider->createError = "Out of memory";
    initialize();
    EXPECT_EQ(service->phase(), SetupPhase::failure("Out of memory"));
    EXPECT_EQ(service->statusMessage(), "Setup failed: Out of memory");
    EXPECT_EQ(provider->downloads, 1) << "the first attempt's download stays in the cache";

    provider->createError.reset();
    initialize();
    EXPECT_EQ(service->phase(), SetupPhase::ready);
    EXPECT_EQ(service->statusMessage(), "Ready to transcribe");
    EXPECT_TRUE(service->isInitialized());
}

TEST_F(TranscriptionServiceTest, FailureThatIsNoStandardExceptionEndsInTheFailedPhaseToo)
{
    // Engine creation now fails with something that is not a std::exception; initialize must still
    // catch it and report "Unknown error".
    provider->createFailsOddly = true;
    auto attempt = [this]() -> QCoro::Task<bool> {
        try {
            co_await service->initialize();
        } catch (...) {
            co_return false;
        }
        co_return true;
    };
    EXPECT_TRUE(QCoro::waitFor(attempt())) << "the failure escaped the setup";
    EXPECT_EQ(service->phase(), SetupPhase::failure("Unknown error"));
    EXPECT_EQ(service->statusMessage(), "Setup failed: Unknown error");

    provider->createFailsOddly = false;
    initialize();
    EXPECT_EQ(service->phase(), SetupPhase::ready);
}

TEST_F(TranscriptionServiceTest, WaitUntilReadyStartsWaitsOrReturns)
{
    // Nothing running: it runs setup itself.
    QCoro::waitFor(service->waitUntilReady());
    EXPECT_TRUE(service->isInitialized());
    // Loaded: returns at once.
    QCoro::waitFor(service->waitUntilReady());
    EXPECT_EQ(provider->creations, 1);

    // Another setup running: returns only once that setup has ended (here with a failure).
    auto scripted = std::make_unique<ScriptedSpeechEngineProvider>();
    auto* held = scripted.get();
    TranscriptionService other(std::move(scripted));
    // The first service has already cached base.en, so the Documents location is wiped again to
    // make this second service download.
    QDir(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)).removeRecursively();
    held->holdDownload = true;
    held->downloadError = "Cannot reach the model hub";
    other.initialize();
    bool returned = false;
    auto waiter = [&]() -> QCoro::Task<> {
        co_await other.waitUntilReady();
        returned = true;
    };
    auto waiting = waiter();
    // Half a second of event loop shows the waiter still blocked while the download is held.
    QTest::qWait(450);
    EXPECT_FALSE(returned);
    held->holdDownload = false;
    ASSERT_TRUE(QTest::qWaitFor([&] { return returned; }, 5000));
    EXPECT_EQ(other.phase(), SetupPhase::failure("Cannot reach the model hub"));
    EXPECT_EQ(held->downloads, 1);
}

TEST_F(TranscriptionServiceTest, TranscribeWhileSetupRunsFailsAtOnce)
{
    provider->holdDownload = true;
    service->initialize();
    // A transcription request during setup fails with notInitialized at once instead of waiting,
    // and leaves the running setup undisturbed.
    EXPECT_EQ(transcribe("/tmp/a.caf"), Outcome(std::string("notInitialized: Ambrel is not initialized")));
    EXPECT_EQ(service->phase(), SetupPhase::downloading);
    provider->holdDownload = false;
    ASSERT_TRUE(QTest::qWaitFor([this] { return service->isInitialized(); }, 5000));
    // The rejected request started no second download.
    EXPECT_EQ(provider->downloads, 1);
}

TEST_F(TranscriptionServiceTest, TranscribeLoadsFirstWhenNothingIsLoaded)
{
    QDir().mkpath(cacheFolder("openai_whisper-base.en"));
    QFile(cacheFolder("openai_whisper-base.en") + "/ggml-base.en.bin").open(QIODevice::WriteOnly);
    AppSettings::shared().setLanguage("de");
    // With nothing loaded, transcribe runs the setup first; the cached file means no download.
    EXPECT_EQ(transcribe("/tmp/murlo_recording_1.caf"), Outcome(QString("scripted text")));
    EXPECT_TRUE(distinctStates().contains("loading|1|Loading model into memory…"));
    EXPECT_EQ(provider->engine->calls, QStringList{"/tmp/murlo_recording_1.caf"});
    EXPECT_EQ(provider->engine->languages, QStringList{"de"}) << "the language choice reaches the engine";
}

TEST_F(TranscriptionServiceTest, ResultTextsAndErrors)
{
    initialize();
    // Each case gives the engine's results, an optional engine error, the expected outcome and a
    // log line to look for, or nullptr to skip that check.
    const struct {
        QList<SpeechResult> results;
        std::optional<std::string> engineError;
        Outcome expected;
        const char* logLine;
    } cases[] = {
        {{{" Hello, world.\n"}}, {}, QString("Hello, world."), "📝 Raw transcription: \"Hello, world.\"\n"},
        {{{"\t first  line\nsecond [BLANK_AUDIO]\u2029"}, {"ignored"}},
         {},
         QString("first  line\nsecond [BLANK_AUDIO]"),
         nullptr},
        {{{" \n\u00a0\u2028 "}},
         {},
         std::string("emptyTranscription: Transcription was empty"),
         "📝 Raw transcription: \"\"\n"},
        {{}, {}, std::string("noResult: No transcription result"), "❌ No transcription result returned\n"},
        {{},
         std::string("Cannot open audio file /tmp/x.caf"),
         std::string("engine: Cannot open audio file /tmp/x.caf"),
         nullptr},
    };
    // Traced: " Hello, world.\n" is trimmed; only the first of two results is used, losing outer
    // whitespace and U+2029 but keeping inner spaces, newline and [BLANK_AUDIO]; whitespace made
    // only of spaces, newline, U+00A0 and U+2028 is empty; no result is noResult; an engine
    // exception gets the engine prefix.
    for (const auto& c : cases) {
        provider->engine->results = c.results;
        provider->engine->error = c.engineError;
        testing::internal::CaptureStdout();
        const Outcome outcome = transcribe("/tmp/some/murlo_snapshot_2.caf");
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(outcome, c.expected);
        // rfind from position 0 checks that the log starts with this line, which names only the
        // file, not its directory.
        EXPECT_EQ(log.rfind("🔊 Starting transcription of: murlo_snapshot_2.caf\n", 0), 0u) << log;
        if (c.logLine) {
            EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
        }
        // The transcribing flag is cleared after a success and after a failure alike.
        EXPECT_FALSE(service->isTranscribing());
    }
}

TEST_F(TranscriptionServiceTest, IdentifiersThatAreNotPlainNamesFailBeforeTouchingFiles)
{
    for (const QString& model :
         {QString("../../x"), QString("a/b"), QString(".hidden"), QString(".."), QString("tiny") + QChar(0) + "x"}) {
        AppSettings::shared().setWhisperModel(model);
        initialize();
        EXPECT_EQ(service->phase().value(), SetupPhase::failed) << model.toStdString();
        EXPECT_TRUE(service->phase().message().startsWith("Invalid model name"))
            << service->phase().message().toStdString();
        EXPECT_TRUE(service->statusMessage().startsWith("Setup failed: Invalid model name"));
    }
    // No download or engine creation happened and no cache folder was created for any rejected
    // name.
    EXPECT_EQ(provider->downloads + provider->creations, 0);
    EXPECT_FALSE(QDir(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)).exists("huggingface"));
}

}  // namespace

/*
 * Runs the transcription self-test on a scripted speech engine and a scripted synthesizer, and
 * checks its log lines, its result and error properties, and that it leaves no test files behind.
 * Each test starts from a wiped documents folder, a new service without a loaded model and a new
 * self-test. A run speaks a fixed sentence into a file, makes a 16 kHz WAV of it, waits for the
 * model when it is not ready, and transcribes the WAV.
 */
#include "Models/AppSettings.h"
#include "fakes/ScriptedSpeechEngine.h"
#include "fakes/ScriptedSpeechSynthesizer.h"
#include "Services/TranscriptionService.h"
#include "Views/TranscriptionSelfTest.h"
#include "audio/TemporaryDirectory.h"
#include "support/LogCapture.h"

#include <QDir>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <functional>
#include <gtest/gtest.h>
#include <sndfile.h>

namespace {

// The first self-test line expected from every run these tests check, whatever happens after it.
const QString sentenceLine =
    QStringLiteral("🧪 Creating test audio with text: \"Hello, this is a test of the Murlo transcription system.\"");

QString temporaryFolder()
{
    return userTemporaryDirectory().value();
}

QStringList testFilesLeft()
{
    // Lists the files with the test prefix in the temporary folder; an empty list means the run
    // cleaned up after itself.
    return QDir(temporaryFolder()).entryList({QStringLiteral("murlo_test_*")}, QDir::Files);
}

// Only the self-test's own lines: the service writes its own in between.
QStringList selfTestLines(const QStringList& lines)
{
    return lines.filter(QRegularExpression(QStringLiteral("^🧪")));
}

class TranscriptionSelfTestTest : public testing::Test {
protected:
    void SetUp() override { start(); }

    // A fresh service with no model in its cache, and a self-test on it.
    void start()
    {
        QDir(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)).removeRecursively();
        AppSettings::shared().setWhisperModel("base.en");
        AppSettings::shared().setLanguage("en");
        // The old self-test is destroyed first, because it refers to the service and synthesizer
        // that are about to be replaced.
        selfTest.reset();
        auto scripted = std::make_unique<ScriptedSpeechEngineProvider>();
        // The raw pointer is taken before the provider moves into the service, which then owns it;
        // tests use it to script downloads and results.
        provider = scripted.get();
        service = std::make_unique<TranscriptionService>(std::move(scripted));
        synthesizer = ScriptedSpeechSynthesizer{};
        selfTest = std::make_unique<TranscriptionSelfTest>(*service, synthesizer);
    }

    void loadModel() { QCoro::waitFor(service->initialize()); }

    bool waitForTheRunToEnd()
    {
        return QTest::qWaitFor([this] { return !selfTest->isTestingTranscription(); }, 20000);
    }

    // The self-test's log lines of one whole run.
    QStringList runToEnd()
    {
        LogCapture log;
        selfTest->runTranscriptionTest();
        // The flag must already be set when the call returns, so a run is known to have begun
        // before any event loop turn.
        EXPECT_TRUE(selfTest->isTestingTranscription());
        EXPECT_TRUE(waitForTheRunToEnd());
        return selfTestLines(log.lines());
    }

    // Declared before the service and the self-test, so it is destroyed after them; the self-test
    // holds references to both.
    ScriptedSpeechSynthesizer synthesizer;
    ScriptedSpeechEngineProvider* provider = nullptr;
    std::unique_ptr<TranscriptionService> service;
    std::unique_ptr<TranscriptionSelfTest> selfTest;
};

TEST_F(TranscriptionSelfTestTest, ReadyModelTranscribesTheSpokenSentence)
{
    loadModel();
    const QStringList lines = runToEnd();

    ASSERT_EQ(lines.size(), 4) << lines.join('\n').toStdString();
    EXPECT_EQ(lines[0], sentenceLine);
    // The second line carries the WAV path after its prefix, and the engine must have been given
    // that same path.
    const QString testFile = lines[1].mid(QStringLiteral("🧪 Test audio created at: ").size());
    EXPECT_TRUE(
        QRegularExpression("^" + QRegularExpression::escape(temporaryFolder()) + R"(/murlo_test_\d+\.\d+\.wav$)")
            .match(testFile)
            .hasMatch())
        << lines[1].toStdString();
    EXPECT_EQ(lines[2], "🧪 Starting transcription...");
    EXPECT_EQ(lines[3], "🧪 Transcription result: \"scripted text\"");

    EXPECT_EQ(synthesizer.texts, QStringList{selfTest->testSentence()});
    // The synthesizer wrote to an .aiff file named in the same way, and that file is gone at the
    // end, like the WAV.
    EXPECT_TRUE(QRegularExpression(R"(/murlo_test_\d+\.\d+\.aiff$)").match(synthesizer.paths.value(0)).hasMatch());
    EXPECT_EQ(provider->engine->calls, QStringList{testFile});
    EXPECT_EQ(selfTest->testResult(), "scripted text");
    EXPECT_EQ(selfTest->testError(), "");
    EXPECT_EQ(testFilesLeft(), QStringList{});
}

TEST_F(TranscriptionSelfTestTest, WaitsForTheModelSetupAndIgnoresASecondPressMeanwhile)
{
    provider->holdDownload = true;
    LogCapture log;
    selfTest->runTranscriptionTest();
    // The run started the setup it waits for: it is past its audio and waiting.
    ASSERT_TRUE(QTest::qWaitFor([this] { return provider->downloads == 1; }, 20000));

    QSignalSpy testing(selfTest.get(), &TranscriptionSelfTest::isTestingTranscriptionChanged);
    QSignalSpy result(selfTest.get(), &TranscriptionSelfTest::testResultChanged);
    QSignalSpy error(selfTest.get(), &TranscriptionSelfTest::testErrorChanged);
    selfTest->runTranscriptionTest();
    // A press during a run must change nothing, so none of the three properties signals.
    EXPECT_EQ(testing.count() + result.count() + error.count(), 0);
    EXPECT_TRUE(selfTest->isTestingTranscription());

    provider->holdDownload = false;
    ASSERT_TRUE(waitForTheRunToEnd());
    const QStringList lines = selfTestLines(log.lines());
    ASSERT_EQ(lines.size(), 5) << lines.join('\n').toStdString();
    // Five lines, not four: the waiting line falls between the file line and the start of
    // transcription.
    EXPECT_EQ(lines[2], "🧪 Model not ready — waiting for setup to finish…");
    EXPECT_EQ(lines[3], "🧪 Starting transcription...");
    EXPECT_EQ(selfTest->testResult(), "scripted text");
    EXPECT_EQ(synthesizer.texts.size(), 1) << "the second press started nothing";
    EXPECT_EQ(provider->engine->calls.size(), 1);
    EXPECT_EQ(testFilesLeft(), QStringList{});
}

TEST_F(TranscriptionSelfTestTest, FailureShowsItsMessageAndLeavesNoFiles)
{
    const struct {
        const char* name;
        std::function<void()> arrange;  // on the fresh service and synthesizer
        QString logged;                 // after "🧪 Test failed: "
        QString shown;
    } cases[] = {
        {"setup fails", [this] { provider->downloadError = "Cannot reach the model hub"; }, "serviceNotAvailable",
         "Transcription service not available. Please wait for Ambrel to initialize."},
        {"white space only",
         [this] {
             loadModel();
             // A result of white space only counts as an empty transcription.
             provider->engine->results = {SpeechResult{" \n\t "}};
         },
         "emptyTranscription", "Transcription was empty"},
        {"synthesis breaks off", [this] { synthesizer.error = "espeak-ng: Audio error"; }, "espeak-ng: Audio error",
         "espeak-ng: Audio error"},
    };
    // start() gives each case a fresh service and synthesizer before its arrangement. A setup
    // failure logs a short name but shows a longer message, while the synthesizer's error is both
    // logged and shown as it came.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        c.arrange();
        const QStringList lines = runToEnd();
        EXPECT_EQ(lines.value(0), sentenceLine);
        EXPECT_EQ(lines.value(lines.size() - 1), "🧪 Test failed: " + c.logged) << lines.join('\n').toStdString();
        EXPECT_EQ(selfTest->testError(), c.shown);
        EXPECT_EQ(selfTest->testResult(), "");
        EXPECT_EQ(testFilesLeft(), QStringList{});
    }
}

TEST_F(TranscriptionSelfTestTest, TestAudioIsFloatSixteenKilohertzMonoWav)
{
    // The expected frames are the seconds times 16000, whatever rate the synthesizer spoke at:
    // 22050 Hz for 1 s gives 16000, and 44100 Hz for 0.5 s gives 8000.
    const struct {
        double spokenRate;
        double seconds;
        sf_count_t frames;  // at 16 kHz
    } cases[] = {{22050.0, 1.0, 16000}, {44100.0, 0.5, 8000}, {8000.0, 0.25, 4000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spokenRate);
        synthesizer.sampleRate = c.spokenRate;
        synthesizer.seconds = c.seconds;
        const QString wav = QCoro::waitFor(selfTest->createTestAudio("anything"));
        // Only the WAV remains, so the synthesizer's file was removed before the path was
        // returned; the test deletes the WAV itself.
        EXPECT_EQ(testFilesLeft(), QStringList{QFileInfo(wav).fileName()}) << "the speech file is gone";

        SF_INFO info{};
        SNDFILE* file = sf_open(QFile::encodeName(wav).constData(), SFM_READ, &info);
        ASSERT_TRUE(file);
        std::vector<float> samples(size_t(info.frames));
        sf_readf_float(file, samples.data(), info.frames);
        sf_close(file);
        QFile::remove(wav);

        EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
        EXPECT_EQ(info.samplerate, 16000);
        EXPECT_EQ(info.channels, 1);
        // One frame of slack allows for rounding in the rate conversion.
        EXPECT_NEAR(double(info.frames), double(c.frames), 1.0);
        // The tone comes through: its peak away from the filter's edges.
        float peak = 0;
        // Only the middle half is searched, so effects at the filter's start and end cannot set
        // the peak.
        for (size_t i = samples.size() / 4; i < samples.size() * 3 / 4; ++i)
            peak = std::max(peak, std::abs(samples[i]));
        EXPECT_NEAR(peak, synthesizer.amplitude, 0.01);
    }
}

}  // namespace

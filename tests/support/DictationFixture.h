/*
 * Builds the dictation stack on fakes for each test: the XDG folders point at fresh temporary
 * directories, the shared settings are reset, and permissions and the transcription service are
 * ready before the test body runs. Members are built in declaration order, so the call log and
 * fakes exist before the services that take them, and `capture` and `provider` are declared before
 * the initializers that fill them, so their null defaults are not applied afterwards. Every fake
 * writes to the one CallLog, from which delivered() rebuilds what the application received.
 */
#pragma once

#include "support/QtPrinters.h"

#include "fakes/CallLog.h"
#include "fakes/CountingAlertSound.h"
#include "fakes/FakeSystemFacilities.h"
#include "fakes/RecordingKeyboardEvents.h"
#include "fakes/RecordingPasteboard.h"
#include "fakes/ScriptedAccessibility.h"
#include "fakes/ScriptedCaptureEngine.h"
#include "fakes/ScriptedSpeechEngine.h"

#include "Controller/DictationController.h"
#include "Models/AppSettings.h"
#include "Services/AudioRecorderService.h"
#include "Services/TextInsertionService.h"
#include "Services/TranscriptionService.h"
#include "Views/PermissionsModel.h"

#include "audio/AudioFile.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>
#include <optional>

// The dictation controller on the real services, each on substitutes of the desktop: a scripted
// microphone, a scripted speech engine, an accessibility interface and a keyboard that write
// down what reaches the focused application. Permissions are granted and the model is ready.
class DictationFixture : public testing::Test {
protected:
    DictationFixture()
    {
        // previousRuntime and previousCache were already read by their member initializers, before
        // these overwrite the variables.
        qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
        qputenv("XDG_CACHE_HOME", cache.path().toUtf8());
        // AppSettings is shared by every test of the process, so each value a test might change is
        // reset here.
        AppSettings& settings = AppSettings::shared();
        settings.setUsePushToTalk(true);
        settings.setLiveMode(LiveMode::off);
        settings.setLiveTranscriptionInterval(3.0);
        settings.setPlaySoundOnComplete(true);
        settings.setDebugMode(false);
        settings.setInputGain(1.0);

        trust.trusted = true;
        authorization.current = CaptureAuthorizationStatus::authorized;
        // Blocks on the coroutine so the permission state is current before the test starts.
        QCoro::waitFor(permissions.awaitRefresh());
        // Answers by file name: live-mode snapshot files get "live text", the final recording gets
        // "final text".
        engine().answer = [](const QString& path) {
            return QFileInfo(path).fileName().startsWith(QLatin1String("murlo_snapshot_"))
                       ? QStringLiteral("live text")
                       : QStringLiteral("final text");
        };
        QCoro::waitFor(transcription.initialize());
    }

    ScriptedSpeechEngine& engine() { return *provider->engine; }

    // What reached the focused application, in order: "insert <text>" and "backspace".
    QStringList delivered() const
    {
        QStringList out;
        for (const QString& call : calls.calls) {
            // "setSelectedText " is 16 characters, so mid(16) is the inserted text; a recorded
            // key-down of code 51 is reported as a backspace.
            if (call.startsWith(QLatin1String("setSelectedText ")))
                out << QStringLiteral("insert ") + call.mid(16);
            else if (call.startsWith(QLatin1String("post down 51 ")))
                out << QStringLiteral("backspace");
        }
        return out;
    }

    // Speech for `seconds`, as the microphone's audio thread hands it over.
    void speak(double seconds)
    {
        const AudioFormat format = capture->format;
        // For example 1.5 s at 16000 Hz is 24000 frames, delivered as five buffers of 4096 and one
        // of 3520.
        const auto total = uint32_t(seconds * format.sampleRate);
        for (uint32_t done = 0; done < total;) {
            const uint32_t frames = std::min<uint32_t>(4096, total - done);
            auto buffer = PcmBuffer::create(format, frames);
            for (uint32_t i = 0; i < frames; ++i)
                buffer->floatChannelData()[0][i] = 0.1f * float((done + i) % 50) / 50.0f;
            buffer->setFrameLength(frames);
            // A failed ASSERT here returns from speak() only; the calling test goes on.
            ASSERT_TRUE(capture->deliver(*buffer));
            done += frames;
        }
    }

    // A scripted provider for a transcription service, and where the test can reach it.
    static std::unique_ptr<SpeechEngineProvider> scriptedProvider(ScriptedSpeechEngineProvider*& reach)
    {
        auto made = std::make_unique<ScriptedSpeechEngineProvider>();
        reach = made.get();
        return made;
    }

    // Pumps Qt events while waiting, for at most 10 s.
    static bool waitFor(const std::function<bool()>& condition) { return QTest::qWaitFor(condition, 10000); }

    // Waits for the current dictation to end.
    bool waitForIdle()
    {
        return waitFor([this] { return !controller.isRecording() && !controller.isTranscribing(); });
    }

    QStringList transcribedSnapshots() const
    {
        return provider->engine->calls.filter(QStringLiteral("murlo_snapshot_"));
    }

    QStringList temporaryFiles() const
    {
        // The cache folder belongs to this test, so any file here was left by this test.
        return QDir(cache.path() + QStringLiteral("/murlo/recordings")).entryList(QDir::Files);
    }

    ~DictationFixture() override
    {
        // Later tests of the process must not find these folders gone.
        restore("XDG_RUNTIME_DIR", previousRuntime);
        restore("XDG_CACHE_HOME", previousCache);
    }

    static std::optional<QByteArray> environmentValue(const char* name)
    {
        // Tells an unset variable apart from one set to an empty value, so restore() can unset it
        // again.
        return qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt;
    }

    static void restore(const char* name, const std::optional<QByteArray>& value)
    {
        if (value)
            qputenv(name, *value);
        else
            qunsetenv(name);
    }

    static qint64 framesIn(const QString& path)
    {
        try {
            return qint64(AudioFile::openForReading(path)->length());
        } catch (const std::exception&) {
            // -1 when the file is missing or cannot be read as audio.
            return -1;
        }
    }

    const std::optional<QByteArray> previousRuntime = environmentValue("XDG_RUNTIME_DIR");
    const std::optional<QByteArray> previousCache = environmentValue("XDG_CACHE_HOME");
    QTemporaryDir runtime;
    QTemporaryDir cache;
    CallLog calls;
    FakeAccessibilityTrust trust;
    FakeCaptureAuthorization authorization;
    FakeWorkspace workspace;
    PermissionsModel permissions{{authorization, trust, workspace}};
    ScriptedAccessibility accessibility{calls};
    RecordingKeyboardEvents keyboard{calls};
    RecordingPasteboard pasteboard{calls};
    ClipboardRestoreState clipboardRestore;
    TextInsertionService insertion{
        {trust, accessibility, keyboard, pasteboard, clipboardRestore, [](int) {}, [](int, std::function<void()>) {}}};
    ScriptedCaptureEngine* capture = nullptr;
    // The immediately invoked lambda keeps a raw pointer to the engine and hands ownership to the
    // recorder as a unique_ptr.
    AudioRecorderService recorder{[this] {
        auto engine = std::make_unique<ScriptedCaptureEngine>();
        capture = engine.get();
        return engine;
    }()};
    ScriptedSpeechEngineProvider* provider = nullptr;
    TranscriptionService transcription{scriptedProvider(provider)};
    CountingAlertSound alertSound;
    // Declared last, so every service it takes is already built.
    DictationController controller{{recorder, transcription, insertion, permissions, alertSound}};
};

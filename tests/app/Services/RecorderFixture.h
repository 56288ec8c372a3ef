/*
 * Builds an AudioRecorderService over a ScriptedCaptureEngine and keeps a raw pointer to the
 * engine, so tests can feed and fail it after the service owns it. The constructor points the
 * runtime, cache and home environment variables at per-test temporary folders and resets gain and
 * debug mode before the service exists. Helpers make filled PCM buffers and deliver them, waiting
 * until the service has handled them. They also run the service's coroutines to completion with
 * QCoro::waitFor and read back the files it writes.
 */
#pragma once

#include "Models/AppSettings.h"
#include "Services/AudioRecorderService.h"
#include "fakes/ScriptedCaptureEngine.h"

#include "audio/AudioFile.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <gtest/gtest.h>

// A recorder on a scripted engine, with its own temporary and home folders and default preferences.
class RecorderFixture : public testing::Test {
protected:
    RecorderFixture()
    {
        // Set before the service is created, so the folders it works in belong to this test alone.
        qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
        qputenv("XDG_CACHE_HOME", cache.path().toUtf8());
        // Debug copies go to the desktop: one per test.
        qputenv("HOME", home.path().toUtf8());
        AppSettings::shared().setInputGain(1.0);
        AppSettings::shared().setDebugMode(false);
        auto scripted = std::make_unique<ScriptedCaptureEngine>();
        // The raw pointer stays valid as long as service lives, since the service takes ownership
        // of the engine.
        engine = scripted.get();
        service = std::make_unique<AudioRecorderService>(std::move(scripted));
    }

    static std::shared_ptr<PcmBuffer> buffer(const AudioFormat& format, uint32_t frames,
                                             const std::function<float(uint32_t channel, uint32_t frame)>& sample)
    {
        // Every channel gets frames samples from sample(channel, frame). The frame length is set
        // afterwards, so all of them count as valid.
        auto made = PcmBuffer::create(format, frames);
        for (uint32_t c = 0; c < format.channelCount; ++c)
            for (uint32_t i = 0; i < frames; ++i)
                made->floatChannelData()[c][i] = sample(c, i);
        made->setFrameLength(frames);
        return made;
    }

    // Delivers buffers and waits until the queue has handled them all (each posts one level).
    void deliver(const std::vector<std::shared_ptr<PcmBuffer>>& buffers)
    {
        QSignalSpy levels(service.get(), &AudioRecorderService::audioLevelChanged);
        for (const auto& each : buffers)
            ASSERT_TRUE(engine->deliver(*each));
        // Waits up to 20 s for at least one level signal per buffer. The spy is created before
        // delivery, so no early signal is missed.
        ASSERT_TRUE(QTest::qWaitFor([&] { return levels.count() >= int(buffers.size()); }, 20000));
    }

    QString stop()
    {
        auto task = [this]() -> QCoro::Task<QString> { co_return co_await service->stopRecording(); };
        // waitFor runs the event loop until the coroutine finishes, then returns the path that
        // stopRecording produced.
        return QCoro::waitFor(task());
    }

    // The failure message of a throwing task, empty when it succeeded.
    template <class T>
    static QString failureOf(std::function<QCoro::Task<T>()> body)
    {
        auto task = [body]() -> QCoro::Task<QString> {
            try {
                co_await body();
            } catch (const std::exception& error) {
                co_return QString::fromUtf8(error.what());
            }
            co_return QString();
        };
        return QCoro::waitFor(task());
    }

    std::optional<QString> snapshot()
    {
        auto task = [this]() -> QCoro::Task<std::optional<QString>> {
            co_return co_await service->getCurrentAudioSnapshot();
        };
        return QCoro::waitFor(task());
    }

    // Channel 0 of a whole file.
    static std::vector<float> samplesOf(const QString& path)
    {
        auto file = AudioFile::openForReading(path);
        // Reads the whole file into one buffer sized by its length in frames.
        auto read = PcmBuffer::create(file->processingFormat(), uint32_t(file->length()));
        file->read(*read);
        return std::vector<float>(read->floatChannelData()[0], read->floatChannelData()[0] + read->frameLength());
    }

    QString recordingFolder() const { return cache.filePath(QStringLiteral("murlo/recordings")); }
    QStringList temporaryFiles() const { return QDir(recordingFolder()).entryList(QDir::Files, QDir::Name); }

    // Declared before service, so under reverse destruction order the folders outlive the service
    // that writes into them.
    QTemporaryDir runtime;
    QTemporaryDir cache;
    QTemporaryDir home;
    ScriptedCaptureEngine* engine = nullptr;
    std::unique_ptr<AudioRecorderService> service;
};

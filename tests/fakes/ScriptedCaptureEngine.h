#pragma once

#include "audio/CaptureEngine.h"

#include <QStringList>
#include <mutex>
#include <optional>

// A capture engine driven by the test: it reports the input format it is given, records every
// call, fails to start on request, and hands buffers to the installed tap when told to.
class ScriptedCaptureEngine final : public CaptureEngine {
public:
    AudioFormat format { 48000.0, 1, SampleFormat::float32 };
    std::optional<std::string> startFailure;

    AudioFormat inputFormat() override;
    void installTap(uint32_t bufferSize, const AudioFormat& format, Tap tap) override;
    void removeTap() override;
    void setFailureHandler(FailureHandler handler) override;
    void prepare() override;
    void start() override;
    void stop() override;

    // Calls the tap as the audio thread would; false when no tap is installed.
    bool deliver(const PcmBuffer& buffer);
    // Reports a dead stream through the failure handler.
    void fail(const std::string& message);

    // The calls made so far, e.g. "installTap 4096 48000 1", "start".
    QStringList calls() const;
    bool hasTap() const;

private:
    mutable std::mutex m_mutex;
    QStringList m_calls;
    Tap m_tap;
    FailureHandler m_failureHandler;
};

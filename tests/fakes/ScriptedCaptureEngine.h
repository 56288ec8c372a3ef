#pragma once

#include "audio/CaptureEngine.h"

#include <QStringList>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// A capture engine driven by the test: it reports the input format it is given, records every
// call, fails to start on request, and hands buffers to the installed tap when told to. Like a
// real stream it delivers only between start and stop, and removeTap and stop wait for a
// delivery in progress.
class ScriptedCaptureEngine final : public CaptureEngine {
public:
    AudioFormat format{48000.0, 1, SampleFormat::float32};
    std::optional<std::string> startFailure;

    AudioFormat inputFormat() override;
    void installTap(uint32_t bufferSize, const AudioFormat& format, Tap tap) override;
    void removeTap() override;
    void setFailureHandler(FailureHandler handler) override;
    void prepare() override;
    void start() override;
    void stop() override;

    // Calls the tap as the audio thread would; false when no tap is installed or not running.
    bool deliver(const PcmBuffer& buffer);
    // A buffer already captured that reaches the tap only during stop, as a stream's last
    // callback does.
    void deliverAtStop(std::shared_ptr<const PcmBuffer> buffer);
    // Reports a dead stream through the failure handler.
    void fail(const std::string& message);

    // The calls made so far, e.g. "installTap 4096 48000 1", "start".
    QStringList calls() const;
    bool hasTap() const;

private:
    std::mutex m_deliveryMutex;  // held while the tap runs
    mutable std::mutex m_mutex;
    QStringList m_calls;
    Tap m_tap;
    bool m_running = false;
    std::vector<std::shared_ptr<const PcmBuffer>> m_atStop;
    FailureHandler m_failureHandler;
};

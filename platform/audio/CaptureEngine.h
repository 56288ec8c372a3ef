#pragma once

#include "audio/AudioFormat.h"
#include "audio/PcmBuffer.h"

#include <cstdint>
#include <functional>
#include <string>

// Captures the default input device in its own format. The tap is called on the engine's audio
// thread with each captured buffer (32-bit float, non-interleaved); the buffer is valid only
// during the call.
class CaptureEngine {
public:
    using Tap = std::function<void(const PcmBuffer& buffer)>;
    // Called once, from an engine thread, when a running stream dies (sound server gone, device
    // unplugged); no further buffers arrive until the next start.
    using FailureHandler = std::function<void(const std::string& message)>;

    virtual ~CaptureEngine() = default;

    // The default input's own format; a sample rate of 0 when there is no input to capture.
    virtual AudioFormat inputFormat() = 0;
    // Replaces any tap. At most `bufferSize` frames per call (the size requested), in `format`.
    virtual void installTap(uint32_t bufferSize, const AudioFormat& format, Tap tap) = 0;
    // Harmless when no tap is installed. Once it returns the tap is no longer called.
    virtual void removeTap() = 0;
    virtual void setFailureHandler(FailureHandler handler) = 0;
    // Gets the stream ready for the installed tap; what goes wrong is reported by start.
    virtual void prepare() = 0;
    // Fails with AudioError.
    virtual void start() = 0;
    // Harmless when not running. A healthy stream's last buffers still reach the tap before it
    // returns, which may take a buffer's time; a dead stream is cut off at once.
    virtual void stop() = 0;
};

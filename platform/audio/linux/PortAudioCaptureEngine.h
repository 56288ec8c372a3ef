#pragma once

#include "audio/CaptureEngine.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

typedef void PaStream;
struct PaStreamCallbackTimeInfo;

// The default input through PortAudio at the format PulseAudio gives for its default source.
// A watchdog notices a stream that stops delivering (PortAudio's callbacks simply cease when the
// server goes away) and reports it once through the failure handler.
class PortAudioCaptureEngine final : public CaptureEngine {
public:
    // Frames per call to the tap, whatever larger size is requested: PulseAudio hands over a
    // 4096-frame buffer about every 100 ms, and a stop waits for the next one to keep the last
    // words; with 1024 frames that wait is at most about 40 ms.
    static constexpr uint32_t maximumFramesPerCall = 1024;

    PortAudioCaptureEngine() = default;
    ~PortAudioCaptureEngine() override;

    AudioFormat inputFormat() override;
    void installTap(uint32_t bufferSize, const AudioFormat& format, Tap tap) override;
    void removeTap() override;
    void setFailureHandler(FailureHandler handler) override;
    void prepare() override;
    void start() override;
    void stop() override;

private:
    static int onAudio(const void* input, void* output, unsigned long frames, const PaStreamCallbackTimeInfo* time,
                       unsigned long flags, void* self);
    void deliver(const float* const* channels, uint32_t frames);
    void watch();
    void closeStream();

    std::mutex m_tapMutex;  // taken by the audio thread only with try_lock
    Tap m_tap;
    uint32_t m_bufferSize = 0;
    AudioFormat m_format;

    FailureHandler m_failureHandler;
    bool m_initialized = false;
    PaStream* m_stream = nullptr;
    std::string m_prepareError;

    std::atomic<int64_t> m_lastDelivery{0};  // steady-clock nanoseconds of the latest callback
    std::mutex m_watchMutex;
    std::condition_variable m_watchWake;
    bool m_watching = false;
    bool m_streamFailed = false;  // set by the watchdog, read after joining it
    std::thread m_watchdog;
};

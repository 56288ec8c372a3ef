#include "PortAudioCaptureEngine.h"

#include "audio/AudioError.h"
#include "audio/linux/PulseSourceFormat.h"

#include <portaudio.h>

#include <algorithm>

namespace {

using Clock = std::chrono::steady_clock;

int64_t nowNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace

PortAudioCaptureEngine::~PortAudioCaptureEngine()
{
    stop();
}

AudioFormat PortAudioCaptureEngine::inputFormat()
{
    return defaultSourceFormat();
}

void PortAudioCaptureEngine::installTap(uint32_t bufferSize, const AudioFormat& format, Tap tap)
{
    std::lock_guard lock(m_tapMutex);
    m_bufferSize = bufferSize;
    m_format = format;
    m_tap = std::move(tap);
}

void PortAudioCaptureEngine::removeTap()
{
    std::lock_guard lock(m_tapMutex);
    m_tap = nullptr;
}

void PortAudioCaptureEngine::setFailureHandler(FailureHandler handler)
{
    m_failureHandler = std::move(handler);
}

void PortAudioCaptureEngine::prepare()
{
    stop();
    m_prepareError.clear();

    // PortAudio is set up per stream so each recording sees the sound server as it is now.
    PaError error = Pa_Initialize();
    if (error != paNoError) {
        m_prepareError = Pa_GetErrorText(error);
        return;
    }
    m_initialized = true;

    const PaDeviceIndex device = Pa_GetDefaultInputDevice();
    if (device == paNoDevice) {
        m_prepareError = "No audio input device";
        return;
    }
    if (!m_format.isValid()) {
        m_prepareError = "Invalid audio format";
        return;
    }
    PaStreamParameters parameters{};
    parameters.device = device;
    parameters.channelCount = int(m_format.channelCount);
    parameters.sampleFormat = paFloat32 | paNonInterleaved;
    parameters.suggestedLatency = Pa_GetDeviceInfo(device)->defaultHighInputLatency;
    const uint32_t framesPerCall = std::min(m_bufferSize, maximumFramesPerCall);
    error = Pa_OpenStream(&m_stream, &parameters, nullptr, m_format.sampleRate, framesPerCall, paNoFlag,
                          &PortAudioCaptureEngine::onAudio, this);
    if (error != paNoError) {
        m_stream = nullptr;
        m_prepareError = Pa_GetErrorText(error);
    }
}

void PortAudioCaptureEngine::start()
{
    if (m_watching)
        return;
    if (!m_stream && m_prepareError.empty())
        prepare();
    if (!m_stream)
        throw AudioError(m_prepareError);
    m_lastDelivery = nowNanoseconds();
    m_streamFailed = false;
    const PaError error = Pa_StartStream(m_stream);
    if (error != paNoError)
        throw AudioError(Pa_GetErrorText(error));
    m_watching = true;
    m_watchdog = std::thread(&PortAudioCaptureEngine::watch, this);
}

void PortAudioCaptureEngine::stop()
{
    if (m_watchdog.joinable()) {
        {
            std::lock_guard lock(m_watchMutex);
            m_watching = false;
        }
        m_watchWake.notify_all();
        m_watchdog.join();
    }
    m_watching = false;
    closeStream();
}

void PortAudioCaptureEngine::closeStream()
{
    if (m_stream) {
        // Stopping lets the callback in progress finish, so the tap gets the last buffer; a stream
        // whose server is gone would keep the stop waiting for data (seconds): abort that one.
        if (Pa_IsStreamStopped(m_stream) == 0) {
            if (!m_streamFailed && Pa_IsStreamActive(m_stream) == 1)
                Pa_StopStream(m_stream);
            else
                Pa_AbortStream(m_stream);
        }
        Pa_CloseStream(m_stream);
        m_stream = nullptr;
    }
    if (m_initialized) {
        Pa_Terminate();
        m_initialized = false;
    }
}

int PortAudioCaptureEngine::onAudio(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                                    unsigned long, void* self)
{
    static_cast<PortAudioCaptureEngine*>(self)->deliver(static_cast<const float* const*>(input), uint32_t(frames));
    return paContinue;
}

void PortAudioCaptureEngine::deliver(const float* const* channels, uint32_t frames)
{
    m_lastDelivery.store(nowNanoseconds(), std::memory_order_relaxed);
    if (!channels)
        return;
    // Never wait on the audio thread: while the tap is being swapped this buffer has no taker.
    std::unique_lock lock(m_tapMutex, std::try_to_lock);
    if (!lock.owns_lock() || !m_tap)
        return;
    m_tap(PcmBuffer::wrapping(m_format, channels, frames));
}

void PortAudioCaptureEngine::watch()
{
    // Several buffers' worth of silence from the callback means the stream is dead.
    const auto bufferTime = std::chrono::duration<double>(m_bufferSize / m_format.sampleRate);
    const auto stallLimit =
        std::max<Clock::duration>(std::chrono::seconds(2), std::chrono::duration_cast<Clock::duration>(bufferTime * 4));
    std::unique_lock lock(m_watchMutex);
    while (m_watching) {
        m_watchWake.wait_for(lock, std::chrono::milliseconds(100));
        if (!m_watching)
            return;
        std::string failure;
        if (Pa_IsStreamActive(m_stream) != 1)
            failure = "Audio input stream stopped";
        else if (std::chrono::nanoseconds(nowNanoseconds() - m_lastDelivery.load(std::memory_order_relaxed))
                 > stallLimit)
            failure = "Audio input stopped delivering sound";
        if (!failure.empty()) {
            m_streamFailed = true;
            if (m_failureHandler)
                m_failureHandler(failure);
            return;
        }
    }
}

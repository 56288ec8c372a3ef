/*
 * Implements the scripted engine with two locks. m_mutex guards the call list, tap, running flag,
 * stop-time buffers and failure handler. m_deliveryMutex is held for as long as a tap runs.
 * deliver and stop copy the tap under m_mutex and call it after releasing that lock, so a tap can
 * still use calls or hasTap. removeTap and stop take the delivery lock, so they cannot return
 * while a buffer is being handed over.
 */
#include "ScriptedCaptureEngine.h"

#include "audio/AudioError.h"

AudioFormat ScriptedCaptureEngine::inputFormat()
{
    std::lock_guard lock(m_mutex);
    m_calls << QStringLiteral("inputFormat");
    return format;
}

void ScriptedCaptureEngine::installTap(uint32_t bufferSize, const AudioFormat& tapFormat, Tap tap)
{
    std::lock_guard lock(m_mutex);
    m_calls
        << QStringLiteral("installTap %1 %2 %3").arg(bufferSize).arg(tapFormat.sampleRate).arg(tapFormat.channelCount);
    m_tap = std::move(tap);
}

void ScriptedCaptureEngine::removeTap()
{
    // Here, in stop and in deliver, the delivery lock is always taken before m_mutex, one fixed
    // order.
    std::lock_guard delivery(m_deliveryMutex);
    std::lock_guard lock(m_mutex);
    m_calls << QStringLiteral("removeTap");
    m_tap = nullptr;
}

void ScriptedCaptureEngine::setFailureHandler(FailureHandler handler)
{
    std::lock_guard lock(m_mutex);
    m_failureHandler = std::move(handler);
}

void ScriptedCaptureEngine::prepare()
{
    std::lock_guard lock(m_mutex);
    m_calls << QStringLiteral("prepare");
}

void ScriptedCaptureEngine::start()
{
    std::lock_guard lock(m_mutex);
    m_calls << QStringLiteral("start");
    // A failed start leaves m_running false, so deliver keeps returning false afterwards.
    if (startFailure)
        throw AudioError(*startFailure);
    m_running = true;
}

void ScriptedCaptureEngine::stop()
{
    std::lock_guard delivery(m_deliveryMutex);
    Tap tap;
    std::vector<std::shared_ptr<const PcmBuffer>> last;
    {
        std::lock_guard lock(m_mutex);
        m_calls << QStringLiteral("stop");
        if (m_running)
            tap = m_tap;
        m_running = false;
        // The queue is emptied even when the engine was not running; its buffers are then dropped,
        // never delivered by a later stop.
        last.swap(m_atStop);
    }
    if (tap)
        for (const auto& buffer : last)
            tap(*buffer);
}

bool ScriptedCaptureEngine::deliver(const PcmBuffer& buffer)
{
    std::lock_guard delivery(m_deliveryMutex);
    Tap tap;
    {
        std::lock_guard lock(m_mutex);
        if (m_running)
            tap = m_tap;
    }
    if (!tap)
        return false;
    tap(buffer);
    return true;
}

void ScriptedCaptureEngine::deliverAtStop(std::shared_ptr<const PcmBuffer> buffer)
{
    std::lock_guard lock(m_mutex);
    m_atStop.push_back(std::move(buffer));
}

void ScriptedCaptureEngine::fail(const std::string& message)
{
    FailureHandler handler;
    {
        std::lock_guard lock(m_mutex);
        handler = m_failureHandler;
    }
    if (handler)
        handler(message);
}

QStringList ScriptedCaptureEngine::calls() const
{
    std::lock_guard lock(m_mutex);
    return m_calls;
}

bool ScriptedCaptureEngine::hasTap() const
{
    std::lock_guard lock(m_mutex);
    return bool(m_tap);
}

/*
 * Builds PcmBuffers that either own one allocation split into per-channel arrays or view arrays
 * owned elsewhere.
 */
#include "PcmBuffer.h"

#include <algorithm>
#include <new>

PcmBuffer::PcmBuffer(const AudioFormat& format, uint32_t frameCapacity)
    : m_format(format)
    , m_frameCapacity(frameCapacity)
{
}

std::shared_ptr<PcmBuffer> PcmBuffer::create(const AudioFormat& format, uint32_t frameCapacity)
{
    if (!format.isValid())
        return nullptr;
    try {
        std::shared_ptr<PcmBuffer> buffer(new PcmBuffer(format, frameCapacity));
        if (format.isFloat()) {
            // All channels share one block, with channel c starting at c × capacity: 2 channels of
            // 1024 frames put channel 1 at offset 1024. Non-float formats get no storage, so
            // floatChannelData returns nullptr.
            buffer->m_storage.reset(new float[size_t(frameCapacity) * format.channelCount]);
            buffer->m_channels.resize(format.channelCount);
            for (uint32_t c = 0; c < format.channelCount; ++c)
                buffer->m_channels[c] = buffer->m_storage.get() + size_t(c) * frameCapacity;
        }
        return buffer;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

PcmBuffer PcmBuffer::wrapping(const AudioFormat& format, const float* const* channels, uint32_t frameLength)
{
    // The capacity equals the given length, so setFrameLength can shorten the view but never
    // extend it.
    PcmBuffer view(format, frameLength);
    view.m_frameLength = frameLength;
    // The view hands out the same non-const pointer type as owned buffers; its users only read.
    view.m_channels.assign(const_cast<float* const*>(channels),
                           const_cast<float* const*>(channels) + format.channelCount);
    return view;
}

void PcmBuffer::setFrameLength(uint32_t frames)
{
    m_frameLength = std::min(frames, m_frameCapacity);
}

#pragma once

#include "audio/AudioFormat.h"

#include <cstdint>
#include <memory>
#include <vector>

// A block of non-interleaved audio: one sample array per channel. Only float formats carry
// sample data; a buffer of another format has a length but no samples.
class PcmBuffer {
public:
    // nullptr when the format is not usable or the memory cannot be had.
    static std::shared_ptr<PcmBuffer> create(const AudioFormat& format, uint32_t frameCapacity);

    // A read-only view of samples owned by someone else (a capture callback's arrays); valid
    // only as long as those arrays are.
    static PcmBuffer wrapping(const AudioFormat& format, const float* const* channels, uint32_t frameLength);

    PcmBuffer(const PcmBuffer&) = delete;
    PcmBuffer& operator=(const PcmBuffer&) = delete;
    PcmBuffer(PcmBuffer&&) = default;

    const AudioFormat& format() const { return m_format; }
    uint32_t frameCapacity() const { return m_frameCapacity; }
    uint32_t frameLength() const { return m_frameLength; }
    // Clamped to the capacity.
    void setFrameLength(uint32_t frames);

    // One pointer per channel, or nullptr when the format is not float.
    float* const* floatChannelData() { return m_channels.empty() ? nullptr : m_channels.data(); }
    const float* const* floatChannelData() const { return m_channels.empty() ? nullptr : m_channels.data(); }

private:
    PcmBuffer(const AudioFormat& format, uint32_t frameCapacity);

    AudioFormat m_format;
    uint32_t m_frameCapacity = 0;
    uint32_t m_frameLength = 0;
    std::unique_ptr<float[]> m_storage;  // left uninitialised: every user writes before reading
    std::vector<float*> m_channels;
};

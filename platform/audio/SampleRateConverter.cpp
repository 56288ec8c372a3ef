/*
 * Resamples float audio of any channel count into mono through soxr. convert pulls input blocks
 * from the caller's callback and averages their channels into a pending mono block. It feeds that
 * block to soxr until the output buffer is full, or until the input has ended and soxr has nothing
 * left. The pending block and its offset persist between calls, so input taken but not yet
 * consumed carries over to the next call.
 */
#include "SampleRateConverter.h"

#include <soxr.h>

SampleRateConverter::SampleRateConverter(soxr* resampler, const AudioFormat& input)
    : m_resampler(resampler)
    , m_input(input)
{
}

SampleRateConverter::~SampleRateConverter()
{
    soxr_delete(m_resampler);
}

std::unique_ptr<SampleRateConverter> SampleRateConverter::create(const AudioFormat& input, const AudioFormat& output)
{
    // soxr is set up for one channel, so only mono float output is accepted; downmixing is done in
    // convert.
    if (!input.isValid() || !output.isValid() || !input.isFloat() || !output.isFloat() || output.channelCount != 1)
        return nullptr;
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_t resampler = soxr_create(input.sampleRate, output.sampleRate, 1, &error, &io, &quality, nullptr);
    if (error) {
        soxr_delete(resampler);
        return nullptr;
    }
    return std::unique_ptr<SampleRateConverter>(new SampleRateConverter(resampler, input));
}

SampleRateConverter::Result SampleRateConverter::convert(PcmBuffer& output, const InputBlock& input)
{
    float* out = output.floatChannelData() ? output.floatChannelData()[0] : nullptr;
    if (!out)
        return {OutputStatus::error, "Output buffer holds no float samples"};
    const size_t capacity = output.frameCapacity();
    size_t produced = 0;
    output.setFrameLength(0);

    while (produced < capacity) {
        // A new block is requested only once the previous one is fully consumed.
        if (m_pendingOffset == m_pending.size() && !m_inputEnded) {
            InputStatus status = InputStatus::endOfStream;
            const PcmBuffer* buffer = input(status);
            if (status == InputStatus::endOfStream || !buffer) {
                m_inputEnded = true;
            } else {
                const float* const* channels = buffer->floatChannelData();
                if (!channels || buffer->format().channelCount != m_input.channelCount)
                    return {OutputStatus::error, "Input buffer does not match the converter's input format"};
                const uint32_t frames = buffer->frameLength();
                const uint32_t channelCount = m_input.channelCount;
                // Channels are summed and then divided by the count: stereo samples 0.5 and -0.1
                // give 0.2.
                m_pending.assign(frames, 0.0f);
                for (uint32_t c = 0; c < channelCount; ++c)
                    for (uint32_t i = 0; i < frames; ++i)
                        m_pending[i] += channels[c][i];
                if (channelCount > 1)
                    for (float& sample : m_pending)
                        sample /= float(channelCount);
                m_pendingOffset = 0;
            }
        }

        size_t taken = 0;
        size_t made = 0;
        // No input pointer tells soxr the stream has ended, so it flushes what it holds.
        const float* in = m_inputEnded ? nullptr : m_pending.data() + m_pendingOffset;
        const size_t available = m_inputEnded ? 0 : m_pending.size() - m_pendingOffset;
        const soxr_error_t error =
            soxr_process(m_resampler, in, available, &taken, out + produced, capacity - produced, &made);
        if (error)
            return {OutputStatus::error, std::string(error)};
        m_pendingOffset += taken;
        produced += made;
        // The length is updated on every pass, so frames already produced stay visible when a
        // later pass returns an error.
        output.setFrameLength(uint32_t(produced));
        // Once input has ended, a pass that yields nothing means soxr is drained; frames produced
        // earlier in this call are still in the buffer.
        if (m_inputEnded && made == 0)
            return {OutputStatus::endOfStream, std::nullopt};
    }
    // The buffer is full, and more output may follow on the next call.
    return {OutputStatus::haveData, std::nullopt};
}

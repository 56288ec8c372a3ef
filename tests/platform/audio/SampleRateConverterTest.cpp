/*
 * Exercises the sample rate converter's pull interface: convert fills an output buffer, calling
 * back for input with a status the callback sets, and reports whether more output is pending or
 * the stream has ended. The tests check a 48 kHz stereo to 16 kHz mono conversion against an ideal
 * tone, partial output when the destination fills, an immediate end for empty input, and refusal
 * of format pairs it cannot convert.
 */
#include "audio/SampleRateConverter.h"

#include <cmath>
#include <gtest/gtest.h>
#include <numbers>

namespace {

std::shared_ptr<PcmBuffer> tone(const AudioFormat& format, double seconds, double hertz,
                                const std::vector<float>& amplitudes)
{
    // Frame count truncates rate times duration: 1 s at 48 kHz gives 48000 frames.
    const uint32_t frames = uint32_t(format.sampleRate * seconds);
    auto buffer = PcmBuffer::create(format, frames);
    for (uint32_t c = 0; c < format.channelCount; ++c)
        for (uint32_t i = 0; i < frames; ++i)
            buffer->floatChannelData()[c][i] =
                amplitudes[c] * float(std::sin(2 * std::numbers::pi * hertz * i / format.sampleRate));
    buffer->setFrameLength(frames);
    return buffer;
}

// The first callback supplies the buffer as data and every later one reports end of stream, so the
// converter sees the input exactly once.
SampleRateConverter::Result convertWhole(SampleRateConverter& converter, const PcmBuffer& input, PcmBuffer& output)
{
    bool given = false;
    return converter.convert(output, [&](SampleRateConverter::InputStatus& status) -> const PcmBuffer* {
        status = given ? SampleRateConverter::InputStatus::endOfStream : SampleRateConverter::InputStatus::haveData;
        given = true;
        return &input;
    });
}

const AudioFormat sixteenKMono{16000.0, 1, SampleFormat::float32};

TEST(SampleRateConverterTest, ResamplesAndAveragesChannelsToSixteenKilohertzMono)
{
    // Channel 1 is silent, so the mono result is the tone at half its amplitude.
    const AudioFormat stereo48k{48000.0, 2, SampleFormat::float32};
    const auto input = tone(stereo48k, 1.0, 440.0, {0.8f, 0.0f});
    auto converter = SampleRateConverter::create(stereo48k, sixteenKMono);
    ASSERT_TRUE(converter);
    // Room for the 16000 expected frames plus slack, so one call finishes the stream.
    auto output = PcmBuffer::create(sixteenKMono, 16000 + 4096);
    const auto result = convertWhole(*converter, *input, *output);

    EXPECT_EQ(result.status, SampleRateConverter::OutputStatus::endOfStream);
    EXPECT_FALSE(result.error);
    // One second of input must give 16000 frames to within 2.
    EXPECT_NEAR(double(output->frameLength()), 16000.0, 2.0);
    // Compare with the ideal tone away from the filter's edges.
    double error = 0;
    // The first and last 1000 frames, 62.5 ms each, are skipped where the filter has no full
    // context.
    for (uint32_t i = 1000; i < 15000; ++i)
        error = std::max(error, std::abs(output->floatChannelData()[0][i]
                                         - 0.4 * std::sin(2 * std::numbers::pi * 440.0 * i / 16000.0)));
    EXPECT_LT(error, 1e-3);
}

TEST(SampleRateConverterTest, FullOutputReportsMoreDataAndEmptyInputEndsAtOnce)
{
    const AudioFormat mono44k{44100.0, 1, SampleFormat::float32};
    const auto input = tone(mono44k, 1.0, 440.0, {0.5f});
    auto converter = SampleRateConverter::create(mono44k, sixteenKMono);
    // About 16000 frames are due but only 1000 fit, so convert stops with haveData and a full
    // buffer.
    auto small = PcmBuffer::create(sixteenKMono, 1000);
    const auto partial = convertWhole(*converter, *input, *small);
    EXPECT_EQ(partial.status, SampleRateConverter::OutputStatus::haveData);
    EXPECT_EQ(small->frameLength(), 1000u);

    auto fresh = SampleRateConverter::create(mono44k, sixteenKMono);
    // A zero-length input must end the stream at once with no output frames.
    auto empty = PcmBuffer::create(mono44k, 0);
    auto output = PcmBuffer::create(sixteenKMono, 4096);
    EXPECT_EQ(convertWhole(*fresh, *empty, *output).status, SampleRateConverter::OutputStatus::endOfStream);
    EXPECT_EQ(output->frameLength(), 0u);
}

TEST(SampleRateConverterTest, RefusesFormatsItCannotConvert)
{
    const AudioFormat stereo{48000.0, 2, SampleFormat::float32};
    // Refused: a pair with no conversion to do, an int16 target and a source rate of zero.
    EXPECT_FALSE(SampleRateConverter::create(stereo, stereo));
    EXPECT_FALSE(SampleRateConverter::create(stereo, {16000.0, 1, SampleFormat::int16}));
    EXPECT_FALSE(SampleRateConverter::create({0.0, 1, SampleFormat::float32}, sixteenKMono));
}

}  // namespace

#pragma once

#include <cstdint>

// How samples are stored: captured and processed audio is 32-bit float; the debug copy's file
// holds 16-bit integers.
enum class SampleFormat { float32, int16 };

// A stream's shape. For a file writer it is also the file's own format (its "settings").
struct AudioFormat {
    double sampleRate = 0;
    uint32_t channelCount = 0;
    SampleFormat sampleFormat = SampleFormat::float32;

    bool isFloat() const { return sampleFormat == SampleFormat::float32; }
    bool isValid() const { return sampleRate > 0 && channelCount > 0; }
    // The same rate and channels as 32-bit float, the form samples are processed in.
    AudioFormat processingFormat() const { return {sampleRate, channelCount, SampleFormat::float32}; }

    bool operator==(const AudioFormat&) const = default;
};

// Ambrel: reads any CAF, WAV or AIFF file (integer or float samples, any rate,
// any channel count) with libsndfile and converts it to 16 kHz mono with libsoxr,
// streaming in blocks so memory is bounded by the output.
#pragma once

#include <string>
#include <vector>

namespace ambrel {

struct AudioInfo {
    int sampleRate = 0;
    int channels = 0;
    long long frames = 0;
};

// Longest input accepted, in seconds of audio.
constexpr double kMaxAudioSeconds = 4 * 3600.0;

// Throws ambrel::Error for unreadable files, non-finite samples or absurd formats.
std::vector<float> loadAudio16kMono(const std::string& path, AudioInfo* info = nullptr);

// Mono float samples at any rate -> 16 kHz (soxr HQ). Exposed for tests.
std::vector<float> resampleTo16k(const std::vector<float>& in, double rate);

} // namespace ambrel

// Ambrel: Whisper's log-mel spectrogram, on FFTW.
#pragma once

#include <cstddef>
#include <vector>

namespace ambrel {

struct Mel {
    int nMel = 0;
    int nLen = 0;            // frames incl. 30 s of padding
    int nLenOrg = 0;         // frames covering the real audio (seek_end)
    std::vector<float> data; // [nMel][nLen]
    float at(int mel, int frame) const { return data[static_cast<size_t>(mel) * nLen + frame]; }
};

// samples: 16 kHz mono; filters: [nMel][nFft] with nFft = 201.
Mel computeMel(const float* samples, size_t n, const std::vector<float>& filters, int nMel, int nFft);

} // namespace ambrel

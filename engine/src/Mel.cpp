/*
 * Computes Whisper's log-mel spectrogram of 16 kHz samples. Each 400-sample frame of a
 * reflect-padded signal, with frames 160 samples apart, is Hann-windowed and turned into a power
 * spectrum by one shared FFTW real-to-complex plan. The spectrum is summed through each mel
 * filter's non-zero bins and taken as log10. The output holds 30 s of extra frames past the audio,
 * and frames that start past the last sample get the silence value directly. A last pass clamps
 * every value to at most 8 below the maximum and rescales it by (v + 4) / 4; the plan is created
 * once under a mutex and executed on per-call arrays.
 */
#include "src/Mel.h"

#include "ambrel/Error.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

namespace ambrel {

namespace {
// A 400-sample frame gives 400 / 2 + 1 = 201 frequency bins.
constexpr int kNfft = 400;
constexpr int kHop = 160;
// 480000 samples are 30 s at 16 kHz: the zero padding appended after the audio.
constexpr int kChunkSamples = 480000;

// FFTW planning is not thread-safe; executing a plan on new arrays is.
struct Plan {
    fftw_plan plan;
    // FFTW_ESTIMATE leaves the arrays untouched, so they are freed at once; later executions pass
    // fftw_alloc arrays so their alignment matches the planned ones.
    Plan() {
        double* in = fftw_alloc_real(kNfft);
        fftw_complex* out = fftw_alloc_complex(kNfft / 2 + 1);
        plan = fftw_plan_dft_r2c_1d(kNfft, in, out, FFTW_ESTIMATE);
        fftw_free(in);
        fftw_free(out);
    }
};

const Plan& plan() {
    static std::mutex m;
    std::lock_guard<std::mutex> lock(m);
    static Plan p;
    return p;
}
} // namespace

Mel computeMel(const float* x, size_t n, const std::vector<float>& filters, int nMel, int nFft) {
    if (nFft != kNfft / 2 + 1) throw Error("mel filters must have 201 frequency bins");
    if (filters.size() != static_cast<size_t>(nMel) * nFft) throw Error("mel filter size mismatch");
    // Keeps n + 480000, and the frame counts below, inside int.
    if (n > static_cast<size_t>(std::numeric_limits<int>::max()) - kChunkSamples - 1000)
        throw Error("audio is too long");
    const fftw_plan p = plan().plan;

    Mel mel;
    mel.nMel = nMel;
    const long long nn = static_cast<long long>(n);
    // For 1 s of audio, n = 16000: (16000 + 480000) / 160 = 3100 frames.
    mel.nLen = static_cast<int>((nn + kChunkSamples) / kHop);
    // Same n: 1 + 15800 / 160 = 99; for n = 100 the negative quotient truncates to 0, giving 1.
    mel.nLenOrg = static_cast<int>(1 + (nn + 200 - 400) / kHop); // C division, toward zero
    mel.data.assign(static_cast<size_t>(nMel) * mel.nLen, 0.f);

    std::vector<double> window(kNfft);
    for (int i = 0; i < kNfft; ++i) {
        const float w = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * M_PI * i / kNfft)));
        window[static_cast<size_t>(i)] = w;
    }
    // Non-zero range of each filter row.
    std::vector<int> lo(static_cast<size_t>(nMel)), hi(static_cast<size_t>(nMel));
    // An all-zero row leaves a = 201 and b = 0, so hi = lo and the row sums nothing.
    for (int j = 0; j < nMel; ++j) {
        int a = nFft, b = 0;
        for (int k = 0; k < nFft; ++k)
            if (filters[static_cast<size_t>(j) * nFft + k] != 0.f) {
                a = std::min(a, k);
                b = std::max(b, k + 1);
            }
        lo[static_cast<size_t>(j)] = a;
        hi[static_cast<size_t>(j)] = std::max(a, b);
    }

    // Reflects 200 samples on the left without repeating x[0] (P[0] = x[200], P[199] = x[1]), then
    // x from P[200], and zeros past the end.
    auto sampleAt = [&](long long k) -> double { // padded signal P[k]
        if (k < 200) {
            const long long src = 200 - k;
            return src < nn ? static_cast<double>(x[src]) : 0.0;
        }
        const long long src = k - 200;
        return src < nn ? static_cast<double>(x[src]) : 0.0;
    };

    double* in = fftw_alloc_real(kNfft);
    fftw_complex* out = fftw_alloc_complex(kNfft / 2 + 1);
    std::vector<double> power(static_cast<size_t>(nFft));
    const long long lastNonZero = 200 + nn - 1;
    for (int i = 0; i < mel.nLen; ++i) {
        const long long start = static_cast<long long>(kHop) * i;
        // Frames with no sample get -10, which is log10(1e-10), the value the full path gives for
        // silence.
        if (start > lastNonZero) {
            for (int j = 0; j < nMel; ++j) mel.data[static_cast<size_t>(j) * mel.nLen + i] = -10.f;
            continue;
        }
        for (int k = 0; k < kNfft; ++k) in[k] = sampleAt(start + k) * window[static_cast<size_t>(k)];
        fftw_execute_dft_r2c(p, in, out);
        for (int k = 0; k < nFft; ++k) power[static_cast<size_t>(k)] = out[k][0] * out[k][0] + out[k][1] * out[k][1];
        for (int j = 0; j < nMel; ++j) {
            const float* f = &filters[static_cast<size_t>(j) * nFft];
            double s = 0.0;
            for (int k = lo[static_cast<size_t>(j)]; k < hi[static_cast<size_t>(j)]; ++k)
                s += static_cast<double>(f[k]) * power[static_cast<size_t>(k)];
            mel.data[static_cast<size_t>(j) * mel.nLen + i] = static_cast<float>(std::log10(std::max(s, 1e-10)));
        }
    }
    fftw_free(in);
    fftw_free(out);

    // With a maximum of 2 the floor is -6, so -10 maps to (-6 + 4) / 4 = -0.5 and 2 maps to 1.5.
    float mmax = -1e20f;
    for (float v : mel.data) mmax = std::max(mmax, v);
    const float floor = mmax - 8.f;
    for (float& v : mel.data) v = (std::max(v, floor) + 4.f) / 4.f;
    return mel;
}

} // namespace ambrel

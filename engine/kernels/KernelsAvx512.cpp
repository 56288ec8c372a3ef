// AVX-512 (F, BW, VL, VNNI) variants. This file alone is compiled with those flags;
// Kernels.cpp calls into it only after checking the CPU and that the OS saves the ZMM
// state. Only intrinsics and internal helpers here: an inline function from a shared
// header emitted in this file could be picked by the linker for the portable code too.
#include "Kernels.h"

#include <immintrin.h>

#include <cmath>
#include <cstring>

// GCC 12's _mm256_undefined_* (inside _mm512_cvtph_ps, _mm512_reduce_add_ps, ...) read
// themselves uninitialised by design.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace ambrel::kernels::avx512 {

namespace {
inline float hsum(__m256 v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

// The first `rem` (< 16) lanes.
inline __mmask16 firstLanes(size_t rem) { return static_cast<__mmask16>((1u << rem) - 1u); }

inline __m512 loadHalves(const uint16_t* p) {
    return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}
inline __m512 loadHalves(const uint16_t* p, __mmask16 k) { return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(k, p)); }

inline float dotF16(const uint16_t* a, const float* b, size_t n) {
    __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps();
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        s0 = _mm512_fmadd_ps(loadHalves(a + i), _mm512_loadu_ps(b + i), s0);
        s1 = _mm512_fmadd_ps(loadHalves(a + i + 16), _mm512_loadu_ps(b + i + 16), s1);
    }
    if (i + 16 <= n) {
        s0 = _mm512_fmadd_ps(loadHalves(a + i), _mm512_loadu_ps(b + i), s0);
        i += 16;
    }
    if (i < n) {
        const __mmask16 k = firstLanes(n - i);
        s1 = _mm512_fmadd_ps(loadHalves(a + i, k), _mm512_maskz_loadu_ps(k, b + i), s1);
    }
    return _mm512_reduce_add_ps(_mm512_add_ps(s0, s1));
}

float dotF32(const float* a, const float* b, size_t n) {
    __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps();
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        s0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), s0);
        s1 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(b + i + 16), s1);
    }
    for (; i < n; i += 16) {
        const __mmask16 k = n - i >= 16 ? static_cast<__mmask16>(0xffff) : firstLanes(n - i);
        s0 = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(k, a + i), _mm512_maskz_loadu_ps(k, b + i), s0);
    }
    return _mm512_reduce_add_ps(_mm512_add_ps(s0, s1));
}

// Quantized blocks as unsigned codes u with w = d * (u - offset): q8_0 flips the sign
// bit (offset 128), q4_0 and q5_0 keep their stored codes (offsets 8 and 16).
template <GgmlType T>
constexpr int kOffset = T == GgmlType::Q8_0   ? 128
                        : T == GgmlType::Q4_0 ? 8
                                              : 16;
template <GgmlType T>
constexpr size_t kBlockBytes = T == GgmlType::Q8_0   ? 34
                               : T == GgmlType::Q4_0 ? 18
                                                     : 22;

// 16 bytes of nibbles -> 32 codes: the low nibbles are elements 0..15, the high ones 16..31.
inline __m256i nibbles(const uint8_t* qs) {
    const __m256i b = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(qs)));
    const __m256i shift = _mm256_setr_epi16(0, 0, 0, 0, 0, 0, 0, 0, 4, 4, 4, 4, 4, 4, 4, 4);
    return _mm256_and_si256(_mm256_srlv_epi16(b, shift), _mm256_set1_epi8(0x0f));
}

template <GgmlType T>
inline __m256i codes(const uint8_t* blk) {
    if constexpr (T == GgmlType::Q8_0) {
        return _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk + 2)), _mm256_set1_epi8(-128));
    } else if constexpr (T == GgmlType::Q4_0) {
        return nibbles(blk + 2);
    } else {
        // Bit j of qh is the fifth bit of element j: the 32-bit word is the byte mask itself.
        uint32_t qh;
        std::memcpy(&qh, blk + 2, 4);
        const __m256i n = nibbles(blk + 6);
        return _mm256_mask_add_epi8(n, _cvtu32_mask32(qh), n, _mm256_set1_epi8(16));
    }
}

// -offset * (the sum of each group of 4 x): a block's dpbusd starts from it, so the
// unsigned codes give the sum of (u - offset) * x.
template <GgmlType T>
inline __m256i negOffset(__m256i x) {
    const __m256i off = _mm256_set1_epi8(static_cast<char>(kOffset<T>));
    return _mm256_sub_epi32(_mm256_setzero_si256(), _mm256_dpbusd_epi32(_mm256_setzero_si256(), off, x));
}

// One block: d * xd * sum((u - offset) * x), the sum exact in 32-bit lanes, added to acc.
template <GgmlType T>
inline __m256 blockDot(const uint8_t* blk, __m256i x, __m256i neg, float xd, __m256 acc) {
    const __m256i p = _mm256_dpbusd_epi32(neg, codes<T>(blk), x);
    uint16_t d;
    std::memcpy(&d, blk, 2);
    const __m256 scale = _mm256_mul_ps(_mm256_cvtph_ps(_mm_set1_epi16(static_cast<short>(d))), _mm256_set1_ps(xd));
    return _mm256_fmadd_ps(_mm256_cvtepi32_ps(p), scale, acc);
}

inline __m256i loadX(const int8_t* x) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x)); }

// Many rows against the same activations: each block's negOffset is computed once for
// all rows, 64 blocks at a time so they stay on the stack.
constexpr size_t kSegmentBlocks = 64;

// R rows at once: the activations, offsets and activation scales of a block are loaded
// once for all R. One row alone alternates two accumulators, so consecutive blocks do not
// wait on each other's FMA.
template <GgmlType T, int R>
inline void rowsDot(const uint8_t* row0, size_t rowBytes, const int8_t* xq, const float* xd, const __m256i* neg,
                    size_t nb, float* sums) {
    constexpr size_t bb = kBlockBytes<T>;
    constexpr int A = R == 1 ? 2 : 1;
    __m256 acc[R][A];
    for (int j = 0; j < R; ++j)
        for (int a = 0; a < A; ++a) acc[j][a] = _mm256_setzero_ps();
    size_t b = 0;
    for (; b + A <= nb; b += A)
        for (int a = 0; a < A; ++a) {
            const __m256i x = loadX(xq + 32 * (b + a));
            for (int j = 0; j < R; ++j)
                acc[j][a] = blockDot<T>(row0 + j * rowBytes + (b + a) * bb, x, neg[b + a], xd[b + a], acc[j][a]);
        }
    for (; b < nb; ++b) {
        const __m256i x = loadX(xq + 32 * b);
        for (int j = 0; j < R; ++j) acc[j][0] = blockDot<T>(row0 + j * rowBytes + b * bb, x, neg[b], xd[b], acc[j][0]);
    }
    for (int j = 0; j < R; ++j) {
        for (int a = 1; a < A; ++a) acc[j][0] = _mm256_add_ps(acc[j][0], acc[j][a]);
        sums[j] = hsum(acc[j][0]);
    }
}

// Rows taken at once by dotQ8Rows. 4 is 15-20 % faster than one at a time for q5_0 and q4_0
// (tiny.en rows); interleaved q8_0 rows slowed the two-thread decoder step instead (3 rows:
// 2.6-2.8 -> 3.3-4.1 ms on a loaded machine, 4 rows stream from memory at half speed).
template <GgmlType T>
constexpr int kRowsAtOnce = T == GgmlType::Q8_0 ? 1 : 4;

template <GgmlType T>
void dotQ8Segment(const uint8_t* rows, size_t rowBytes, size_t count, const int8_t* xq, const float* xd, size_t nb,
                  bool first, float* out) {
    constexpr int R = kRowsAtOnce<T>;
    alignas(32) __m256i neg[kSegmentBlocks];
    for (size_t b = 0; b < nb; ++b) neg[b] = negOffset<T>(loadX(xq + 32 * b));
    float sums[R];
    size_t r = 0;
    for (; r + R <= count; r += R) {
        rowsDot<T, R>(rows + r * rowBytes, rowBytes, xq, xd, neg, nb, sums);
        for (int j = 0; j < R; ++j) out[r + j] = first ? sums[j] : out[r + j] + sums[j];
    }
    for (; r < count; ++r) {
        rowsDot<T, 1>(rows + r * rowBytes, rowBytes, xq, xd, neg, nb, sums);
        out[r] = first ? sums[0] : out[r] + sums[0];
    }
}

template <GgmlType T>
void dotQ8RowsOf(const void* rows, size_t rowBytes, size_t count, const int8_t* xq, const float* xd, size_t n,
                 float* out) {
    const size_t nb = n / 32;
    if (nb == 0)
        for (size_t r = 0; r < count; ++r) out[r] = 0.f;
    for (size_t b0 = 0; b0 < nb; b0 += kSegmentBlocks) {
        const size_t len = nb - b0 < kSegmentBlocks ? nb - b0 : kSegmentBlocks;
        dotQ8Segment<T>(static_cast<const uint8_t*>(rows) + b0 * kBlockBytes<T>, rowBytes, count, xq + 32 * b0, xd + b0,
                        len, b0 == 0, out);
    }
}

// exp for x <= 88 (the Cephes polynomial of the AVX2 set, about 2 ulp); very negative x gives 0.
inline __m512 exp512(__m512 x) {
    const __m512 lo = _mm512_set1_ps(-87.3365f);
    const __mmask16 keep = _mm512_cmp_ps_mask(x, lo, _CMP_GE_OQ);
    x = _mm512_max_ps(x, lo);
    x = _mm512_min_ps(x, _mm512_set1_ps(88.3762626647949f));
    __m512 fx = _mm512_fmadd_ps(x, _mm512_set1_ps(1.44269504088896341f), _mm512_set1_ps(0.5f));
    fx = _mm512_roundscale_ps(fx, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    x = _mm512_fnmadd_ps(fx, _mm512_set1_ps(0.693359375f), x);
    x = _mm512_fnmadd_ps(fx, _mm512_set1_ps(-2.12194440e-4f), x);
    __m512 y = _mm512_set1_ps(1.9875691500E-4f);
    y = _mm512_fmadd_ps(y, x, _mm512_set1_ps(1.3981999507E-3f));
    y = _mm512_fmadd_ps(y, x, _mm512_set1_ps(8.3334519073E-3f));
    y = _mm512_fmadd_ps(y, x, _mm512_set1_ps(4.1665795894E-2f));
    y = _mm512_fmadd_ps(y, x, _mm512_set1_ps(1.6666665459E-1f));
    y = _mm512_fmadd_ps(y, x, _mm512_set1_ps(5.0000001201E-1f));
    y = _mm512_fmadd_ps(y, _mm512_mul_ps(x, x), _mm512_add_ps(x, _mm512_set1_ps(1.0f)));
    return _mm512_maskz_mov_ps(keep, _mm512_scalef_ps(y, fx));
}
} // namespace

// Row by row, in order: rows that lie back to back form one stream the hardware
// prefetcher follows.
void dotF16Rows(const uint16_t* a, size_t stride, size_t rows, const float* b, size_t n, float* out) {
    for (size_t r = 0; r < rows; ++r) out[r] = dotF16(a + r * stride, b, n);
}

void floatToHalfRow(const float* src, uint16_t* dst, size_t n) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i),
                            _mm512_cvtps_ph(_mm512_loadu_ps(src + i), _MM_FROUND_TO_NEAREST_INT));
    if (i < n) {
        const __mmask16 k = firstLanes(n - i);
        _mm256_mask_storeu_epi16(dst + i, k,
                                 _mm512_cvtps_ph(_mm512_maskz_loadu_ps(k, src + i), _MM_FROUND_TO_NEAREST_INT));
    }
}

void toFloat(GgmlType type, const void* src, float* dst, size_t n) {
    if (type != GgmlType::F16) {
        avx2::toFloat(type, src, dst, n);
        return;
    }
    const uint16_t* h = static_cast<const uint16_t*>(src);
    size_t i = 0;
    for (; i + 16 <= n; i += 16) _mm512_storeu_ps(dst + i, loadHalves(h + i));
    if (i < n) {
        const __mmask16 k = firstLanes(n - i);
        _mm512_mask_storeu_ps(dst + i, k, loadHalves(h + i, k));
    }
}

float dot(GgmlType type, const void* row, const float* x, size_t n) {
    switch (type) {
    case GgmlType::F32:
        return dotF32(static_cast<const float*>(row), x, n);
    case GgmlType::F16:
        return dotF16(static_cast<const uint16_t*>(row), x, n);
    default:
        return avx2::dot(type, row, x, n);
    }
}

void dotQ8Rows(GgmlType type, const void* rows, size_t rowBytes, size_t count, const int8_t* xq, const float* xd,
               size_t n, float* out) {
    switch (type) {
    case GgmlType::Q8_0:
        return dotQ8RowsOf<GgmlType::Q8_0>(rows, rowBytes, count, xq, xd, n, out);
    case GgmlType::Q4_0:
        return dotQ8RowsOf<GgmlType::Q4_0>(rows, rowBytes, count, xq, xd, n, out);
    default:
        return dotQ8RowsOf<GgmlType::Q5_0>(rows, rowBytes, count, xq, xd, n, out);
    }
}

float softmax(float* x, size_t n) {
    const size_t full = n / 16 * 16;
    const __mmask16 tail = firstLanes(n - full);
    __m512 vmax = _mm512_set1_ps(-INFINITY);
    for (size_t i = 0; i < full; i += 16) vmax = _mm512_max_ps(vmax, _mm512_loadu_ps(x + i));
    if (tail) vmax = _mm512_max_ps(vmax, _mm512_mask_loadu_ps(vmax, tail, x + full));
    const __m512 m = _mm512_set1_ps(_mm512_reduce_max_ps(vmax));
    __m512 vsum = _mm512_setzero_ps();
    for (size_t i = 0; i < full; i += 16) {
        const __m512 e = exp512(_mm512_sub_ps(_mm512_loadu_ps(x + i), m));
        _mm512_storeu_ps(x + i, e);
        vsum = _mm512_add_ps(vsum, e);
    }
    if (tail) {
        const __m512 e = exp512(_mm512_sub_ps(_mm512_maskz_loadu_ps(tail, x + full), m));
        _mm512_mask_storeu_ps(x + full, tail, e);
        vsum = _mm512_mask_add_ps(vsum, tail, vsum, e);
    }
    const double sum = _mm512_reduce_add_ps(vsum);
    const __m512 inv = _mm512_set1_ps(static_cast<float>(1.0 / sum));
    for (size_t i = 0; i < full; i += 16) _mm512_storeu_ps(x + i, _mm512_mul_ps(_mm512_loadu_ps(x + i), inv));
    if (tail) _mm512_mask_storeu_ps(x + full, tail, _mm512_mul_ps(_mm512_maskz_loadu_ps(tail, x + full), inv));
    return static_cast<float>(sum);
}

} // namespace ambrel::kernels::avx512

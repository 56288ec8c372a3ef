// AVX2 + FMA + F16C variants. This file alone is compiled with those flags;
// Kernels.cpp calls into it only after checking the CPU.
#include "Kernels.h"

#include "Half.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ambrel::kernels::avx2 {

namespace {
// Folds the 8 lanes to 4, then adds odd lanes onto even ones, then the upper pair onto the lower,
// leaving the total in lane 0.
inline float hsum(__m256 v) {
    __m128 lo = _mm256_castps256_ps128(v);
    __m128 hi = _mm256_extractf128_ps(v, 1);
    lo = _mm_add_ps(lo, hi);
    __m128 sh = _mm_movehdup_ps(lo);
    __m128 s = _mm_add_ps(lo, sh);
    sh = _mm_movehl_ps(sh, s);
    s = _mm_add_ss(s, sh);
    return _mm_cvtss_f32(s);
}

// Block scales sit at arbitrary byte offsets, so the half is copied out rather than read through a
// uint16_t pointer, and is then widened with F16C.
inline float rdHalf(const uint8_t* p) {
    uint16_t h;
    std::memcpy(&h, p, 2);
    return _cvtsh_ss(h);
}

// 32 signed 8-bit values (already centred) times 32 floats.
inline __m256 dot32i8(const int8_t* q, const float* x, __m256 acc, __m256 d) {
    // The 32 products are summed unscaled, so the block scale d costs one multiply per block
    // instead of one per group of 8.
    __m256 s = _mm256_setzero_ps();
    for (int k = 0; k < 4; ++k) {
        const __m128i b8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(q + 8 * k));
        const __m256 f = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(b8));
        s = _mm256_fmadd_ps(f, _mm256_loadu_ps(x + 8 * k), s);
    }
    return _mm256_fmadd_ps(s, d, acc);
}

// 32 signed 8-bit values held in a register times 32 floats.
inline __m256 dot32reg(__m256i q, const float* x, __m256 acc, __m256 d) {
    // The register is split into four 8-byte groups, for elements 0..7, 8..15, 16..23 and 24..31,
    // and each group is sign-extended to 8 floats.
    const __m128i lo = _mm256_castsi256_si128(q), hi = _mm256_extracti128_si256(q, 1);
    __m256 s = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(lo)), _mm256_loadu_ps(x));
    s = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(lo, 8))), _mm256_loadu_ps(x + 8), s);
    s = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(hi)), _mm256_loadu_ps(x + 16), s);
    s = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(hi, 8))), _mm256_loadu_ps(x + 24), s);
    return _mm256_fmadd_ps(s, d, acc);
}

// 4-bit block (16 bytes of nibbles: low nibbles are elements 0..15) minus `offset`.
inline __m256i nibbles4(const uint8_t* qs, int offset) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(qs));
    const __m128i m = _mm_set1_epi8(0x0f);
    // The 16-bit shift pulls bits from the neighbouring byte into each high nibble, and the 0x0f
    // mask removes them. The low nibbles go to the low 128 bits, so they become elements 0..15.
    const __m256i n = _mm256_set_m128i(_mm_and_si128(_mm_srli_epi16(b, 4), m), _mm_and_si128(b, m));
    // With offset 8 (q4_0), codes 0..15 become -8..7.
    return _mm256_sub_epi8(n, _mm256_set1_epi8(static_cast<char>(offset)));
}

inline void unpack4(const uint8_t* qs, int8_t* out, int offset) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), nibbles4(qs, offset));
}

// Unpack a 5-bit block: 16 bytes of nibbles plus 32 fifth bits, bit j of qh belonging to
// element j. Each byte j of a vector picks byte j/8 of qh and tests bit j%8.
inline __m256i bits5(const uint8_t* qh4, const uint8_t* qs, int offset) {
    uint32_t qh;
    std::memcpy(&qh, qh4, 4);
    const __m256i which = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, //
                                           2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
    const __m256i bit = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ull));
    // qh is broadcast to every 32-bit lane, so each 128-bit half holds all four qh bytes and the
    // shuffle indices 0..3 stay inside their own half.
    const __m256i bytes = _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(qh)), which);
    // Each byte of the pattern holds only bit j%8. A byte equals the pattern byte exactly when
    // that bit of qh is set, and then it becomes 0xff.
    const __m256i set = _mm256_cmpeq_epi8(_mm256_and_si256(bytes, bit), bit);
    const __m256i high = _mm256_and_si256(set, _mm256_set1_epi8(0x10));
    // The fifth bit adds 16 to the nibble, and subtracting offset 16 (q5_0) maps codes 0..31 to
    // -16..15.
    return _mm256_sub_epi8(_mm256_or_si256(nibbles4(qs, 0), high), _mm256_set1_epi8(static_cast<char>(offset)));
}

inline void unpack5(const uint8_t* qh4, const uint8_t* qs, int8_t* out, int offset) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), bits5(qh4, qs, offset));
}

// Two accumulators let consecutive FMAs run without waiting on each other. The 8-wide loop and the
// scalar loop take the tail when n is not a multiple of 16.
float dotF32(const float* a, const float* b, size_t n) {
    __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
        s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), s1);
    }
    for (; i + 8 <= n; i += 8) s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
    float s = hsum(_mm256_add_ps(s0, s1));
    for (; i < n; ++i) {
        float v;
        std::memcpy(&v, a + i, 4);
        s += v * b[i];
    }
    return s;
}

// Follows the same pattern as dotF32, with F16C widening 8 halves per load.
float dotF16(const uint16_t* a, const float* b, size_t n) {
    __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256 a0 = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)));
        const __m256 a1 = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i + 8)));
        s0 = _mm256_fmadd_ps(a0, _mm256_loadu_ps(b + i), s0);
        s1 = _mm256_fmadd_ps(a1, _mm256_loadu_ps(b + i + 8), s1);
    }
    for (; i + 8 <= n; i += 8) {
        const __m256 a0 = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)));
        s0 = _mm256_fmadd_ps(a0, _mm256_loadu_ps(b + i), s0);
    }
    float s = hsum(_mm256_add_ps(s0, s1));
    for (; i < n; ++i) s += rdHalf(reinterpret_cast<const uint8_t*>(a + i)) * b[i];
    return s;
}

// Per block: |w| times x with w's sign (maddubs takes unsigned times signed), pairs
// summed to 32 bits, then scaled by both block scales.
float dotQ8(GgmlType type, const void* row, const int8_t* xq, const float* xd, size_t n) {
    const uint8_t* s = static_cast<const uint8_t*>(row);
    // Block layouts are: 2-byte scale then 32 int8 (q8_0, 34 bytes); scale then 16 nibble bytes
    // (q4_0, 18); scale, 4 bytes of fifth bits, then 16 nibble bytes (q5_0, 22). Any other type
    // falls to the q5_0 branch.
    const size_t bb = static_cast<size_t>(blockBytes(static_cast<int32_t>(type)));
    const __m256i ones = _mm256_set1_epi16(1);
    __m256 acc = _mm256_setzero_ps();
    for (size_t b = 0; b < n / 32; ++b) {
        const uint8_t* blk = s + b * bb;
        __m256i w;
        if (type == GgmlType::Q8_0) w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk + 2));
        else if (type == GgmlType::Q4_0) w = nibbles4(blk + 2, 8);
        else w = bits5(blk + 2, blk + 6, 16);
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq + b * 32));
        // sign_epi8(x, w) gives x carrying w's sign, and zero where w is 0, so |w| times it equals
        // w times x. Each int16 holds a pair of products.
        const __m256i p16 = _mm256_maddubs_epi16(_mm256_sign_epi8(w, w), _mm256_sign_epi8(x, w));
        // madd with ones adds neighbouring int16 pairs, leaving 8 int32 lanes that each hold the
        // sum of 4 products. The block sum is then exact before conversion.
        const __m256 p = _mm256_cvtepi32_ps(_mm256_madd_epi16(p16, ones));
        // The integer sum is scaled by the weight block's half scale times the activation block's
        // scale xd[b].
        acc = _mm256_fmadd_ps(p, _mm256_set1_ps(rdHalf(blk) * xd[b]), acc);
    }
    return hsum(acc);
}

} // namespace

// Row by row, in order: rows that lie back to back form one stream the hardware
// prefetcher follows (interleaving four rows of one page measured 2x slower).
void dotF16Rows(const uint16_t* a, size_t stride, size_t rows, const float* b, size_t n, float* out) {
    for (size_t r = 0; r < rows; ++r) out[r] = dotF16(a + r * stride, b, n);
}

void floatToHalfRow(const float* src, uint16_t* dst, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        // Uses round to nearest even, the same rounding the scalar floatToHalf uses on the tail.
        const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(src + i), _MM_FROUND_TO_NEAREST_INT);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), h);
    }
    for (; i < n; ++i) dst[i] = floatToHalf(src[i]);
}

// Vectorises only F16 and the three integer-dot types. F32, q4_1, q5_1 and any other id go to the
// portable set.
void toFloat(GgmlType type, const void* src, float* dst, size_t n) {
    const uint8_t* s = static_cast<const uint8_t*>(src);
    switch (type) {
    case GgmlType::F16: {
        size_t i = 0;
        const uint16_t* h = static_cast<const uint16_t*>(src);
        for (; i + 8 <= n; i += 8)
            _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i))));
        for (; i < n; ++i) dst[i] = rdHalf(reinterpret_cast<const uint8_t*>(h + i));
        return;
    }
    case GgmlType::Q8_0:
    case GgmlType::Q4_0:
    case GgmlType::Q5_0: {
        const size_t bb = static_cast<size_t>(blockBytes(static_cast<int32_t>(type)));
        alignas(32) int8_t q[32];
        // n / 32 whole blocks are converted, so a trailing partial block would be left unwritten.
        // n must be a multiple of 32 here.
        for (size_t b = 0; b < n / 32; ++b) {
            const uint8_t* blk = s + b * bb;
            const __m256 d = _mm256_set1_ps(rdHalf(blk));
            const int8_t* qp = q;
            // q8_0 codes are already signed bytes and are read in place. q4_0 and q5_0 are
            // unpacked into q first, centred by their offsets.
            if (type == GgmlType::Q8_0) qp = reinterpret_cast<const int8_t*>(blk + 2);
            else if (type == GgmlType::Q4_0) unpack4(blk + 2, q, 8);
            else unpack5(blk + 2, blk + 6, q, 16);
            for (int k = 0; k < 4; ++k) {
                const __m128i b8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(qp + 8 * k));
                _mm256_storeu_ps(dst + b * 32 + 8 * k, _mm256_mul_ps(d, _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(b8))));
            }
        }
        return;
    }
    default:
        portable::toFloat(type, src, dst, n);
        return;
    }
}

// The quantized cases step through whole 32-element blocks like toFloat. q4_1, q5_1 and others use
// the portable dot.
float dot(GgmlType type, const void* row, const float* x, size_t n) {
    const uint8_t* s = static_cast<const uint8_t*>(row);
    switch (type) {
    case GgmlType::F32:
        return dotF32(static_cast<const float*>(row), x, n);
    case GgmlType::F16:
        return dotF16(static_cast<const uint16_t*>(row), x, n);
    case GgmlType::Q8_0: {
        __m256 acc = _mm256_setzero_ps();
        for (size_t b = 0; b < n / 32; ++b) {
            const uint8_t* blk = s + b * 34;
            acc = dot32i8(reinterpret_cast<const int8_t*>(blk + 2), x + b * 32, acc, _mm256_set1_ps(rdHalf(blk)));
        }
        return hsum(acc);
    }
    case GgmlType::Q4_0: {
        __m256 acc = _mm256_setzero_ps();
        for (size_t b = 0; b < n / 32; ++b) {
            const uint8_t* blk = s + b * 18;
            acc = dot32reg(nibbles4(blk + 2, 8), x + b * 32, acc, _mm256_set1_ps(rdHalf(blk)));
        }
        return hsum(acc);
    }
    case GgmlType::Q5_0: {
        __m256 acc = _mm256_setzero_ps();
        for (size_t b = 0; b < n / 32; ++b) {
            const uint8_t* blk = s + b * 22;
            acc = dot32reg(bits5(blk + 2, blk + 6, 16), x + b * 32, acc, _mm256_set1_ps(rdHalf(blk)));
        }
        return hsum(acc);
    }
    default:
        return portable::dot(type, row, x, n);
    }
}

void dotQ8Rows(GgmlType type, const void* rows, size_t rowBytes, size_t count, const int8_t* xq, const float* xd,
               size_t n, float* out) {
    // Each row is an independent dotQ8 over the same quantized activations.
    for (size_t r = 0; r < count; ++r)
        out[r] = dotQ8(type, static_cast<const uint8_t*>(rows) + r * rowBytes, xq, xd, n);
}

namespace {
// exp for x <= 88 (Cephes polynomial, about 2 ulp); very negative x gives 0.
inline __m256 exp256(__m256 x) {
    // Lanes below lo are remembered before clamping, so the final andnot forces them, -inf
    // included, to exactly 0.
    const __m256 lo = _mm256_set1_ps(-87.3365f);
    const __m256 tooSmall = _mm256_cmp_ps(x, lo, _CMP_LT_OQ);
    x = _mm256_max_ps(x, lo);
    x = _mm256_min_ps(x, _mm256_set1_ps(88.3762626647949f));
    // fx = floor(x*log2(e) + 0.5) is x / ln 2 rounded to the nearest integer n.
    __m256 fx = _mm256_fmadd_ps(x, _mm256_set1_ps(1.44269504088896341f), _mm256_set1_ps(0.5f));
    fx = _mm256_floor_ps(fx);
    // Subtracts n*ln 2 in two parts, a short constant exact in float plus a small correction, so
    // the reduced x keeps its precision.
    x = _mm256_fnmadd_ps(fx, _mm256_set1_ps(0.693359375f), x);
    x = _mm256_fnmadd_ps(fx, _mm256_set1_ps(-2.12194440e-4f), x);
    __m256 y = _mm256_set1_ps(1.9875691500E-4f);
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(1.3981999507E-3f));
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(8.3334519073E-3f));
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(4.1665795894E-2f));
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(1.6666665459E-1f));
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(5.0000001201E-1f));
    y = _mm256_fmadd_ps(y, _mm256_mul_ps(x, x), _mm256_add_ps(x, _mm256_set1_ps(1.0f)));
    // Builds 2^n by placing n + 127 into the float exponent field. The clamps keep n within the
    // normal exponent range.
    const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvttps_epi32(fx), _mm256_set1_epi32(127)), 23);
    y = _mm256_mul_ps(y, _mm256_castsi256_ps(e));
    return _mm256_andnot_ps(tooSmall, y);
}
} // namespace

float softmax(float* x, size_t n) {
    // Subtracting the row maximum makes every argument 0 or less, so exp cannot overflow and the
    // largest entry becomes 1.
    __m256 vmax = _mm256_set1_ps(-INFINITY);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) vmax = _mm256_max_ps(vmax, _mm256_loadu_ps(x + i));
    float mx = -INFINITY;
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, vmax);
    // When n < 8, the lanes are still -inf and leave the maximum unchanged.
    for (float v : lanes) mx = std::max(mx, v);
    for (size_t j = i; j < n; ++j) mx = std::max(mx, x[j]);
    const __m256 m = _mm256_set1_ps(mx);
    __m256 vsum = _mm256_setzero_ps();
    for (i = 0; i + 8 <= n; i += 8) {
        const __m256 e = exp256(_mm256_sub_ps(_mm256_loadu_ps(x + i), m));
        _mm256_storeu_ps(x + i, e);
        vsum = _mm256_add_ps(vsum, e);
    }
    // The vector part is summed in float and the tail is added in double.
    double sum = hsum(vsum);
    for (; i < n; ++i) {
        x[i] = std::exp(x[i] - mx);
        sum += x[i];
    }
    // A single reciprocal is computed once and multiplied into every entry instead of dividing
    // each one.
    const __m256 inv = _mm256_set1_ps(static_cast<float>(1.0 / sum));
    for (i = 0; i + 8 <= n; i += 8) _mm256_storeu_ps(x + i, _mm256_mul_ps(_mm256_loadu_ps(x + i), inv));
    const float invs = static_cast<float>(1.0 / sum);
    for (; i < n; ++i) x[i] *= invs;
    return static_cast<float>(sum);
}

} // namespace ambrel::kernels::avx2

// The portable kernel set: plain C++ for any CPU, and the reference every vector set is
// tested against.
#include "Half.h"
#include "Kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ambrel::kernels {

void quantizeRowQ8(const float* x, size_t n, int8_t* q, float* d) {
    for (size_t i = 0; i < n / 32; ++i) {
        const float* xb = x + i * 32;
        float amax = 0.f;
        for (int j = 0; j < 32; ++j) amax = std::max(amax, std::fabs(xb[j]));
        const float dd = amax / 127.f;
        // An all-zero block gets scale 0 and inverse 0, so every q in it is 0 instead of the
        // result of a division by zero.
        const float id = dd > 0.f ? 1.f / dd : 0.f;
        d[i] = dd;
        for (int j = 0; j < 32; ++j)
            q[i * 32 + static_cast<size_t>(j)] = static_cast<int8_t>(std::nearbyint(xb[j] * id));
    }
}

namespace portable {

namespace {
// Little-endian values are assembled byte by byte, so the reads work at any alignment and on any
// host byte order.
inline uint16_t rdU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t rdU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// Dequantize one 32-element block.
void blockToFloat(GgmlType type, const uint8_t* b, float* out) {
    // Every handled type starts its block with a half-precision scale d at byte 0; for types
    // without a case, out is left untouched.
    switch (type) {
    case GgmlType::Q8_0: {
        const float d = halfToFloat(rdU16(b));
        const int8_t* qs = reinterpret_cast<const int8_t*>(b + 2);
        // Q8_0 is a 2-byte scale followed by 32 signed bytes, and each value is d*q.
        for (int j = 0; j < 32; ++j) out[j] = d * static_cast<float>(qs[j]);
        break;
    }
    case GgmlType::Q4_0: {
        const float d = halfToFloat(rdU16(b));
        const uint8_t* qs = b + 2;
        // In Q4_0, byte j holds element j in its low nibble and element j+16 in its high nibble,
        // each shifted by -8 into -8..7; the byte 0x3A gives (10-8)*d at j and (3-8)*d at j+16.
        for (int j = 0; j < 16; ++j) {
            out[j] = d * static_cast<float>((qs[j] & 0x0f) - 8);
            out[j + 16] = d * static_cast<float>((qs[j] >> 4) - 8);
        }
        break;
    }
    case GgmlType::Q4_1: {
        const float d = halfToFloat(rdU16(b));
        // Q4_1 adds a half minimum m after the scale, and its nibbles are unsigned 0..15, so each
        // value is d*q + m.
        const float m = halfToFloat(rdU16(b + 2));
        const uint8_t* qs = b + 4;
        for (int j = 0; j < 16; ++j) {
            out[j] = d * static_cast<float>(qs[j] & 0x0f) + m;
            out[j + 16] = d * static_cast<float>(qs[j] >> 4) + m;
        }
        break;
    }
    case GgmlType::Q5_0: {
        const float d = halfToFloat(rdU16(b));
        // Q5_0 has a 32-bit word after the scale holding each element's fifth bit, bit j for
        // element j and bit j+16 for element j+16; joined with the nibble this gives 0..31, which
        // is centred by subtracting 16.
        const uint32_t qh = rdU32(b + 2);
        const uint8_t* qs = b + 6;
        for (int j = 0; j < 16; ++j) {
            const int lo = (qs[j] & 0x0f) | static_cast<int>(((qh >> j) & 1u) << 4);
            const int hi = (qs[j] >> 4) | static_cast<int>(((qh >> (j + 16)) & 1u) << 4);
            out[j] = d * static_cast<float>(lo - 16);
            out[j + 16] = d * static_cast<float>(hi - 16);
        }
        break;
    }
    case GgmlType::Q5_1: {
        const float d = halfToFloat(rdU16(b));
        const float m = halfToFloat(rdU16(b + 2));
        // Q5_1 uses Q5_0's bit layout with a minimum m in place of the -16 offset, so its high-bit
        // word starts at byte 4 and its nibbles at byte 8.
        const uint32_t qh = rdU32(b + 4);
        const uint8_t* qs = b + 8;
        for (int j = 0; j < 16; ++j) {
            const int lo = (qs[j] & 0x0f) | static_cast<int>(((qh >> j) & 1u) << 4);
            const int hi = (qs[j] >> 4) | static_cast<int>(((qh >> (j + 16)) & 1u) << 4);
            out[j] = d * static_cast<float>(lo) + m;
            out[j + 16] = d * static_cast<float>(hi) + m;
        }
        break;
    }
    default:
        break;
    }
}

// Weight rows sit at any byte offset of the model file: every load of them goes
// through memcpy (a plain load on x86), never through a misaligned typed pointer.
float dotF32(const float* a, const float* b, size_t n) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(a);
    float s = 0.f;
    for (size_t i = 0; i < n; ++i) {
        float v;
        std::memcpy(&v, p + 4 * i, 4);
        s += v * b[i];
    }
    return s;
}

// Each 2-byte half is read through rdU16, for the same alignment reason as in dotF32.
float dotF16(const uint16_t* a, const float* b, size_t n) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(a);
    float s = 0.f;
    for (size_t i = 0; i < n; ++i) s += halfToFloat(rdU16(p + 2 * i)) * b[i];
    return s;
}

// Integer dot product of a stored quantized row with an x quantized by quantizeRowQ8. In each
// block the integer products are summed exactly in int32 and then scaled once by the block's half
// scale times xd[i]. Q8_0 and Q4_0 have cases, and every other type is read with the Q5_0 layout;
// only whole 32-element blocks count.
float dotQ8(GgmlType type, const void* row, const int8_t* xq, const float* xd, size_t n) {
    const uint8_t* s = static_cast<const uint8_t*>(row);
    // blockBytes gives the byte stride from one block of the row to the next.
    const size_t bb = static_cast<size_t>(blockBytes(static_cast<int32_t>(type)));
    float sum = 0.f;
    for (size_t i = 0; i < n / 32; ++i) {
        const uint8_t* b = s + i * bb;
        const int8_t* x = xq + i * 32;
        int32_t acc = 0;
        switch (type) {
        case GgmlType::Q8_0: {
            const int8_t* qs = reinterpret_cast<const int8_t*>(b + 2);
            for (int j = 0; j < 32; ++j) acc += qs[j] * x[j];
            break;
        }
        case GgmlType::Q4_0:
            // Elements j and j+16 come from the low and high nibble of the same byte, in the same
            // order as blockToFloat, so they pair with x[j] and x[j+16].
            for (int j = 0; j < 16; ++j) acc += ((b[2 + j] & 0x0f) - 8) * x[j] + ((b[2 + j] >> 4) - 8) * x[j + 16];
            break;
        default: { // Q5_0
            const uint32_t qh = rdU32(b + 2);
            for (int j = 0; j < 16; ++j) {
                const int lo = (b[6 + j] & 0x0f) | static_cast<int>(((qh >> j) & 1u) << 4);
                const int hi = (b[6 + j] >> 4) | static_cast<int>(((qh >> (j + 16)) & 1u) << 4);
                acc += (lo - 16) * x[j] + (hi - 16) * x[j + 16];
            }
            break;
        }
        }
        // For example, acc 1000 with row scale 0.01 and xd 0.02 adds 0.2 to the sum.
        sum += halfToFloat(rdU16(b)) * xd[i] * static_cast<float>(acc);
    }
    return sum;
}

} // namespace

// F32 and F16 are converted element by element. Any other type is decoded in 32-element blocks
// through blockToFloat, so only n/32 whole blocks of dst are written.
void toFloat(GgmlType type, const void* src, float* dst, size_t n) {
    const uint8_t* s = static_cast<const uint8_t*>(src);
    switch (type) {
    case GgmlType::F32:
        // memcpy accepts an unaligned source, and weight rows may sit at any byte offset.
        std::memcpy(dst, s, n * 4);
        return;
    case GgmlType::F16:
        for (size_t i = 0; i < n; ++i) dst[i] = halfToFloat(rdU16(s + 2 * i));
        return;
    default: {
        const size_t bb = static_cast<size_t>(blockBytes(static_cast<int32_t>(type)));
        for (size_t i = 0; i < n / 32; ++i) blockToFloat(type, s + i * bb, dst + i * 32);
        return;
    }
    }
}

void dotF16Rows(const uint16_t* a, size_t stride, size_t rows, const float* b, size_t n, float* out) {
    // Here stride counts uint16 elements, not bytes, because it advances a uint16_t pointer.
    for (size_t r = 0; r < rows; ++r) out[r] = dotF16(a + r * stride, b, n);
}

// Unlike in dotF16Rows, rowBytes is a byte stride; every row reuses the same quantized x and
// scales.
void dotQ8Rows(GgmlType type, const void* rows, size_t rowBytes, size_t count, const int8_t* xq, const float* xd,
               size_t n, float* out) {
    for (size_t r = 0; r < count; ++r)
        out[r] = dotQ8(type, static_cast<const uint8_t*>(rows) + r * rowBytes, xq, xd, n);
}

// For quantized types x stays in float: each block is expanded into a 32-float buffer and dotted
// with its slice of x, and each block's partial sum is added to the total separately.
float dot(GgmlType type, const void* row, const float* x, size_t n) {
    switch (type) {
    case GgmlType::F32:
        return dotF32(static_cast<const float*>(row), x, n);
    case GgmlType::F16:
        return dotF16(static_cast<const uint16_t*>(row), x, n);
    default: {
        const uint8_t* s = static_cast<const uint8_t*>(row);
        const size_t bb = static_cast<size_t>(blockBytes(static_cast<int32_t>(type)));
        float tmp[32];
        float sum = 0.f;
        for (size_t i = 0; i < n / 32; ++i) {
            blockToFloat(type, s + i * bb, tmp);
            float part = 0.f;
            for (int j = 0; j < 32; ++j) part += tmp[j] * x[i * 32 + j];
            sum += part;
        }
        return sum;
    }
    }
}

void floatToHalfRow(const float* src, uint16_t* dst, size_t n) {
    for (size_t i = 0; i < n; ++i) dst[i] = floatToHalf(src[i]);
}

// Subtracting the maximum first keeps every exp at or below 1, so large logits cannot overflow.
// The sum is kept in double and returned, so a caller can form the log-sum-exp as log(sum) + max;
// for {1, 2, 3} the max is 3, the exps are 0.135, 0.368 and 1, and the sum is 1.503.
float softmax(float* x, size_t n) {
    float mx = -INFINITY;
    for (size_t i = 0; i < n; ++i) mx = std::max(mx, x[i]);
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
        x[i] = std::exp(x[i] - mx);
        sum += x[i];
    }
    const float inv = static_cast<float>(1.0 / sum);
    for (size_t i = 0; i < n; ++i) x[i] *= inv;
    return static_cast<float>(sum);
}

} // namespace portable

} // namespace ambrel::kernels

// IEEE binary16 <-> binary32, portable (bit exact, round-to-nearest-even).
#pragma once

#include <cstdint>
#include <cstring>

namespace ambrel::kernels {

// Every half is exact as a float, so widening only moves the exponent bias from 15 to 127 and
// shifts the 10 mantissa bits up by 13, with no rounding.
inline float halfToFloat(uint16_t h) {
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    uint32_t exp = (h >> 10) & 0x1fu;
    uint32_t mant = h & 0x3ffu;
    uint32_t bits;
    if (exp == 0) {
        if (mant == 0) {
            bits = sign;
        } else { // subnormal: normalise
            // Shifts the mantissa until the implicit bit 0x400 appears, and e counts the shifts
            // after the first. For h = 0x0001 the loop runs 10 times, e = 9, and the exponent
            // field is 103, giving 2^-24.
            int e = -1;
            do {
                ++e;
                mant <<= 1;
            } while ((mant & 0x400u) == 0);
            mant &= 0x3ffu;
            bits = sign | (static_cast<uint32_t>(127 - 15 - e) << 23) | (mant << 13);
        }
    } else if (exp == 0x1f) {
        bits = sign | 0x7f800000u | (mant << 13);
    } else {
        bits = sign | ((exp + (127 - 15)) << 23) | (mant << 13);
    }
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

inline uint16_t floatToHalf(float f) {
    uint32_t x;
    std::memcpy(&x, &f, 4);
    const uint32_t sign = (x >> 16) & 0x8000u;
    const uint32_t absx = x & 0x7fffffffu;
    if (absx >= 0x7f800000u) { // inf or nan
        return static_cast<uint16_t>(sign | 0x7c00u | (absx > 0x7f800000u ? 0x200u : 0u));
    }
    // 65520 lies halfway between the largest half, 65504, and 65536, so it and anything above
    // round to infinity.
    if (absx >= 0x477ff000u) { // rounds to >= 65520 -> inf
        return static_cast<uint16_t>(sign | 0x7c00u);
    }
    if (absx < 0x38800000u) { // below the smallest normal half: subnormal or zero
        if (absx < 0x33000000u) return static_cast<uint16_t>(sign);
        // The result counts units of 2^-24, so m >> (126 - e) rescales the 24-bit mantissa and the
        // dropped bits round to nearest even.
        const uint32_t e = absx >> 23;
        const uint32_t m = (absx & 0x7fffffu) | 0x800000u;
        const uint32_t shift = 126 - e; // 14..24
        uint32_t r = m >> (shift);
        const uint32_t rem = m & ((1u << shift) - 1);
        const uint32_t half = 1u << (shift - 1);
        if (rem > half || (rem == half && (r & 1u))) ++r;
        return static_cast<uint16_t>(sign | r);
    }
    uint32_t r = absx - 0x38000000u; // rebias exponent (127-15)<<23
    const uint32_t rem = r & 0x1fffu;
    r >>= 13;
    // 0x1000 is half of the 13 dropped bits. A carry out of the mantissa moves into the exponent
    // field, which is still the right result.
    if (rem > 0x1000u || (rem == 0x1000u && (r & 1u))) ++r;
    return static_cast<uint16_t>(sign | r);
}

} // namespace ambrel::kernels

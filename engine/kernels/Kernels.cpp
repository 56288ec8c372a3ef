#include "Kernels.h"

#include "Half.h"

#include <atomic>
#if defined(__x86_64__)
#include <cpuid.h>
#endif
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ambrel::kernels {

bool isSupportedType(int32_t type) {
    switch (static_cast<GgmlType>(type)) {
    case GgmlType::F32:
    case GgmlType::F16:
    case GgmlType::Q4_0:
    case GgmlType::Q4_1:
    case GgmlType::Q5_0:
    case GgmlType::Q5_1:
    case GgmlType::Q8_0:
        return true;
    }
    return false;
}

int blockSize(int32_t type) {
    switch (static_cast<GgmlType>(type)) {
    case GgmlType::F32:
    case GgmlType::F16:
        return 1;
    case GgmlType::Q4_0:
    case GgmlType::Q4_1:
    case GgmlType::Q5_0:
    case GgmlType::Q5_1:
    case GgmlType::Q8_0:
        return 32;
    }
    return 0;
}

int blockBytes(int32_t type) {
    switch (static_cast<GgmlType>(type)) {
    case GgmlType::F32: return 4;
    case GgmlType::F16: return 2;
    case GgmlType::Q4_0: return 18;
    case GgmlType::Q4_1: return 20;
    case GgmlType::Q5_0: return 22;
    case GgmlType::Q5_1: return 24;
    case GgmlType::Q8_0: return 34;
    }
    return 0;
}

const char* typeName(int32_t type) {
    switch (type) {
    case 0: return "f32";
    case 1: return "f16";
    case 2: return "q4_0";
    case 3: return "q4_1";
    case 6: return "q5_0";
    case 7: return "q5_1";
    case 8: return "q8_0";
    case 10: return "q2_K";
    case 11: return "q3_K";
    case 12: return "q4_K";
    case 13: return "q5_K";
    case 14: return "q6_K";
    case 30: return "bf16";
    default: return "unknown";
    }
}

void quantizeRowQ8(const float* x, size_t n, int8_t* q, float* d) {
    for (size_t i = 0; i < n / 32; ++i) {
        const float* xb = x + i * 32;
        float amax = 0.f;
        for (int j = 0; j < 32; ++j) amax = std::max(amax, std::fabs(xb[j]));
        const float dd = amax / 127.f;
        const float id = dd > 0.f ? 1.f / dd : 0.f;
        d[i] = dd;
        for (int j = 0; j < 32; ++j) q[i * 32 + static_cast<size_t>(j)] = static_cast<int8_t>(std::nearbyint(xb[j] * id));
    }
}

bool hasIntegerDot(GgmlType type) {
    return type == GgmlType::Q8_0 || type == GgmlType::Q5_0 || type == GgmlType::Q4_0;
}

namespace portable {

namespace {
inline uint16_t rdU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t rdU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Dequantize one 32-element block.
void blockToFloat(GgmlType type, const uint8_t* b, float* out) {
    switch (type) {
    case GgmlType::Q8_0: {
        const float d = halfToFloat(rdU16(b));
        const int8_t* qs = reinterpret_cast<const int8_t*>(b + 2);
        for (int j = 0; j < 32; ++j) out[j] = d * static_cast<float>(qs[j]);
        break;
    }
    case GgmlType::Q4_0: {
        const float d = halfToFloat(rdU16(b));
        const uint8_t* qs = b + 2;
        for (int j = 0; j < 16; ++j) {
            out[j] = d * static_cast<float>((qs[j] & 0x0f) - 8);
            out[j + 16] = d * static_cast<float>((qs[j] >> 4) - 8);
        }
        break;
    }
    case GgmlType::Q4_1: {
        const float d = halfToFloat(rdU16(b));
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
} // namespace

void toFloat(GgmlType type, const void* src, float* dst, size_t n) {
    const uint8_t* s = static_cast<const uint8_t*>(src);
    switch (type) {
    case GgmlType::F32:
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

float dotF16(const uint16_t* a, const float* b, size_t n) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(a);
    float s = 0.f;
    for (size_t i = 0; i < n; ++i) s += halfToFloat(rdU16(p + 2 * i)) * b[i];
    return s;
}

void dotF16Rows(const uint16_t* a, size_t stride, size_t rows, const float* b, size_t n, float* out) {
    for (size_t r = 0; r < rows; ++r) out[r] = dotF16(a + r * stride, b, n);
}

float dotQ8(GgmlType type, const void* row, const int8_t* xq, const float* xd, size_t n) {
    const uint8_t* s = static_cast<const uint8_t*>(row);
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
            for (int j = 0; j < 16; ++j)
                acc += ((b[2 + j] & 0x0f) - 8) * x[j] + ((b[2 + j] >> 4) - 8) * x[j + 16];
            break;
        default: {  // Q5_0
            const uint32_t qh = rdU32(b + 2);
            for (int j = 0; j < 16; ++j) {
                const int lo = (b[6 + j] & 0x0f) | static_cast<int>(((qh >> j) & 1u) << 4);
                const int hi = (b[6 + j] >> 4) | static_cast<int>(((qh >> (j + 16)) & 1u) << 4);
                acc += (lo - 16) * x[j] + (hi - 16) * x[j + 16];
            }
            break;
        }
        }
        sum += halfToFloat(rdU16(b)) * xd[i] * static_cast<float>(acc);
    }
    return sum;
}

void dotQ8Rows(GgmlType type, const void* rows, size_t rowBytes, size_t count, const int8_t* xq, const float* xd, size_t n,
               float* out) {
    for (size_t r = 0; r < count; ++r) out[r] = portable::dotQ8(type, static_cast<const uint8_t*>(rows) + r * rowBytes, xq, xd, n);
}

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

void axpyF16(float a, const uint16_t* v, float* y, size_t n) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(v);
    for (size_t i = 0; i < n; ++i) y[i] += a * halfToFloat(rdU16(p + 2 * i));
}

void floatToHalfRow(const float* src, uint16_t* dst, size_t n) {
    for (size_t i = 0; i < n; ++i) dst[i] = floatToHalf(src[i]);
}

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

namespace {
struct Dispatch {
    void (*toFloat)(GgmlType, const void*, float*, size_t);
    float (*dot)(GgmlType, const void*, const float*, size_t);
    float (*dotQ8)(GgmlType, const void*, const int8_t*, const float*, size_t);
    void (*dotQ8Rows)(GgmlType, const void*, size_t, size_t, const int8_t*, const float*, size_t, float*);
    float (*dotF32)(const float*, const float*, size_t);
    float (*dotF16)(const uint16_t*, const float*, size_t);
    void (*dotF16Rows)(const uint16_t*, size_t, size_t, const float*, size_t, float*);
    void (*axpyF16)(float, const uint16_t*, float*, size_t);
    void (*floatToHalfRow)(const float*, uint16_t*, size_t);
    float (*softmax)(float*, size_t);
    const char* name;
};

#define AMBREL_KERNEL_SET(ns)                                                                                       \
    Dispatch {                                                                                                      \
        ns::toFloat, ns::dot, ns::dotQ8, ns::dotQ8Rows, ns::dotF32, ns::dotF16, ns::dotF16Rows, ns::axpyF16,        \
            ns::floatToHalfRow, ns::softmax, #ns                                                                    \
    }
const Dispatch kPortable = AMBREL_KERNEL_SET(portable);
#if defined(__x86_64__)
const Dispatch kAvx2 = AMBREL_KERNEL_SET(avx2);
const Dispatch kAvx512 = AMBREL_KERNEL_SET(avx512);
#endif
#undef AMBREL_KERNEL_SET

#if defined(__x86_64__)
// AVX2, FMA and F16C present, and the OS saves the YMM registers.
bool hasAvx2Fma16c() {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool fma = c & (1u << 12), osxsave = c & (1u << 27), avx = c & (1u << 28), f16c = c & (1u << 29);
    if (!(fma && osxsave && avx && f16c)) return false;
    unsigned lo, hi;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    if ((lo & 6u) != 6u) return false;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return b & (1u << 5);
}

// AVX-512 F, BW, VL and VNNI on top of the AVX2 set, and the OS saves the opmask and
// ZMM registers (XCR0 bits 1, 2, 5, 6, 7).
bool hasAvx512Vnni() {
    if (!hasAvx2Fma16c()) return false;
    unsigned a, b, c, d;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    const bool f = b & (1u << 16), bw = b & (1u << 30), vl = b & (1u << 31), vnni = c & (1u << 11);
    if (!(f && bw && vl && vnni)) return false;
    unsigned lo, hi;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (lo & 0xe6u) == 0xe6u;
}
#endif

// From the portable set to the best one this CPU runs.
const std::vector<const Dispatch*>& available() {
    static const std::vector<const Dispatch*> sets = [] {
        std::vector<const Dispatch*> v{&kPortable};
#if defined(__x86_64__)
        if (hasAvx2Fma16c()) v.push_back(&kAvx2);
        if (hasAvx512Vnni()) v.push_back(&kAvx512);
#endif
        return v;
    }();
    return sets;
}

const Dispatch* find(std::string_view name) {
    for (const Dispatch* d : available())
        if (name == d->name) return d;
    return nullptr;
}

// The best set, or the one AMBREL_KERNELS names; a name this CPU cannot run keeps the best.
const Dispatch* initial() {
    const Dispatch* best = available().back();
    const char* want = std::getenv("AMBREL_KERNELS");
    if (!want || !*want) return best;
    if (const Dispatch* d = find(want)) return d;
    std::string names;
    for (const Dispatch* d : available()) names += std::string(names.empty() ? "" : ", ") + d->name;
    std::fprintf(stderr, "ambrel: AMBREL_KERNELS=%s is not available on this CPU (available: %s); using %s\n", want,
                 names.c_str(), best->name);
    return best;
}

std::atomic<const Dispatch*>& active() {
    static std::atomic<const Dispatch*> d{initial()};
    return d;
}

inline const Dispatch& use() { return *active().load(std::memory_order_relaxed); }
} // namespace

std::vector<std::string> availableKernelSets() {
    std::vector<std::string> names;
    for (const Dispatch* d : available()) names.emplace_back(d->name);
    return names;
}

const char* activeKernelSet() { return active().load()->name; }

bool useKernelSet(std::string_view name) {
    const Dispatch* d = find(name);
    if (!d) return false;
    active().store(d);
    return true;
}

void toFloat(GgmlType type, const void* src, float* dst, size_t n) { use().toFloat(type, src, dst, n); }
float dot(GgmlType type, const void* row, const float* x, size_t n) { return use().dot(type, row, x, n); }
float dotQ8(GgmlType type, const void* row, const int8_t* xq, const float* xd, size_t n) { return use().dotQ8(type, row, xq, xd, n); }
void dotQ8Rows(GgmlType type, const void* rows, size_t rowBytes, size_t count, const int8_t* xq, const float* xd, size_t n,
               float* out) {
    use().dotQ8Rows(type, rows, rowBytes, count, xq, xd, n, out);
}
float dotF32(const float* a, const float* b, size_t n) { return use().dotF32(a, b, n); }
float dotF16(const uint16_t* a, const float* b, size_t n) { return use().dotF16(a, b, n); }
void dotF16Rows(const uint16_t* a, size_t stride, size_t rows, const float* b, size_t n, float* out) {
    use().dotF16Rows(a, stride, rows, b, n, out);
}
void axpyF16(float a, const uint16_t* v, float* y, size_t n) { use().axpyF16(a, v, y, n); }
void floatToHalfRow(const float* src, uint16_t* dst, size_t n) { use().floatToHalfRow(src, dst, n); }
float softmax(float* x, size_t n) { return use().softmax(x, n); }

} // namespace ambrel::kernels

// Which kernel set runs: the sets this CPU can run, the active one, and the entry points
// of Kernels.h calling into it.
#include "Kernels.h"

#include <atomic>
#if defined(__x86_64__)
#include <cpuid.h>
#endif
#include <cstdio>
#include <cstdlib>

namespace ambrel::kernels {

namespace {
struct Dispatch {
    void (*toFloat)(GgmlType, const void*, float*, size_t);
    float (*dot)(GgmlType, const void*, const float*, size_t);
    void (*dotF16Rows)(const uint16_t*, size_t, size_t, const float*, size_t, float*);
    void (*dotQ8Rows)(GgmlType, const void*, size_t, size_t, const int8_t*, const float*, size_t, float*);
    void (*floatToHalfRow)(const float*, uint16_t*, size_t);
    float (*softmax)(float*, size_t);
    const char* name;
};

#define AMBREL_KERNEL_SET(ns)                                                                                          \
    Dispatch { ns::toFloat, ns::dot, ns::dotF16Rows, ns::dotQ8Rows, ns::floatToHalfRow, ns::softmax, #ns }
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
void dotF16Rows(const uint16_t* a, size_t stride, size_t rows, const float* b, size_t n, float* out) {
    use().dotF16Rows(a, stride, rows, b, n, out);
}
void dotQ8Rows(GgmlType type, const void* rows, size_t rowBytes, size_t count, const int8_t* xq, const float* xd,
               size_t n, float* out) {
    use().dotQ8Rows(type, rows, rowBytes, count, xq, xd, n, out);
}
void floatToHalfRow(const float* src, uint16_t* dst, size_t n) { use().floatToHalfRow(src, dst, n); }
float softmax(float* x, size_t n) { return use().softmax(x, n); }

} // namespace ambrel::kernels

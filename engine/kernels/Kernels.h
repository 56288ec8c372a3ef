// Ambrel vector kernels: row conversion and dot products over weights kept in
// their stored ggml type (f32, f16, q8_0, q5_0, q5_1, q4_0, q4_1).
//
// Every function has a portable implementation; on x86-64 CPUs an optimised set is
// picked at first use: "avx512" (AVX-512 F/BW/VL/VNNI), else "avx2" (AVX2+FMA+F16C).
// The environment variable AMBREL_KERNELS (portable|avx2|avx512) chooses another
// available set, to compare them or to diagnose a suspected kernel fault.
#pragma once

#include "GgmlType.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ambrel::kernels {

// Row of n elements in `type` -> float. n must be a multiple of blockSize(type).
void toFloat(GgmlType type, const void* src, float* dst, size_t n);
// Dot product of a stored row with a float vector.
float dot(GgmlType type, const void* row, const float* x, size_t n);
// out[r] = dot of the f16 row a + r * stride with b, for r < rows: rows read back to back,
// b kept in registers.
void dotF16Rows(const uint16_t* a, size_t stride, size_t rows, const float* b, size_t n, float* out);
// Activations for the integer dot products: each block of 32 values becomes 32 int8
// and one scale (max |x| / 127), as ggml quantizes activations for quantized weights.
// n must be a multiple of 32. One implementation, so every kernel set sees the same values.
void quantizeRowQ8(const float* x, size_t n, int8_t* q, float* d);
// out[r] = the dot product of the stored row rows + r * rowBytes (a type with an integer
// dot product) with a row from quantizeRowQ8, for r < count: exact integer sums per block,
// and the activations' share of the work done once for all rows.
void dotQ8Rows(GgmlType type, const void* rows, size_t rowBytes, size_t count, const int8_t* xq, const float* xd,
               size_t n, float* out);
void floatToHalfRow(const float* src, uint16_t* dst, size_t n);
// In-place softmax of a row (-inf entries become 0); returns sum(exp(x - max)).
float softmax(float* x, size_t n);

// The kernel sets this CPU can run, from the portable one to the best.
std::vector<std::string> availableKernelSets();
// The active set: the best available one, unless AMBREL_KERNELS named another.
const char* activeKernelSet();
// Makes the named set active (tests compare the sets); false, changing nothing, when
// this CPU cannot run it or no set has that name.
bool useKernelSet(std::string_view name);

namespace portable {
#include "KernelSet.inc"
} // namespace portable

#if defined(__x86_64__)
namespace avx2 {
#include "KernelSet.inc"
} // namespace avx2

namespace avx512 {
#include "KernelSet.inc"
} // namespace avx512
#endif

} // namespace ambrel::kernels

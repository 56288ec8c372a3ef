// The ggml tensor types of the model file and what the engine knows of each.
#pragma once

#include <cstdint>

namespace ambrel::kernels {

// ggml type ids as stored in the model file.
enum class GgmlType : int32_t {
    F32 = 0,
    F16 = 1,
    Q4_0 = 2,
    Q4_1 = 3,
    Q5_0 = 6,
    Q5_1 = 7,
    Q8_0 = 8,
};

struct TypeFacts {
    const char* name;
    int blockSize;   // elements per block: 1 for f32/f16, 32 for the quantized types, 0 if unsupported
    int blockBytes;  // bytes per block, 0 if unsupported
    bool integerDot; // rows multiply int8 activations (dotQ8Rows): q8_0, q5_0, q4_0
};

// Facts of any type id; ids the engine cannot compute with have block size 0 (and a name
// for error messages when ggml has one, else "unknown").
const TypeFacts& typeFacts(int32_t type);

inline int blockSize(int32_t type) { return typeFacts(type).blockSize; }
inline int blockBytes(int32_t type) { return typeFacts(type).blockBytes; }
inline const char* typeName(int32_t type) { return typeFacts(type).name; }
inline bool hasIntegerDot(GgmlType type) { return typeFacts(static_cast<int32_t>(type)).integerDot; }

} // namespace ambrel::kernels

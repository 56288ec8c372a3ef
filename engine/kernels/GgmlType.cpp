#include "GgmlType.h"

namespace ambrel::kernels {

namespace {
struct Entry {
    int32_t id;
    TypeFacts facts;
};

constexpr Entry kTypes[] = {
    {0, {"f32", 1, 4, false}},
    {1, {"f16", 1, 2, false}},
    {2, {"q4_0", 32, 18, true}},
    {3, {"q4_1", 32, 20, false}},
    {6, {"q5_0", 32, 22, true}},
    {7, {"q5_1", 32, 24, false}},
    {8, {"q8_0", 32, 34, true}},
    // Named only, so a model file in one of them is refused by name.
    {10, {"q2_K", 0, 0, false}},
    {11, {"q3_K", 0, 0, false}},
    {12, {"q4_K", 0, 0, false}},
    {13, {"q5_K", 0, 0, false}},
    {14, {"q6_K", 0, 0, false}},
    {30, {"bf16", 0, 0, false}},
};
constexpr TypeFacts kUnknown{"unknown", 0, 0, false};
} // namespace

const TypeFacts& typeFacts(int32_t type) {
    for (const Entry& e : kTypes)
        if (e.id == type) return e.facts;
    return kUnknown;
}

} // namespace ambrel::kernels

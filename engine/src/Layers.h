// Ambrel: the pieces the encoder and decoder layers are made of (model.py's LayerNorm,
// Linear, GELU and one head of MultiHeadAttention), over rows of activations.
#pragma once

#include "src/ModelFile.h"
#include "src/ModelWeights.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace ambrel {

class StepThreads;

void layerNorm(const float* x, int rows, int n, const LN& ln, float* y);
// GELU, tanh form, through an fp16 table as ggml's CPU path evaluates it.
void geluInPlace(float* x, size_t n);
// Each of `rows` rows of n values += bias (nothing without a bias).
void addBias(float* y, int rows, int n, const float* bias);
// h += y + bias, row by row: a residual connection after a biased product.
void addResidual(float* h, const float* y, int rows, int n, const float* bias);

// c = alpha * a . b^T (a [m][k], b [n][k]), one sgemm call. The engine keeps OpenBLAS to
// one thread (Engine::create) and shares the rows out over the step threads instead.
void productNT(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c, int ldc,
               float alpha = 1.f);
// Rows per chunk of a row-parallel phase: two chunks per thread, so a descheduled
// thread delays a phase by half its share, and at least 64 rows, so that packing the
// weights once per chunk stays cheap next to the chunk's product (short clips).
int rowChunk(const StepThreads& pool, int rows);

// Rows of activations quantized for the integer dot products of quantized weights
// (kernels::quantizeRowQ8): row r is q + r * n with scales d + r * n / 32.
struct Int8Rows {
    std::vector<int8_t> q;
    std::vector<float> d;
};
Int8Rows quantizeRows(const float* x, int rows, int n);

// out[o - o0] = row o of w . x for o in [o0, o1): the stored rows read in order through
// the kernel for their type; xq/xd are x quantized when the type has an integer dot product.
void storedRowProducts(const TensorView& w, int o0, int o1, const float* x, const int8_t* xq, const float* xd,
                       float* out);

// One of the decoder's matrix products: y[r] = w . x[r] (+ bias).
struct Product {
    const TensorView* w;
    const float* bias;
    float* y;
    bool gelu = false; // applied to each chunk of outputs while it is in cache
};
// The decoder's products of one input: a prompt batch of 8 or more rows multiplies
// f32 copies with sgemm, rows in chunks over the step threads. Fewer rows read the
// stored weight rows directly, in chunks of output rows over the step threads; the
// products of one input (queries, keys and values) share one parallel region.
void linearRows(StepThreads& pool, std::initializer_list<Product> products, const float* x, int rows,
                std::vector<float>& scratch);

// Where one attention head finds its memory: nKeys key rows of the head's d values in f16,
// keyStride apart, and its values transposed, d rows of nKeys values, valueStride apart.
struct HeadMemory {
    const uint16_t* keys;
    size_t keyStride;
    const uint16_t* values;
    size_t valueStride;
    int nKeys;
};
// One query in one head: out = softmax(scale * keys . q) . values; scores holds nKeys floats.
void attendHead(const float* q, int d, float scale, const HeadMemory& memory, float* scores, float* out);

} // namespace ambrel

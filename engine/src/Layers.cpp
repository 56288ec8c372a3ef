/*
 * Numeric building blocks shared by the encoder and decoder: layer norm, table-driven GELU, bias
 * and residual adds, and row-major products through BLAS. `rowChunk` sizes the blocks that
 * `StepThreads` shares out. `linearRows` picks a strategy by row count: eight or more rows convert
 * each weight to f32 and use one BLAS product per row block. Fewer rows read the weights in their
 * stored format, in 128-row slices spread over the threads, with activations quantized to int8
 * when any weight type has an integer dot product. `attendHead` runs one attention head against
 * f16 keys and transposed values.
 */
#include "src/Layers.h"

#include "kernels/Half.h"
#include "kernels/Kernels.h"
#include "src/StepThreads.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>

namespace ambrel {

using kernels::GgmlType;

namespace {

// One entry per 16-bit half pattern, holding the tanh-form GELU of that half value, rounded to
// half and back. Table results therefore equal GELU evaluated and stored in fp16.
struct GeluTable {
    std::vector<float> t;
    GeluTable() : t(65536) {
        for (uint32_t i = 0; i < 65536; ++i) {
            const float x = kernels::halfToFloat(static_cast<uint16_t>(i));
            const float g = 0.5f * x * (1.0f + std::tanh(0.7978845608028654f * x * (1.0f + 0.044715f * x * x)));
            t[i] = kernels::halfToFloat(kernels::floatToHalf(g));
        }
    }
};
// A function-local static, so the 65536-entry table is built once, on first use, with
// initialisation the language makes thread-safe.
const GeluTable& geluTable() {
    static const GeluTable g;
    return g;
}

// The matrix as f32: in place for aligned f32 data, else converted into `scratch`.
const float* asFloat(const TensorView& w, std::vector<float>& scratch) {
    const auto type = static_cast<GgmlType>(w.type);
    // Data is used in place only when it is already f32 and float-aligned. Otherwise the whole
    // matrix is converted into `scratch`, and the returned pointer lasts until `scratch` is next
    // resized.
    if (type == GgmlType::F32 && reinterpret_cast<uintptr_t>(w.data) % alignof(float) == 0)
        return reinterpret_cast<const float*>(w.data);
    const size_t n = static_cast<size_t>(w.ne[0] * w.ne[1]);
    scratch.resize(n);
    kernels::toFloat(type, w.data, scratch.data(), n);
    return scratch.data();
}

} // namespace

// Mean and population variance (divided by n) are accumulated in double before scaling by gain and
// shift in float; epsilon is 1e-5.
void layerNorm(const float* x, int rows, int n, const LN& ln, float* y) {
    const float* gw = ln.w;
    const float* bw = ln.b;
    for (int r = 0; r < rows; ++r) {
        const float* xr = x + static_cast<size_t>(r) * n;
        float* yr = y + static_cast<size_t>(r) * n;
        double mean = 0;
        for (int i = 0; i < n; ++i) mean += xr[i];
        mean /= n;
        double var = 0;
        for (int i = 0; i < n; ++i) {
            const double d = xr[i] - mean;
            var += d * d;
        }
        var /= n;
        const float inv = static_cast<float>(1.0 / std::sqrt(var + 1e-5));
        const float m = static_cast<float>(mean);
        for (int i = 0; i < n; ++i) yr[i] = (xr[i] - m) * inv * gw[i] + bw[i];
    }
}

// Works in blocks of 256 so the half-precision indices fit in a stack array. Inputs at or below
// -10 become 0, while inputs at or above 10, and NaN, are left unchanged. For example, -11 gives
// 0, 12 stays 12, and 1.0 takes the table entry for half(1.0).
void geluInPlace(float* x, size_t n) {
    const float* t = geluTable().t.data();
    uint16_t idx[256];
    for (size_t i0 = 0; i0 < n; i0 += 256) {
        const size_t m = std::min<size_t>(256, n - i0);
        float* xb = x + i0;
        kernels::floatToHalfRow(xb, idx, m); // the table index: x rounded to fp16
        for (size_t i = 0; i < m; ++i) {
            const float v = xb[i];
            if (v <= -10.f) xb[i] = 0.f;
            else if (v < 10.f && !std::isnan(v)) xb[i] = t[idx[i]];
        }
    }
}

// A null bias is a no-op here, unlike `addResidual`, which always reads `bias[i]`.
void addBias(float* y, int rows, int n, const float* bias) {
    if (!bias) return;
    for (int r = 0; r < rows; ++r) {
        float* yr = y + static_cast<size_t>(r) * n;
        for (int i = 0; i < n; ++i) yr[i] += bias[i];
    }
}

void addResidual(float* h, const float* y, int rows, int n, const float* bias) {
    for (int r = 0; r < rows; ++r) {
        float* hr = h + static_cast<size_t>(r) * n;
        const float* yr = y + static_cast<size_t>(r) * n;
        for (int i = 0; i < n; ++i) hr[i] += yr[i] + bias[i];
    }
}

// c = alpha · a · bᵀ, with b given as n rows of length k, such as a weight stored one output per
// row. Beta is 0, so c is overwritten, not accumulated.
void productNT(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c, int ldc, float alpha) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, alpha, a, lda, b, ldb, 0.f, c, ldc);
}

// Aims for two chunks per thread, but never fewer than 64 rows per chunk. With 4 threads and 1500
// rows that is ceil(1500/8) = 188; with 100 rows it is 64.
int rowChunk(const StepThreads& pool, int rows) {
    const int chunks = 2 * pool.size();
    return std::max(64, (rows + chunks - 1) / chunks);
}

// One scale per block of 32 values, so row r's scales start at (r·n)/32, which is a whole block
// only when n is a multiple of 32.
Int8Rows quantizeRows(const float* x, int rows, int n) {
    Int8Rows xq;
    const size_t count = static_cast<size_t>(rows) * n;
    xq.q.resize(count);
    xq.d.resize(count / 32);
    kernels::quantizeRowQ8(x, count, xq.q.data(), xq.d.data());
    return xq;
}

// Writes out[o - o0] = weight row o · x for o in [o0, o1). F16 rows use the f32 input, integer-dot
// types use the quantized input and its scales, and any other type falls back to one generic dot
// per row.
void storedRowProducts(const TensorView& w, int o0, int o1, const float* x, const int8_t* xq, const float* xd,
                       float* out) {
    const auto type = static_cast<GgmlType>(w.type);
    const size_t rb = w.rowBytes(), count = static_cast<size_t>(o1 - o0), n = static_cast<size_t>(w.rowLength());
    const uint8_t* w0 = w.data + rb * static_cast<size_t>(o0);
    if (type == GgmlType::F16) kernels::dotF16Rows(reinterpret_cast<const uint16_t*>(w0), rb / 2, count, x, n, out);
    else if (kernels::hasIntegerDot(type)) kernels::dotQ8Rows(type, w0, rb, count, xq, xd, n, out);
    else
        for (size_t o = 0; o < count; ++o) out[o] = kernels::dot(type, w0 + rb * o, x, n);
}

void linearRows(StepThreads& pool, std::initializer_list<Product> products, const float* x, int rows,
                std::vector<float>& scratch) {
    // Each product is finished, across all row chunks, before the next one starts; `scratch` is
    // reused for every weight's f32 copy.
    if (rows >= 8) {
        for (const Product& p : products) {
            const int nIn = static_cast<int>(p.w->ne[0]), nOut = static_cast<int>(p.w->ne[1]);
            const float* wf = asFloat(*p.w, scratch);
            pool.forEach(rows, rowChunk(pool, rows), [&](int r0, int r1) {
                float* yr = p.y + static_cast<size_t>(r0) * nOut;
                productNT(r1 - r0, nOut, nIn, x + static_cast<size_t>(r0) * nIn, nIn, wf, nIn, yr, nOut);
                addBias(yr, r1 - r0, nOut, p.bias);
                if (p.gelu) geluInPlace(yr, static_cast<size_t>(r1 - r0) * nOut);
            });
        }
        return;
    }
    const std::vector<Product> list(products);
    // Every product reads the same input x, so all share the first weight's input width.
    const int nIn = static_cast<int>(list.front().w->ne[0]);
    // Quantized weights multiply integer activations, as ggml does: the dot products
    // become integer products, so they read the smaller rows at memory speed.
    const bool integer = std::any_of(list.begin(), list.end(), [](const Product& p) {
        return kernels::hasIntegerDot(static_cast<GgmlType>(p.w->type));
    });
    // Quantized once and shared by every chunk; left empty when no weight has an integer path.
    const Int8Rows xq = integer ? quantizeRows(x, rows, nIn) : Int8Rows{};
    // 128 rows: long enough a stream for the prefetcher, short enough to balance (measured 32-256).
    constexpr int kRows = 128;
    struct Chunk {
        const Product* p;
        int o0, o1;
    };
    std::vector<Chunk> chunks;
    // Slices from all products go into one list, so the threads balance over several weights
    // together. For example, a 1280-row weight adds 10 slices of 128.
    for (const Product& p : list)
        for (int o0 = 0; o0 < p.w->ne[1]; o0 += kRows)
            chunks.push_back({&p, o0, std::min(o0 + kRows, static_cast<int>(p.w->ne[1]))});
    pool.forEach(static_cast<int>(chunks.size()), 1, [&](int c0, int c1) {
        for (int c = c0; c < c1; ++c) {
            const Chunk& chunk = chunks[static_cast<size_t>(c)];
            const Product& p = *chunk.p;
            const int nOut = static_cast<int>(p.w->ne[1]);
            const size_t count = static_cast<size_t>(chunk.o1 - chunk.o0);
            // Each slice writes only its own column range of every output row, so no two slices
            // touch the same outputs.
            for (int r = 0; r < rows; ++r) {
                float* yr = p.y + static_cast<size_t>(r) * nOut + chunk.o0;
                const size_t xo = static_cast<size_t>(r) * nIn;
                storedRowProducts(*p.w, chunk.o0, chunk.o1, x + xo, integer ? xq.q.data() + xo : nullptr,
                                  integer ? xq.d.data() + xo / 32 : nullptr, yr);
                if (p.bias)
                    for (int o = chunk.o0; o < chunk.o1; ++o) yr[o - chunk.o0] += p.bias[o];
                if (p.gelu) geluInPlace(yr, count);
            }
        }
    });
}

// Scores are q against each key row, scaled and softmaxed. The values are stored transposed, as d
// rows of nKeys, so out[j] is the scores' dot product with value row j. `scores` must hold nKeys
// floats.
void attendHead(const float* q, int d, float scale, const HeadMemory& memory, float* scores, float* out) {
    const size_t nKeys = static_cast<size_t>(memory.nKeys);
    kernels::dotF16Rows(memory.keys, memory.keyStride, nKeys, q, static_cast<size_t>(d), scores);
    for (size_t p = 0; p < nKeys; ++p) scores[p] *= scale;
    kernels::softmax(scores, nKeys);
    kernels::dotF16Rows(memory.values, memory.valueStride, static_cast<size_t>(d), scores, nKeys, out);
}

} // namespace ambrel

#include "src/Model.h"

#include "ambrel/Error.h"
#include "kernels/Half.h"
#include "kernels/Kernels.h"
#include "src/Cancellation.h"
#include "src/StepThreads.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <string>

namespace ambrel {

using kernels::GgmlType;

// Matrices are read in place from the mapped file; the small f32 vectors (biases,
// LayerNorm, positional embeddings) are copied once into aligned storage, since
// tensor data in the file can start at any byte offset.
struct Attn {
    const TensorView *qw, *kw, *vw, *ow;
    const float *qb, *vb, *ob;
};
struct LN {
    const float *w, *b;
};
struct EncLayer {
    Attn attn;
    LN attnLn, mlpLn;
    const TensorView *m0w, *m2w;
    const float *m0b, *m2b;
};
struct DecLayer {
    Attn attn, cross;
    LN attnLn, crossLn, mlpLn;
    const TensorView *m0w, *m2w;
    const float *m0b, *m2b;
};

namespace {


// GELU, tanh form, through an fp16 table as ggml's CPU path evaluates it.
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
const GeluTable& geluTable() {
    static const GeluTable g;
    return g;
}

inline void geluInPlace(float* x, size_t n) {
    const float* t = geluTable().t.data();
    uint16_t idx[256];
    for (size_t i0 = 0; i0 < n; i0 += 256) {
        const size_t m = std::min<size_t>(256, n - i0);
        float* xb = x + i0;
        kernels::floatToHalfRow(xb, idx, m);  // the table index: x rounded to fp16
        for (size_t i = 0; i < m; ++i) {
            const float v = xb[i];
            if (v <= -10.f) xb[i] = 0.f;
            else if (v < 10.f && !std::isnan(v)) xb[i] = t[idx[i]];
        }
    }
}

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

void addBias(float* y, int rows, int n, const float* bias) {
    if (!bias) return;
    for (int r = 0; r < rows; ++r) {
        float* yr = y + static_cast<size_t>(r) * n;
        for (int i = 0; i < n; ++i) yr[i] += bias[i];
    }
}

// h += y + bias, row by row: a residual connection after a biased product.
void addResidual(float* h, const float* y, int rows, int n, const float* bias) {
    for (int r = 0; r < rows; ++r) {
        float* hr = h + static_cast<size_t>(r) * n;
        const float* yr = y + static_cast<size_t>(r) * n;
        for (int i = 0; i < n; ++i) hr[i] += yr[i] + bias[i];
    }
}

// c = alpha * a . b^T (a [m][k], b [n][k]). OpenBLAS runs single-threaded (see Engine):
// the step threads share out the rows, so no BLAS thread spins beside them.
void productNT(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c, int ldc,
               float alpha = 1.f) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, alpha, a, lda, b, ldb, 0.f, c, ldc);
}

// Rows per chunk of a row-parallel phase: two chunks per thread, so a descheduled
// thread delays a phase by half its share, and at least 64 rows, so that packing the
// weights once per chunk stays cheap next to the chunk's product (short clips).
int rowChunk(const StepThreads& pool, int rows) {
    const int chunks = 2 * pool.size();
    return std::max(64, (rows + chunks - 1) / chunks);
}

// The matrix as f32: in place for aligned f32 data, else converted into `scratch`.
const float* asFloat(const TensorView& w, std::vector<float>& scratch) {
    const auto type = static_cast<GgmlType>(w.type);
    if (type == GgmlType::F32 && reinterpret_cast<uintptr_t>(w.data) % alignof(float) == 0)
        return reinterpret_cast<const float*>(w.data);
    const size_t n = static_cast<size_t>(w.ne[0] * w.ne[1]);
    scratch.resize(n);
    kernels::toFloat(type, w.data, scratch.data(), n);
    return scratch.data();
}

// Stored matrices converted to f32 into their destinations, rows shared out over the threads.
struct ToFloat {
    const TensorView* w;
    float* dst;
};
void toFloatInParallel(StepThreads& pool, std::initializer_list<ToFloat> matrices) {
    const std::vector<ToFloat> list(matrices);
    std::vector<int> firstRow;
    int rows = 0;
    for (const ToFloat& m : list) {
        firstRow.push_back(rows);
        rows += static_cast<int>(m.w->rows());
    }
    pool.forEach(rows, 64, [&](int r0, int r1) {
        for (int r = r0; r < r1; ++r) {
            const size_t i = static_cast<size_t>(std::upper_bound(firstRow.begin(), firstRow.end(), r) - firstRow.begin()) - 1;
            const ToFloat& m = list[i];
            const int row = r - firstRow[i];
            const size_t n = static_cast<size_t>(m.w->rowLength());
            kernels::toFloat(static_cast<GgmlType>(m.w->type), m.w->row(row), m.dst + n * static_cast<size_t>(row), n);
        }
    });
}

// One of the decoder's matrix products: y[r] = w . x[r] (+ bias).
struct Product {
    const TensorView* w;
    const float* bias;
    float* y;
    bool gelu = false;  // applied to each chunk of outputs while it is in cache
};

// The decoder's products of one input: a prompt batch of 8 or more rows multiplies
// f32 copies with sgemm, rows in chunks over the step threads. Fewer rows read the
// stored weight rows directly, in chunks of output rows over the step threads; the
// products of one input (queries, keys and values) share one parallel region.
void linearRows(StepThreads& pool, std::initializer_list<Product> products, const float* x, int rows,
                std::vector<float>& scratch) {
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
    const int nIn = static_cast<int>(list.front().w->ne[0]);
    // Quantized weights multiply integer activations, as ggml does: the dot products
    // become integer products, so they read the smaller rows at memory speed.
    std::vector<int8_t> xq;
    std::vector<float> xd;
    if (std::any_of(list.begin(), list.end(), [](const Product& p) { return kernels::hasIntegerDot(static_cast<GgmlType>(p.w->type)); })) {
        xq.resize(static_cast<size_t>(rows) * nIn);
        xd.resize(static_cast<size_t>(rows) * nIn / 32);
        for (int r = 0; r < rows; ++r)
            kernels::quantizeRowQ8(x + static_cast<size_t>(r) * nIn, static_cast<size_t>(nIn),
                                   xq.data() + static_cast<size_t>(r) * nIn, xd.data() + static_cast<size_t>(r) * nIn / 32);
    }
    // 128 rows: long enough a stream for the prefetcher, short enough to balance (measured 32-256).
    constexpr int kRows = 128;
    struct Chunk {
        const Product* p;
        int o0, o1;
    };
    std::vector<Chunk> chunks;
    for (const Product& p : list)
        for (int o0 = 0; o0 < p.w->ne[1]; o0 += kRows)
            chunks.push_back({&p, o0, std::min(o0 + kRows, static_cast<int>(p.w->ne[1]))});
    pool.forEach(static_cast<int>(chunks.size()), 1, [&](int c0, int c1) {
        for (int c = c0; c < c1; ++c) {
            const TensorView& w = *chunks[static_cast<size_t>(c)].p->w;
            const float* bias = chunks[static_cast<size_t>(c)].p->bias;
            const int o0 = chunks[static_cast<size_t>(c)].o0, o1 = chunks[static_cast<size_t>(c)].o1;
            const int nOut = static_cast<int>(w.ne[1]);
            const auto type = static_cast<GgmlType>(w.type);
            const size_t rb = w.rowBytes(), count = static_cast<size_t>(o1 - o0);
            const uint8_t* w0 = w.data + rb * static_cast<size_t>(o0);
            for (int r = 0; r < rows; ++r) {
                float* yr = chunks[static_cast<size_t>(c)].p->y + static_cast<size_t>(r) * nOut + o0;
                const size_t xo = static_cast<size_t>(r) * nIn;
                if (type == GgmlType::F16)
                    kernels::dotF16Rows(reinterpret_cast<const uint16_t*>(w0), rb / 2, count, x + xo, static_cast<size_t>(nIn), yr);
                else if (kernels::hasIntegerDot(type))
                    kernels::dotQ8Rows(type, w0, rb, count, xq.data() + xo, xd.data() + xo / 32, static_cast<size_t>(nIn), yr);
                else
                    for (size_t o = 0; o < count; ++o) yr[o] = kernels::dot(type, w0 + rb * o, x + xo, static_cast<size_t>(nIn));
                if (bias)
                    for (int o = o0; o < o1; ++o) yr[o - o0] += bias[o];
                if (chunks[static_cast<size_t>(c)].p->gelu) geluInPlace(yr, count);
            }
        }
    });
}
} // namespace

void KvCache::init(int layers, int ctx, int state) {
    nLayer = layers;
    nCtx = ctx;
    nState = state;
    const size_t n = static_cast<size_t>(layers) * ctx * state;
    if (k.size() != n) {
        k.assign(n, 0);
        vt.assign(n, 0);
    }
}

struct Model::Impl {
    const float *encPe, *conv1b, *conv2b;
    std::vector<EncLayer> enc;
    LN lnPost;
    const float* decPe;
    const TensorView* tokEmb;
    std::vector<DecLayer> dec;
    LN decLn;
    std::vector<float> conv1f, conv2f;  // conv kernels as f32 (small)
    std::vector<std::vector<float>> vectors;  // owned copies of the f32 vectors
};

Model::Model(std::shared_ptr<const ModelFile> file, int threads)
    : file_(std::move(file)), tokenizer_(file_->vocab(), file_->hparams().nVocab),
      stepThreads_(std::make_shared<StepThreads>(threads)) {
    auto impl = std::make_shared<Impl>();
    const ModelFile& f = *file_;
    auto T = [&](const std::string& n) { return &f.tensor(n); };
    auto V = [&](const std::string& n) {
        const TensorView& t = f.tensor(n);
        std::vector<float> v(static_cast<size_t>(t.ne[0] * t.ne[1] * t.ne[2] * t.ne[3]));
        kernels::portable::toFloat(static_cast<GgmlType>(t.type), t.data, v.data(), v.size());
        impl->vectors.push_back(std::move(v));
        return static_cast<const float*>(impl->vectors.back().data());
    };
    auto attn = [&](const std::string& p) {
        return Attn{T(p + ".query.weight"), T(p + ".key.weight"), T(p + ".value.weight"), T(p + ".out.weight"),
                    V(p + ".query.bias"), V(p + ".value.bias"), V(p + ".out.bias")};
    };
    auto ln = [&](const std::string& p) { return LN{V(p + ".weight"), V(p + ".bias")}; };
    impl->encPe = V("encoder.positional_embedding");
    impl->conv1b = V("encoder.conv1.bias");
    impl->conv2b = V("encoder.conv2.bias");
    const Hparams& hp = f.hparams();
    for (int i = 0; i < hp.nAudioLayer; ++i) {
        const std::string p = "encoder.blocks." + std::to_string(i);
        impl->enc.push_back(EncLayer{attn(p + ".attn"), ln(p + ".attn_ln"), ln(p + ".mlp_ln"), T(p + ".mlp.0.weight"),
                                     T(p + ".mlp.2.weight"), V(p + ".mlp.0.bias"), V(p + ".mlp.2.bias")});
    }
    impl->lnPost = ln("encoder.ln_post");
    impl->decPe = V("decoder.positional_embedding");
    impl->tokEmb = T("decoder.token_embedding.weight");
    for (int i = 0; i < hp.nTextLayer; ++i) {
        const std::string p = "decoder.blocks." + std::to_string(i);
        impl->dec.push_back(DecLayer{attn(p + ".attn"), attn(p + ".cross_attn"), ln(p + ".attn_ln"),
                                     ln(p + ".cross_attn_ln"), ln(p + ".mlp_ln"), T(p + ".mlp.0.weight"),
                                     T(p + ".mlp.2.weight"), V(p + ".mlp.0.bias"), V(p + ".mlp.2.bias")});
    }
    impl->decLn = ln("decoder.ln");
    auto conv = [](const TensorView* t, std::vector<float>& out) {
        const size_t n = static_cast<size_t>(t->ne[0] * t->ne[1] * t->ne[2]);
        out.resize(n);
        kernels::toFloat(static_cast<GgmlType>(t->type), t->data, out.data(), n);
    };
    conv(T("encoder.conv1.weight"), impl->conv1f);
    conv(T("encoder.conv2.weight"), impl->conv2f);
    impl_ = impl;
}

void Model::encode(const Mel& mel, int seek, EncoderOutput& out, int nCtxWanted,
                   const std::atomic<bool>* cancelled) const {
    const Impl& m = *impl_;
    const Hparams& hp = hparams();
    if (nCtxWanted < 0 || nCtxWanted > hp.nAudioCtx)
        throw Error("encoder positions " + std::to_string(nCtxWanted) + " outside 1.." + std::to_string(hp.nAudioCtx));
    const int A = hp.nAudioState, M = hp.nMels, nCtx = nCtxWanted ? nCtxWanted : hp.nAudioCtx, nFrames = 2 * nCtx;
    const int H = hp.nAudioHead, d = A / H;
    if (mel.nMel != M) throw Error("spectrogram has " + std::to_string(mel.nMel) + " mel bands, model needs " + std::to_string(M));
    StepThreads& pool = *stepThreads_;
    // Every phase is shared out over the step threads; each keeps its scratch for the whole run.
    struct Scratch {
        std::vector<float> a, b, c;
    };
    std::vector<Scratch> scratch(static_cast<size_t>(pool.size()));
    const size_t sA = static_cast<size_t>(A), s3A = 3 * sA;

    // conv1 via im2col, a block of frames per chunk: cols[t][c*3+k] = X[c][t+k-1]
    std::vector<float> y1(static_cast<size_t>(nFrames) * sA);
    pool.forEachWorker(nFrames, rowChunk(pool, nFrames), [&](int w, int t0, int t1) {
        std::vector<float>& cols = scratch[static_cast<size_t>(w)].a;
        cols.assign(static_cast<size_t>(t1 - t0) * M * 3, 0.f);
        for (int t = t0; t < t1; ++t) {
            float* row = &cols[static_cast<size_t>(t - t0) * M * 3];
            for (int k = 0; k < 3; ++k) {
                const int src = seek + t + k - 1;
                if (t + k - 1 < 0 || t + k - 1 >= nFrames || src < 0 || src >= mel.nLen) continue;
                for (int c = 0; c < M; ++c) row[c * 3 + k] = mel.at(c, src);
            }
        }
        float* y = &y1[static_cast<size_t>(t0) * sA];
        productNT(t1 - t0, A, M * 3, cols.data(), M * 3, m.conv1f.data(), M * 3, y, A);
        addBias(y, t1 - t0, A, m.conv1b);
        geluInPlace(y, static_cast<size_t>(t1 - t0) * sA);
    });

    // conv2, stride 2: cols2[t][c*3+k] = Y1[2t+k-1][c], then GELU and the positional embedding
    const int chunk = rowChunk(pool, nCtx);
    std::vector<float> h(static_cast<size_t>(nCtx) * sA);
    pool.forEachWorker(nCtx, chunk, [&](int w, int t0, int t1) {
        std::vector<float>& cols = scratch[static_cast<size_t>(w)].a;
        cols.assign(static_cast<size_t>(t1 - t0) * A * 3, 0.f);
        for (int t = t0; t < t1; ++t) {
            float* row = &cols[static_cast<size_t>(t - t0) * A * 3];
            for (int k = 0; k < 3; ++k) {
                const int f = 2 * t + k - 1;
                if (f < 0 || f >= nFrames) continue;
                const float* src = &y1[static_cast<size_t>(f) * sA];
                for (int c = 0; c < A; ++c) row[c * 3 + k] = src[c];
            }
        }
        float* y = &h[static_cast<size_t>(t0) * sA];
        const size_t n = static_cast<size_t>(t1 - t0) * sA;
        productNT(t1 - t0, A, A * 3, cols.data(), A * 3, m.conv2f.data(), A * 3, y, A);
        addBias(y, t1 - t0, A, m.conv2b);
        geluInPlace(y, n);
        const float* pe = m.encPe + static_cast<size_t>(t0) * sA;
        for (size_t i = 0; i < n; ++i) y[i] += pe[i];
    });
    std::vector<float>().swap(y1);

    // A layer: f32 copies of its matrices (queries, keys and values stacked into one
    // product), then three phases over the threads: LayerNorm and the stacked product
    // for blocks of rows; attention for each head and block of query rows; the output
    // projection, the MLP and both residuals for blocks of rows.
    constexpr int kAttentionRows = 256;  // a block's scores stay in the core's cache
    const int R = std::min(kAttentionRows, nCtx), blocks = (nCtx + R - 1) / R;
    std::vector<float> qkv(static_cast<size_t>(nCtx) * s3A), wqkv(s3A * sA), wo(sA * sA), w0(4 * sA * sA),
        w2(4 * sA * sA), qkvBias(s3A, 0.f);
    const float scale = 1.0f / std::sqrt(static_cast<float>(d));
    for (const EncLayer& L : m.enc) {
        throwIfCancelled(cancelled);
        toFloatInParallel(pool, {{L.attn.qw, wqkv.data()}, {L.attn.kw, wqkv.data() + sA * sA},
                                 {L.attn.vw, wqkv.data() + 2 * sA * sA}, {L.attn.ow, wo.data()}, {L.m0w, w0.data()},
                                 {L.m2w, w2.data()}});
        std::copy(L.attn.qb, L.attn.qb + A, qkvBias.begin());
        std::copy(L.attn.vb, L.attn.vb + A, qkvBias.begin() + 2 * A);
        pool.forEachWorker(nCtx, chunk, [&](int w, int r0, int r1) {
            std::vector<float>& u = scratch[static_cast<size_t>(w)].a;
            u.resize(static_cast<size_t>(r1 - r0) * sA);
            layerNorm(&h[static_cast<size_t>(r0) * sA], r1 - r0, A, L.attnLn, u.data());
            float* y = &qkv[static_cast<size_t>(r0) * s3A];
            productNT(r1 - r0, 3 * A, A, u.data(), A, wqkv.data(), A, y, 3 * A);
            addBias(y, r1 - r0, 3 * A, qkvBias.data());
        });
        throwIfCancelled(cancelled);
        // Each head's output overwrites the block's own queries, which only this chunk reads.
        pool.forEachWorker(H * blocks, 1, [&](int w, int i0, int i1) {
            std::vector<float>& s = scratch[static_cast<size_t>(w)].b;
            for (int i = i0; i < i1; ++i) {
                const int hd = i / blocks, r0 = (i % blocks) * R, rows = std::min(R, nCtx - r0);
                s.resize(static_cast<size_t>(rows) * nCtx);
                float* qb = &qkv[static_cast<size_t>(r0) * s3A + static_cast<size_t>(hd) * d];
                productNT(rows, nCtx, d, qb, 3 * A, &qkv[sA + static_cast<size_t>(hd) * d], 3 * A, s.data(), nCtx, scale);
                for (int r = 0; r < rows; ++r)
                    kernels::softmax(s.data() + static_cast<size_t>(r) * nCtx, static_cast<size_t>(nCtx));
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, rows, d, nCtx, 1.f, s.data(), nCtx,
                            &qkv[2 * sA + static_cast<size_t>(hd) * d], 3 * A, 0.f, qb, 3 * A);
            }
        });
        throwIfCancelled(cancelled);
        pool.forEachWorker(nCtx, chunk, [&](int w, int r0, int r1) {
            const int rows = r1 - r0;
            std::vector<float>& t = scratch[static_cast<size_t>(w)].a;
            std::vector<float>& hidden = scratch[static_cast<size_t>(w)].c;
            t.resize(static_cast<size_t>(rows) * sA);
            hidden.resize(static_cast<size_t>(rows) * 4 * sA);
            float* hr = &h[static_cast<size_t>(r0) * sA];
            productNT(rows, A, A, &qkv[static_cast<size_t>(r0) * s3A], 3 * A, wo.data(), A, t.data(), A);
            addResidual(hr, t.data(), rows, A, L.attn.ob);
            layerNorm(hr, rows, A, L.mlpLn, t.data());
            productNT(rows, 4 * A, A, t.data(), A, w0.data(), A, hidden.data(), 4 * A);
            addBias(hidden.data(), rows, 4 * A, L.m0b);
            geluInPlace(hidden.data(), hidden.size());
            productNT(rows, A, 4 * A, hidden.data(), 4 * A, w2.data(), 4 * A, t.data(), A);
            addResidual(hr, t.data(), rows, A, L.m2b);
        });
    }
    out.nCtx = nCtx;
    out.nState = A;
    out.enc.resize(h.size());
    pool.forEach(nCtx, chunk, [&](int r0, int r1) {
        layerNorm(&h[static_cast<size_t>(r0) * sA], r1 - r0, A, m.lnPost, &out.enc[static_cast<size_t>(r0) * sA]);
    });
    // The layers' buffers go before the cross-attention outputs are built: they set the peak.
    for (auto* b : {&h, &qkv, &wqkv, &wo, &w0, &w2}) std::vector<float>().swap(*b);
    for (Scratch& s : scratch) s = Scratch{};

    // Cross-attention keys and values for every decoder layer, one stacked product:
    // keys by head [head][frame][d], so a decoder step reads each head's keys as one
    // stream, and values transposed [T][frame], both in f16.
    const int T = hp.nTextState, Hd = hp.nTextHead, dd = T / Hd;
    const size_t sT = static_cast<size_t>(T), s2T = 2 * sT;
    std::vector<float> wkv(s2T * sA), kvBias(s2T, 0.f);
    out.crossK.resize(m.dec.size());
    out.crossVt.resize(m.dec.size());
    for (size_t l = 0; l < m.dec.size(); ++l) {
        throwIfCancelled(cancelled);
        const DecLayer& L = m.dec[l];
        toFloatInParallel(pool, {{L.cross.kw, wkv.data()}, {L.cross.vw, wkv.data() + sT * sA}});
        std::copy(L.cross.vb, L.cross.vb + T, kvBias.begin() + T);
        std::vector<uint16_t>& K = out.crossK[l];
        std::vector<uint16_t>& Vt = out.crossVt[l];
        K.resize(static_cast<size_t>(nCtx) * sT);
        Vt.resize(static_cast<size_t>(nCtx) * sT);
        pool.forEachWorker(nCtx, chunk, [&](int w, int r0, int r1) {
            const int rows = r1 - r0;
            std::vector<float>& kv = scratch[static_cast<size_t>(w)].a;
            std::vector<float>& column = scratch[static_cast<size_t>(w)].b;
            kv.resize(static_cast<size_t>(rows) * s2T);
            column.resize(static_cast<size_t>(rows));
            productNT(rows, 2 * T, A, &out.enc[static_cast<size_t>(r0) * sA], A, wkv.data(), A, kv.data(), 2 * T);
            addBias(kv.data(), rows, 2 * T, kvBias.data());
            for (int f = r0; f < r1; ++f)
                for (int hd = 0; hd < Hd; ++hd)
                    kernels::floatToHalfRow(&kv[static_cast<size_t>(f - r0) * s2T + static_cast<size_t>(hd) * dd],
                                            &K[(static_cast<size_t>(hd) * nCtx + f) * dd], static_cast<size_t>(dd));
            for (size_t c = 0; c < sT; ++c) {
                for (int f = 0; f < rows; ++f) column[static_cast<size_t>(f)] = kv[static_cast<size_t>(f) * s2T + sT + c];
                kernels::floatToHalfRow(column.data(), &Vt[c * nCtx + static_cast<size_t>(r0)], static_cast<size_t>(rows));
            }
        });
    }
}

void Model::decode(const EncoderOutput& enc, KvCache& cache, const int32_t* tokens, int n, int nPast,
                   float* logits) const {
    if (n <= 0) throw Error("decode called without tokens");
    std::vector<KvCache*> caches(static_cast<size_t>(n), &cache);
    std::vector<int> positions(static_cast<size_t>(n));
    for (int b = 0; b < n; ++b) positions[static_cast<size_t>(b)] = nPast + b;
    run(enc, caches.data(), tokens, positions.data(), n, logits, false);
}

void Model::decodeRows(const EncoderOutput& enc, KvCache* const* caches, const int32_t* tokens, const int* positions,
                       int n, float* logits) const {
    if (n <= 0) throw Error("decode called without tokens");
    run(enc, caches, tokens, positions, n, logits, true);
}

void Model::run(const EncoderOutput& enc, KvCache* const* caches, const int32_t* tokens, const int* positions, int n,
                float* logits, bool allLogits) const {
    const Impl& m = *impl_;
    StepThreads& pool = *stepThreads_;
    const Hparams& hp = hparams();
    const int T = hp.nTextState, H = hp.nTextHead, d = T / H, V = hp.nVocab;
    for (int b = 0; b < n; ++b)
        if (positions[b] < 0 || positions[b] >= hp.nTextCtx)
            throw Error("decoder context overflow: position " + std::to_string(positions[b]) + ", model has " +
                        std::to_string(hp.nTextCtx));
    if (enc.nCtx <= 0 || enc.nCtx > hp.nAudioCtx || enc.crossK.size() != m.dec.size())
        throw Error("encoder output does not fit the model");
    for (int b = 0; b < n; ++b) caches[b]->init(hp.nTextLayer, hp.nTextCtx, T);
    std::vector<float> scratch;
    const auto wt = static_cast<GgmlType>(m.tokEmb->type);

    std::vector<float> x(static_cast<size_t>(n) * T), u(x.size()), q(x.size()), k(x.size()), v(x.size()), o(x.size());
    std::vector<float> mlp(static_cast<size_t>(n) * 4 * T);
    const float* pe = m.decPe;
    for (int b = 0; b < n; ++b) {
        const int32_t tok = tokens[b];
        if (tok < 0 || tok >= V) throw Error("token id " + std::to_string(tok) + " is outside the vocabulary");
        float* xr = &x[static_cast<size_t>(b) * T];
        kernels::toFloat(wt, m.tokEmb->row(tok), xr, static_cast<size_t>(T));
        const float* per = pe + static_cast<size_t>(positions[b]) * T;
        for (int i = 0; i < T; ++i) xr[i] += per[i];
    }
    const float scale = 1.0f / std::sqrt(static_cast<float>(d));
    const int nCtx = enc.nCtx;
    // Attention scores, one row per worker thread.
    std::vector<uint16_t> vHalf(static_cast<size_t>(T));
    std::vector<std::vector<float>> scores(static_cast<size_t>(pool.size()),
                                           std::vector<float>(static_cast<size_t>(std::max(hp.nTextCtx, nCtx))));
    for (size_t l = 0; l < m.dec.size(); ++l) {
        const DecLayer& L = m.dec[l];
        const int li = static_cast<int>(l);
        // self-attention
        layerNorm(x.data(), n, T, L.attnLn, u.data());
        linearRows(pool, {{L.attn.qw, L.attn.qb, q.data()}, {L.attn.kw, nullptr, k.data()}, {L.attn.vw, L.attn.vb, v.data()}},
                   u.data(), n, scratch);
        for (int b = 0; b < n; ++b) {
            kernels::floatToHalfRow(&k[static_cast<size_t>(b) * T], caches[b]->kAt(li, positions[b]), static_cast<size_t>(T));
            kernels::floatToHalfRow(&v[static_cast<size_t>(b) * T], vHalf.data(), static_cast<size_t>(T));
            for (int c = 0; c < T; ++c) caches[b]->vtAt(li, c)[positions[b]] = vHalf[static_cast<size_t>(c)];
        }
        pool.forEachWorker(n * H, 1, [&](int w, int j0, int j1) {
            std::vector<float>& sc = scores[static_cast<size_t>(w)];
            for (int j = j0; j < j1; ++j) {
                const int b = j / H, hd = j % H;
                const int nk = positions[b] + 1;
                KvCache& cache = *caches[b];
                const float* qh = &q[static_cast<size_t>(b) * T + hd * d];
                kernels::dotF16Rows(cache.kAt(li, 0) + hd * d, static_cast<size_t>(T), static_cast<size_t>(nk), qh,
                                    static_cast<size_t>(d), sc.data());
                for (int p = 0; p < nk; ++p) sc[static_cast<size_t>(p)] *= scale;
                kernels::softmax(sc.data(), static_cast<size_t>(nk));
                kernels::dotF16Rows(cache.vtAt(li, hd * d), static_cast<size_t>(cache.nCtx), static_cast<size_t>(d), sc.data(),
                                    static_cast<size_t>(nk), &o[static_cast<size_t>(b) * T + hd * d]);
            }
        });
        linearRows(pool, {{L.attn.ow, L.attn.ob, u.data()}}, o.data(), n, scratch);
        for (size_t i = 0; i < x.size(); ++i) x[i] += u[i];

        // cross-attention
        layerNorm(x.data(), n, T, L.crossLn, u.data());
        linearRows(pool, {{L.cross.qw, L.cross.qb, q.data()}}, u.data(), n, scratch);
        const uint16_t* Kc = enc.crossK[l].data();
        const uint16_t* Vt = enc.crossVt[l].data();
        pool.forEachWorker(n * H, 1, [&](int w, int j0, int j1) {
            std::vector<float>& sc = scores[static_cast<size_t>(w)];
            for (int j = j0; j < j1; ++j) {
                const int b = j / H, hd = j % H;
                const float* qh = &q[static_cast<size_t>(b) * T + hd * d];
                kernels::dotF16Rows(Kc + static_cast<size_t>(hd) * nCtx * d, static_cast<size_t>(d),
                                    static_cast<size_t>(nCtx), qh, static_cast<size_t>(d), sc.data());
                for (int f = 0; f < nCtx; ++f) sc[static_cast<size_t>(f)] *= scale;
                kernels::softmax(sc.data(), static_cast<size_t>(nCtx));
                float* oh = &o[static_cast<size_t>(b) * T + hd * d];
                kernels::dotF16Rows(Vt + static_cast<size_t>(hd * d) * nCtx, static_cast<size_t>(nCtx),
                                    static_cast<size_t>(d), sc.data(), static_cast<size_t>(nCtx), oh);
            }
        });
        linearRows(pool, {{L.cross.ow, L.cross.ob, u.data()}}, o.data(), n, scratch);
        for (size_t i = 0; i < x.size(); ++i) x[i] += u[i];

        // MLP
        layerNorm(x.data(), n, T, L.mlpLn, u.data());
        linearRows(pool, {{L.m0w, L.m0b, mlp.data(), true}}, u.data(), n, scratch);
        linearRows(pool, {{L.m2w, L.m2b, u.data()}}, mlp.data(), n, scratch);
        for (size_t i = 0; i < x.size(); ++i) x[i] += u[i];
    }
    // logits of the last token, or of every row; each embedding row is read once for all rows
    const int first = allLogits ? 0 : n - 1;
    const int rows = n - first;
    std::vector<float> xl(static_cast<size_t>(rows) * T);
    layerNorm(&x[static_cast<size_t>(first) * T], rows, T, m.decLn, xl.data());
    const size_t rb = m.tokEmb->rowBytes();
    std::vector<int8_t> xq;
    std::vector<float> xd;
    if (kernels::hasIntegerDot(wt)) {
        xq.resize(xl.size());
        xd.resize(xl.size() / 32);
        kernels::quantizeRowQ8(xl.data(), xl.size(), xq.data(), xd.data());
    }
    pool.forEach(V, 512, [&](int t0, int t1) {
        if (wt == GgmlType::F16) {
            const auto* e0 = reinterpret_cast<const uint16_t*>(m.tokEmb->data + rb * static_cast<size_t>(t0));
            for (int r = 0; r < rows; ++r)
                kernels::dotF16Rows(e0, rb / 2, static_cast<size_t>(t1 - t0), &xl[static_cast<size_t>(r) * T],
                                    static_cast<size_t>(T), logits + static_cast<size_t>(r) * V + t0);
            return;
        }
        const uint8_t* e0 = m.tokEmb->data + rb * static_cast<size_t>(t0);
        for (int r = 0; r < rows; ++r) {
            const size_t xo = static_cast<size_t>(r) * T;
            float* out = logits + static_cast<size_t>(r) * V + t0;
            if (!xq.empty())
                kernels::dotQ8Rows(wt, e0, rb, static_cast<size_t>(t1 - t0), xq.data() + xo, xd.data() + xo / 32,
                                   static_cast<size_t>(T), out);
            else
                for (int t = t0; t < t1; ++t) out[t - t0] = kernels::dot(wt, e0 + rb * static_cast<size_t>(t - t0), &xl[xo], static_cast<size_t>(T));
        }
    });
}

} // namespace ambrel

// Ambrel: the audio encoder (model.py's AudioEncoder): two convolutions with GELU, the
// positional embedding, the residual attention blocks and ln_post; then, from its output,
// the keys and values every decoder layer's cross-attention reads.
#include "src/Model.h"

#include "ambrel/Error.h"
#include "kernels/Kernels.h"
#include "src/Cancellation.h"
#include "src/Layers.h"
#include "src/ModelWeights.h"
#include "src/StepThreads.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string>

namespace ambrel {

using kernels::GgmlType;

namespace {

// A worker thread's scratch rows, kept for the whole run of the encoder.
struct Scratch {
    std::vector<float> a, b, c;
};
using WorkerScratch = std::vector<Scratch>;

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
            const size_t i =
                static_cast<size_t>(std::upper_bound(firstRow.begin(), firstRow.end(), r) - firstRow.begin()) - 1;
            const ToFloat& m = list[i];
            const int row = r - firstRow[i];
            const size_t n = static_cast<size_t>(m.w->rowLength());
            kernels::toFloat(static_cast<GgmlType>(m.w->type), m.w->row(row), m.dst + n * static_cast<size_t>(row), n);
        }
    });
}

// Input frame f of a convolution: its channels at p[c * stride]; p is null for a frame of zeros.
struct Frame {
    const float* p;
    size_t stride;
};

// A kernel-3, padding-1 convolution with GELU over `outFrames` output frames, as one product
// per block of them: cols[t][c*3+k] = input frame stride*t + k - 1 (zeros outside
// [0, inFrames)), out[t] = GELU(cols[t] . w + bias), A channels out.
template <class Input>
void convolveGelu(StepThreads& pool, WorkerScratch& scratch, int outFrames, int stride, int inFrames, int channels,
                  Input input, const float* w, const float* bias, int A, float* out) {
    const int width = 3 * channels;
    pool.forEachWorker(outFrames, rowChunk(pool, outFrames), [&](int worker, int t0, int t1) {
        std::vector<float>& cols = scratch[static_cast<size_t>(worker)].a;
        cols.assign(static_cast<size_t>(t1 - t0) * width, 0.f);
        for (int t = t0; t < t1; ++t) {
            float* row = &cols[static_cast<size_t>(t - t0) * width];
            for (int k = 0; k < 3; ++k) {
                const int f = stride * t + k - 1;
                if (f < 0 || f >= inFrames) continue;
                const Frame in = input(f);
                if (!in.p) continue;
                for (int c = 0; c < channels; ++c) row[c * 3 + k] = in.p[static_cast<size_t>(c) * in.stride];
            }
        }
        float* y = out + static_cast<size_t>(t0) * A;
        productNT(t1 - t0, A, width, cols.data(), width, w, width, y, A);
        addBias(y, t1 - t0, A, bias);
        geluInPlace(y, static_cast<size_t>(t1 - t0) * A);
    });
}

// The f32 copies of one block's matrices and its stacked query/key/value rows, reused by
// every block.
struct BlockBuffers {
    BlockBuffers(int nCtx, int A)
        : qkv(static_cast<size_t>(nCtx) * 3 * A), wqkv(3 * static_cast<size_t>(A) * A), wo(static_cast<size_t>(A) * A),
          w0(4 * static_cast<size_t>(A) * A), w2(4 * static_cast<size_t>(A) * A),
          qkvBias(3 * static_cast<size_t>(A), 0.f) {}
    std::vector<float> qkv, wqkv, wo, w0, w2, qkvBias;
};

// One residual attention block over the rows of h ([nCtx][A]): f32 copies of its matrices
// (queries, keys and values stacked into one product), then three phases over the threads:
// LayerNorm and the stacked product for blocks of rows; attention for each head and block of
// query rows; the output projection, the MLP and both residuals for blocks of rows.
void residualBlock(StepThreads& pool, WorkerScratch& scratch, const EncLayer& L, BlockBuffers& b, float* h, int nCtx,
                   int A, int H, const std::atomic<bool>* cancelled) {
    const int d = A / H, chunk = rowChunk(pool, nCtx);
    const size_t sA = static_cast<size_t>(A), s3A = 3 * sA;
    constexpr int kAttentionRows = 256; // a block's scores stay in the core's cache
    const int R = std::min(kAttentionRows, nCtx), blocks = (nCtx + R - 1) / R;
    const float scale = 1.0f / std::sqrt(static_cast<float>(d));
    float* qkv = b.qkv.data();
    toFloatInParallel(pool, {{L.attn.qw, b.wqkv.data()},
                             {L.attn.kw, b.wqkv.data() + sA * sA},
                             {L.attn.vw, b.wqkv.data() + 2 * sA * sA},
                             {L.attn.ow, b.wo.data()},
                             {L.m0w, b.w0.data()},
                             {L.m2w, b.w2.data()}});
    std::copy(L.attn.qb, L.attn.qb + A, b.qkvBias.begin());
    std::copy(L.attn.vb, L.attn.vb + A, b.qkvBias.begin() + 2 * A);
    pool.forEachWorker(nCtx, chunk, [&](int w, int r0, int r1) {
        std::vector<float>& u = scratch[static_cast<size_t>(w)].a;
        u.resize(static_cast<size_t>(r1 - r0) * sA);
        layerNorm(&h[static_cast<size_t>(r0) * sA], r1 - r0, A, L.attnLn, u.data());
        float* y = &qkv[static_cast<size_t>(r0) * s3A];
        productNT(r1 - r0, 3 * A, A, u.data(), A, b.wqkv.data(), A, y, 3 * A);
        addBias(y, r1 - r0, 3 * A, b.qkvBias.data());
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
        productNT(rows, A, A, &qkv[static_cast<size_t>(r0) * s3A], 3 * A, b.wo.data(), A, t.data(), A);
        addResidual(hr, t.data(), rows, A, L.attn.ob);
        layerNorm(hr, rows, A, L.mlpLn, t.data());
        productNT(rows, 4 * A, A, t.data(), A, b.w0.data(), A, hidden.data(), 4 * A);
        addBias(hidden.data(), rows, 4 * A, L.m0b);
        geluInPlace(hidden.data(), hidden.size());
        productNT(rows, A, 4 * A, hidden.data(), 4 * A, b.w2.data(), 4 * A, t.data(), A);
        addResidual(hr, t.data(), rows, A, L.m2b);
    });
}

// Cross-attention keys and values for every decoder layer, one stacked product each:
// keys by head [head][frame][d], so a decoder step reads each head's keys as one
// stream, and values transposed [T][frame], both in f16.
void crossKeysValues(StepThreads& pool, WorkerScratch& scratch, const ModelWeights& m, const Hparams& hp,
                     EncoderOutput& out, const std::atomic<bool>* cancelled) {
    const int nCtx = out.nCtx, A = out.nState, chunk = rowChunk(pool, nCtx);
    const int T = hp.nTextState, Hd = hp.nTextHead, dd = T / Hd;
    const size_t sA = static_cast<size_t>(A), sT = static_cast<size_t>(T), s2T = 2 * sT;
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
                for (int f = 0; f < rows; ++f)
                    column[static_cast<size_t>(f)] = kv[static_cast<size_t>(f) * s2T + sT + c];
                kernels::floatToHalfRow(column.data(), &Vt[c * nCtx + static_cast<size_t>(r0)],
                                        static_cast<size_t>(rows));
            }
        });
    }
}

} // namespace

void Model::encode(const Mel& mel, int seek, EncoderOutput& out, int nCtxWanted,
                   const std::atomic<bool>* cancelled) const {
    const ModelWeights& m = *weights_;
    const Hparams& hp = hparams();
    if (nCtxWanted < 0 || nCtxWanted > hp.nAudioCtx)
        throw Error("encoder positions " + std::to_string(nCtxWanted) + " outside 1.." + std::to_string(hp.nAudioCtx));
    const int A = hp.nAudioState, M = hp.nMels, nCtx = nCtxWanted ? nCtxWanted : hp.nAudioCtx, nFrames = 2 * nCtx;
    if (mel.nMel != M)
        throw Error("spectrogram has " + std::to_string(mel.nMel) + " mel bands, model needs " + std::to_string(M));
    StepThreads& pool = *stepThreads_;
    WorkerScratch scratch(static_cast<size_t>(pool.size()));
    const size_t sA = static_cast<size_t>(A);
    out.nCtx = nCtx;
    out.nState = A;
    {
        // conv1 over the window's mel frames (a mel band is a row of the spectrogram), then
        // conv2 with stride 2 over conv1's output frames.
        std::vector<float> y1(static_cast<size_t>(nFrames) * sA);
        convolveGelu(
            pool, scratch, nFrames, 1, nFrames, M,
            [&](int f) {
                const int src = seek + f;
                return src >= 0 && src < mel.nLen
                           ? Frame{&mel.data[static_cast<size_t>(src)], static_cast<size_t>(mel.nLen)}
                           : Frame{nullptr, 0};
            },
            m.conv1f.data(), m.conv1b, A, y1.data());
        std::vector<float> h(static_cast<size_t>(nCtx) * sA);
        convolveGelu(
            pool, scratch, nCtx, 2, nFrames, A,
            [&](int f) {
                return Frame{&y1[static_cast<size_t>(f) * sA], 1};
            },
            m.conv2f.data(), m.conv2b, A, h.data());
        std::vector<float>().swap(y1);
        pool.forEach(nCtx, rowChunk(pool, nCtx), [&](int r0, int r1) {
            const size_t i0 = static_cast<size_t>(r0) * sA, i1 = static_cast<size_t>(r1) * sA;
            for (size_t i = i0; i < i1; ++i) h[i] += m.encPe[i];
        });

        BlockBuffers buffers(nCtx, A);
        for (const EncLayer& L : m.enc) {
            throwIfCancelled(cancelled);
            residualBlock(pool, scratch, L, buffers, h.data(), nCtx, A, hp.nAudioHead, cancelled);
        }
        out.enc.resize(h.size());
        pool.forEach(nCtx, rowChunk(pool, nCtx), [&](int r0, int r1) {
            layerNorm(&h[static_cast<size_t>(r0) * sA], r1 - r0, A, m.lnPost, &out.enc[static_cast<size_t>(r0) * sA]);
        });
    }
    // The blocks' buffers are gone before the cross-attention memory is built: they set the peak.
    for (Scratch& s : scratch) s = Scratch{};
    crossKeysValues(pool, scratch, m, hp, out, cancelled);
}

} // namespace ambrel

// Ambrel: the text decoder (model.py's TextDecoder): one step feeds a token to each of
// n rows, through the residual attention blocks with their self-attention cache and
// cross-attention over the encoder output, to the logits of the tied token embedding.
#include "src/Model.h"

#include "ambrel/Error.h"
#include "kernels/Kernels.h"
#include "src/Layers.h"
#include "src/ModelWeights.h"
#include "src/StepThreads.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace ambrel {

using kernels::GgmlType;

namespace {

// One decoder step over n rows: row b is a token at positions[b] of caches[b].
class DecoderStep {
public:
    // Sizes every buffer for n rows once. x, u, q, k, v and o hold n*T floats, hidden holds n*4*T
    // for the MLP, and each worker gets a scores row long enough for the larger of the text
    // context and the encoder context. d is the per-head width T/H and scale is 1/sqrt(d); for T
    // 512 and H 8, d is 64 and scale 0.125.
    DecoderStep(const ModelWeights& m, const Hparams& hp, StepThreads& pool, const EncoderOutput& enc,
                KvCache* const* caches, const int* positions, int n)
        : m_(m), pool_(pool), enc_(enc), caches_(caches), positions_(positions), n_(n), T_(hp.nTextState),
          H_(hp.nTextHead), d_(T_ / H_), V_(hp.nVocab), scale_(1.0f / std::sqrt(static_cast<float>(d_))),
          x_(static_cast<size_t>(n) * T_), u_(x_.size()), q_(x_.size()), k_(x_.size()), v_(x_.size()), o_(x_.size()),
          hidden_(static_cast<size_t>(n) * 4 * T_), vHalf_(static_cast<size_t>(T_)),
          scores_(static_cast<size_t>(pool.size()),
                  std::vector<float>(static_cast<size_t>(std::max(hp.nTextCtx, enc.nCtx)))) {}

    // x = token embedding + positional embedding.
    void embed(const int32_t* tokens) {
        const auto type = static_cast<GgmlType>(m_.tokEmb->type);
        for (int b = 0; b < n_; ++b) {
            const int32_t tok = tokens[b];
            // The id is checked before row(tok) is used, so a bad id never indexes the embedding
            // table.
            if (tok < 0 || tok >= V_) throw Error("token id " + std::to_string(tok) + " is outside the vocabulary");
            float* xr = &x_[static_cast<size_t>(b) * T_];
            kernels::toFloat(type, m_.tokEmb->row(tok), xr, static_cast<size_t>(T_));
            // Model::step has already checked every position against the text context, so this
            // positional row exists.
            const float* pe = m_.decPe + static_cast<size_t>(positions_[b]) * T_;
            for (int i = 0; i < T_; ++i) xr[i] += pe[i];
        }
    }

    // A residual attention block: x += self-attention(ln(x)); x += cross-attention(ln(x));
    // x += mlp(ln(x)).
    void block(int l) {
        const DecLayer& L = m_.dec[static_cast<size_t>(l)];
        // Each sublayer normalises x into u, writes its own result back into u, and adds u to x.
        // Reusing u is possible because each result is added before the next normalisation.
        layerNorm(x_.data(), n_, T_, L.attnLn, u_.data());
        selfAttention(L.attn, l);
        addToX(u_);
        layerNorm(x_.data(), n_, T_, L.crossLn, u_.data());
        crossAttention(L.cross, l);
        addToX(u_);
        layerNorm(x_.data(), n_, T_, L.mlpLn, u_.data());
        // The MLP expands each row to 4*T floats in hidden, then projects back to T floats in u.
        linearRows(pool_, {{L.m0w, L.m0b, hidden_.data(), true}}, u_.data(), n_, scratch_);
        linearRows(pool_, {{L.m2w, L.m2b, u_.data()}}, hidden_.data(), n_, scratch_);
        addToX(u_);
    }

    // The logits of the last row, or of every row: ln(x) . token_embedding^T, each
    // embedding row read once for all rows.
    void logits(bool everyRow, float* out) {
        // Without everyRow only the last row is normalised and written to out; with it, row r goes
        // to out + r*V.
        const int first = everyRow ? 0 : n_ - 1, rows = n_ - first;
        const TensorView& emb = *m_.tokEmb;
        std::vector<float> xl(static_cast<size_t>(rows) * T_);
        layerNorm(&x_[static_cast<size_t>(first) * T_], rows, T_, m_.decLn, xl.data());
        // For embedding types with an integer dot, the normalised rows are quantized once here and
        // shared by every vocabulary chunk; the scale offset xo/32 is the block index, one scale
        // per 32 floats.
        const bool integer = kernels::hasIntegerDot(static_cast<GgmlType>(emb.type));
        const Int8Rows xq = integer ? quantizeRows(xl.data(), rows, T_) : Int8Rows{};
        pool_.forEach(V_, 512, [&](int t0, int t1) {
            for (int r = 0; r < rows; ++r) {
                const size_t xo = static_cast<size_t>(r) * T_;
                storedRowProducts(emb, t0, t1, &xl[xo], integer ? xq.q.data() + xo : nullptr,
                                  integer ? xq.d.data() + xo / 32 : nullptr, out + static_cast<size_t>(r) * V_ + t0);
            }
        });
    }

private:
    // Attention over each row's own cache, the row's key and value stored first; u = its output.
    void selfAttention(const Attn& a, int l) {
        // The key projection is given no bias; q, k and v are all computed from the same
        // normalised u.
        linearRows(pool_, {{a.qw, a.qb, q_.data()}, {a.kw, nullptr, k_.data()}, {a.vw, a.vb, v_.data()}}, u_.data(), n_,
                   scratch_);
        for (int b = 0; b < n_; ++b) {
            KvCache& cache = *caches_[b];
            // Keys are cached in half precision, one row per (layer, position). Values are cached
            // transposed, one row of length nCtx per channel, so channel c of this row's value
            // goes to column positions_[b] of row c.
            kernels::floatToHalfRow(&k_[static_cast<size_t>(b) * T_], cache.kAt(l, positions_[b]),
                                    static_cast<size_t>(T_));
            kernels::floatToHalfRow(&v_[static_cast<size_t>(b) * T_], vHalf_.data(), static_cast<size_t>(T_));
            for (int c = 0; c < T_; ++c) cache.vtAt(l, c)[positions_[b]] = vHalf_[static_cast<size_t>(c)];
        }
        // For each (row, head) the keys start at position 0 with stride T and offset hd*d, and the
        // values start at channel hd*d of the transposed cache with stride nCtx. The length
        // positions_[b] + 1 includes the token just stored, so it attends to itself.
        attendEveryHead([&](int b, int hd) {
            KvCache& cache = *caches_[b];
            return HeadMemory{cache.kAt(l, 0) + hd * d_, static_cast<size_t>(T_), cache.vtAt(l, hd * d_),
                              static_cast<size_t>(cache.nCtx), positions_[b] + 1};
        });
        // The output projection reads o and writes u, which block then adds to x.
        linearRows(pool_, {{a.ow, a.ob, u_.data()}}, o_.data(), n_, scratch_);
    }

    // Attention over the encoder output's keys and values of this layer; u = its output.
    void crossAttention(const Attn& a, int l) {
        linearRows(pool_, {{a.qw, a.qb, q_.data()}}, u_.data(), n_, scratch_);
        const int nCtx = enc_.nCtx;
        const uint16_t* keys = enc_.crossK[static_cast<size_t>(l)].data();
        const uint16_t* values = enc_.crossVt[static_cast<size_t>(l)].data();
        // Cross keys are laid out head by head, each head a contiguous block of nCtx keys of width
        // d, and values are transposed per head. Every row sees the same nCtx encoder positions,
        // so the row index is ignored.
        attendEveryHead([&](int, int hd) {
            return HeadMemory{keys + static_cast<size_t>(hd) * nCtx * d_, static_cast<size_t>(d_),
                              values + static_cast<size_t>(hd * d_) * nCtx, static_cast<size_t>(nCtx), nCtx};
        });
        linearRows(pool_, {{a.ow, a.ob, u_.data()}}, o_.data(), n_, scratch_);
    }

    // o = every row's heads attending with the queries q, (row, head) pairs over the threads.
    template <class Memory>
    void attendEveryHead(Memory memory) {
        // Work items are (row, head) pairs numbered j = b*H + hd. The worker index w selects that
        // thread's own scores buffer, so threads never share scratch memory.
        pool_.forEachWorker(n_ * H_, 1, [&](int w, int j0, int j1) {
            float* scores = scores_[static_cast<size_t>(w)].data();
            for (int j = j0; j < j1; ++j) {
                // With H 8, j = 19 is row 2, head 3, and its offset is 2*T + 3*d.
                const int b = j / H_, hd = j % H_;
                const size_t at = static_cast<size_t>(b) * T_ + static_cast<size_t>(hd) * d_;
                attendHead(&q_[at], d_, scale_, memory(b, hd), scores, &o_[at]);
            }
        });
    }

    void addToX(const std::vector<float>& y) {
        for (size_t i = 0; i < x_.size(); ++i) x_[i] += y[i];
    }

    const ModelWeights& m_;
    StepThreads& pool_;
    const EncoderOutput& enc_;
    KvCache* const* caches_;
    const int* positions_;
    const int n_, T_, H_, d_, V_;
    const float scale_;
    std::vector<float> x_, u_, q_, k_, v_, o_, hidden_;
    std::vector<uint16_t> vHalf_;
    std::vector<std::vector<float>> scores_; // one row per worker thread
    std::vector<float> scratch_;             // f32 weights of a prompt batch's products
};

} // namespace

// The buffers are reallocated and zeroed only when the total size changes, so a cache of the same
// shape keeps its contents; later decode calls depend on this to see earlier keys and values.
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

void Model::decode(const EncoderOutput& enc, KvCache& cache, const int32_t* tokens, int n, int nPast,
                   float* logits) const {
    if (n <= 0) throw Error("decode called without tokens");
    // All n tokens share one cache at consecutive positions nPast .. nPast+n-1, and only the last
    // row's logits are written.
    std::vector<KvCache*> caches(static_cast<size_t>(n), &cache);
    std::vector<int> positions(static_cast<size_t>(n));
    for (int b = 0; b < n; ++b) positions[static_cast<size_t>(b)] = nPast + b;
    step(enc, caches.data(), tokens, positions.data(), n, logits, false);
}

// Each row has its own cache and position here, and every row's logits are written, n*V floats in
// total.
void Model::decodeRows(const EncoderOutput& enc, KvCache* const* caches, const int32_t* tokens, const int* positions,
                       int n, float* logits) const {
    if (n <= 0) throw Error("decode called without tokens");
    step(enc, caches, tokens, positions, n, logits, true);
}

void Model::step(const EncoderOutput& enc, KvCache* const* caches, const int32_t* tokens, const int* positions, int n,
                 float* logits, bool allLogits) const {
    const ModelWeights& m = *weights_;
    const Hparams& hp = hparams();
    // Every position must lie inside the text context before any cache is initialised or written.
    for (int b = 0; b < n; ++b)
        if (positions[b] < 0 || positions[b] >= hp.nTextCtx)
            throw Error("decoder context overflow: position " + std::to_string(positions[b]) + ", model has " +
                        std::to_string(hp.nTextCtx));
    // crossK must hold exactly one entry per decoder layer.
    if (enc.nCtx <= 0 || enc.nCtx > hp.nAudioCtx || enc.crossK.size() != m.dec.size())
        throw Error("encoder output does not fit the model");
    for (int b = 0; b < n; ++b) caches[b]->init(hp.nTextLayer, hp.nTextCtx, hp.nTextState);
    // The order is required: embed fills x, each block updates it and stores its key and value in
    // the caches, and logits reads the final x.
    DecoderStep s(m, hp, *stepThreads_, enc, caches, positions, n);
    s.embed(tokens);
    for (int l = 0; l < hp.nTextLayer; ++l) s.block(l);
    s.logits(allLogits, logits);
}

} // namespace ambrel

// Ambrel: the Whisper network: the encoder (Encoder.cpp), its
// cross-attention keys/values, the decoder with a KV cache and its logits (Decoder.cpp),
// built from the layer pieces in Layers.cpp. Weights stay in the mapped file in their
// stored type (bound in Model.cpp); the encoder converts one layer's matrices at a time
// to f32 for OpenBLAS sgemm, the decoder's matrix-vector products read the stored rows
// directly through the vector kernels. Both share their work out over the model's step
// threads.
#pragma once

#include "src/ModelFile.h"
#include "src/Mel.h"
#include "src/Tokenizer.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace ambrel {

// Output of one encoder run (one 30 s window): encoder states and, per decoder
// layer, the cross-attention keys by head [head][frame][T/heads] and transposed
// values [T][frame] in f16.
struct EncoderOutput {
    int nCtx = 0;
    int nState = 0;
    std::vector<float> enc; // [nCtx][nState], after ln_post
    std::vector<std::vector<uint16_t>> crossK;
    std::vector<std::vector<uint16_t>> crossVt;
};

// Self-attention cache of one decoder sequence.
// Keys by position, values transposed: a head's scores and its weighted sum of values
// are each one pass of dot products over rows.
struct KvCache {
    int nLayer = 0, nCtx = 0, nState = 0;
    std::vector<uint16_t> k, vt; // k [layer][pos][nState], vt [layer][nState][pos]
    void init(int layers, int ctx, int state);
    uint16_t* kAt(int layer, int pos) { return k.data() + (static_cast<size_t>(layer) * nCtx + pos) * nState; }
    uint16_t* vtAt(int layer, int channel) {
        return vt.data() + (static_cast<size_t>(layer) * nState + channel) * nCtx;
    }
};

struct ModelWeights;
class StepThreads;

class Model {
public:
    // `threads` (the caller included) share the encoder's phases and each decoder step's products.
    explicit Model(std::shared_ptr<const ModelFile> file, int threads = 1);

    const Hparams& hparams() const { return file_->hparams(); }
    const ModelFile& file() const { return *file_; }
    const Tokenizer& tokenizer() const { return tokenizer_; }

    // Runs the encoder on mel frames [seek, seek + 2*nCtx) (zeros past the end); nCtx is
    // the number of encoder positions, at most nAudioCtx (0 = nAudioCtx, the whole window).
    // Throws CancelledError between layers and their phases once *cancelled is set.
    void encode(const Mel& mel, int seek, EncoderOutput& out, int nCtx = 0,
                const std::atomic<bool>* cancelled = nullptr) const;

    // Feeds `n` tokens at positions nPast..nPast+n-1 (cache entries beyond nPast are
    // overwritten) and writes the logits of the last one (n_vocab values).
    void decode(const EncoderOutput& enc, KvCache& cache, const int32_t* tokens, int n, int nPast, float* logits) const;
    // Feeds one token to each of n independent sequences (token b at positions[b] of
    // caches[b]), reading every weight once for all of them; logits holds n rows.
    void decodeRows(const EncoderOutput& enc, KvCache* const* caches, const int32_t* tokens, const int* positions,
                    int n, float* logits) const;

    int nVocab() const { return hparams().nVocab; }

private:
    // One decoder step of n rows; logits of every row, or of the last one only.
    void step(const EncoderOutput& enc, KvCache* const* caches, const int32_t* tokens, const int* positions, int n,
              float* logits, bool allLogits) const;

    std::shared_ptr<const ModelFile> file_;
    Tokenizer tokenizer_;
    std::shared_ptr<const ModelWeights> weights_;
    std::shared_ptr<StepThreads> stepThreads_;
};

} // namespace ambrel

// Ambrel: the Whisper network's weights bound from the model file, and the step threads
// the encoder (Encoder.cpp) and the decoder (Decoder.cpp) share their work with.
#include "src/Model.h"

#include "kernels/Kernels.h"
#include "src/ModelWeights.h"
#include "src/StepThreads.h"

#include <string>

namespace ambrel {

using kernels::GgmlType;

// The tokenizer is built from the file's vocabulary and nVocab before any weight is bound.
Model::Model(std::shared_ptr<const ModelFile> file, int threads)
    : file_(std::move(file)), tokenizer_(file_->vocab(), file_->hparams().nVocab),
      stepThreads_(std::make_shared<StepThreads>(threads)) {
    auto bound = std::make_shared<ModelWeights>();
    const ModelFile& f = *file_;
    // T binds the stored tensor itself, in its file type; ModelFile::tensor throws if the name is
    // missing.
    auto T = [&](const std::string& n) { return &f.tensor(n); };
    // V makes an f32 copy (biases, norms, positional embeddings) held in the ModelWeights, so the
    // returned pointer lasts as long as weights_.
    auto V = [&](const std::string& n) {
        const TensorView& t = f.tensor(n);
        // Multiplies all four extents; ModelFile pads unused ones with 1.
        std::vector<float> v(static_cast<size_t>(t.ne[0] * t.ne[1] * t.ne[2] * t.ne[3]));
        kernels::portable::toFloat(static_cast<GgmlType>(t.type), t.data, v.data(), v.size());
        bound->vectors.push_back(std::move(v));
        return static_cast<const float*>(bound->vectors.back().data());
    };
    // Only the query, value and out biases are read; the file holds no key bias.
    auto attn = [&](const std::string& p) {
        return Attn{T(p + ".query.weight"), T(p + ".key.weight"), T(p + ".value.weight"), T(p + ".out.weight"),
                    V(p + ".query.bias"),   V(p + ".value.bias"), V(p + ".out.bias")};
    };
    auto ln = [&](const std::string& p) { return LN{V(p + ".weight"), V(p + ".bias")}; };
    bound->encPe = V("encoder.positional_embedding");
    bound->conv1b = V("encoder.conv1.bias");
    bound->conv2b = V("encoder.conv2.bias");
    const Hparams& hp = f.hparams();
    for (int i = 0; i < hp.nAudioLayer; ++i) {
        const std::string p = "encoder.blocks." + std::to_string(i);
        bound->enc.push_back(EncLayer{attn(p + ".attn"), ln(p + ".attn_ln"), ln(p + ".mlp_ln"), T(p + ".mlp.0.weight"),
                                      T(p + ".mlp.2.weight"), V(p + ".mlp.0.bias"), V(p + ".mlp.2.bias")});
    }
    bound->lnPost = ln("encoder.ln_post");
    bound->decPe = V("decoder.positional_embedding");
    bound->tokEmb = T("decoder.token_embedding.weight");
    for (int i = 0; i < hp.nTextLayer; ++i) {
        const std::string p = "decoder.blocks." + std::to_string(i);
        bound->dec.push_back(DecLayer{attn(p + ".attn"), attn(p + ".cross_attn"), ln(p + ".attn_ln"),
                                      ln(p + ".cross_attn_ln"), ln(p + ".mlp_ln"), T(p + ".mlp.0.weight"),
                                      T(p + ".mlp.2.weight"), V(p + ".mlp.0.bias"), V(p + ".mlp.2.bias")});
    }
    bound->decLn = ln("decoder.ln");
    // The convolution kernels are three-dimensional, so three extents cover them; each is
    // converted to f32 whole.
    auto conv = [](const TensorView* t, std::vector<float>& out) {
        const size_t n = static_cast<size_t>(t->ne[0] * t->ne[1] * t->ne[2]);
        out.resize(n);
        kernels::toFloat(static_cast<GgmlType>(t->type), t->data, out.data(), n);
    };
    conv(T("encoder.conv1.weight"), bound->conv1f);
    conv(T("encoder.conv2.weight"), bound->conv2f);
    // Published only after every tensor is bound, as a pointer to const.
    weights_ = bound;
}

} // namespace ambrel

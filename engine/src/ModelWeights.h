// Ambrel: the network's weights as Model binds them from the file (model.py's parameter
// names). Matrices are read in place from the mapped file; the small f32 vectors (biases,
// LayerNorm, positional embeddings) are copied once into aligned storage, since tensor
// data in the file can start at any byte offset.
#pragma once

#include "src/ModelFile.h"

#include <vector>

namespace ambrel {

struct Attn {
    const TensorView *qw, *kw, *vw, *ow;
    const float *qb, *vb, *ob; // the key projection has no bias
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

struct ModelWeights {
    const float *encPe, *conv1b, *conv2b;
    std::vector<EncLayer> enc;
    LN lnPost;
    const float* decPe;
    const TensorView* tokEmb;
    std::vector<DecLayer> dec;
    LN decLn;
    std::vector<float> conv1f, conv2f;       // conv kernels as f32 (small)
    std::vector<std::vector<float>> vectors; // owned copies of the f32 vectors
};

} // namespace ambrel

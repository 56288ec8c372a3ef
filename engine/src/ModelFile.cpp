/*
 * Maps a ggml Whisper model file read-only, or takes a caller's buffer, and parses it in one
 * forward pass with a bounds-checked little-endian Cursor: magic, hyperparameter header, mel
 * filter bank, vocabulary, then tensor records to the end of the file. Each header field is
 * range-checked, and the weight type derived from ftype fixes, through expectedTensors, the exact
 * name, shape and type of every tensor the file must hold. Matched records are erased from that
 * table, so unknown, duplicate, misshapen, wrongly typed and missing tensors each fail with an
 * Error naming the file. TensorViews point into the file's bytes; only the filters and the
 * vocabulary are copied.
 */
#include "src/ModelFile.h"

#include "ambrel/Error.h"
#include "kernels/GgmlType.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <sstream>
#include <unordered_map>

namespace ambrel {

namespace {

// Compared with the first four bytes read as a little-endian u32.
constexpr uint32_t kMagic = 0x67676d6c;

// A tensor the header says must exist: dimension count, four extents padded with 1, and type id.
struct Expected {
    int nDims;
    int64_t ne[4];
    int32_t type;
};

// Renders a name for an error message: printable ASCII as is, other bytes as \xNN, at most 80
// bytes, then '...' when longer.
std::string printable(const uint8_t* p, size_t n) {
    std::string s;
    for (size_t i = 0; i < n && i < 80; ++i) {
        const unsigned char c = p[i];
        if (c >= 0x20 && c < 0x7f) {
            s += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            s += buf;
        }
    }
    if (n > 80) s += "...";
    return s;
}

std::string shapeText(int nDims, const int64_t* ne) {
    std::string s = "[";
    for (int i = 0; i < nDims; ++i) {
        if (i) s += ", ";
        s += std::to_string(ne[i]);
    }
    return s + "]";
}

// Reads little-endian values with bounds checks; every failure names the section.
class Cursor {
public:
    // file_ is a reference, so the Cursor must not outlive the string it is given; parseAll passes
    // the member path_.
    Cursor(const uint8_t* d, size_t n, const std::string& file) : d_(d), n_(n), file_(file) {}
    size_t pos() const { return p_; }
    size_t left() const { return n_ - p_; }
    bool atEnd() const { return p_ == n_; }

    [[noreturn]] void fail(const std::string& what) const { throw Error("model file '" + file_ + "': " + what); }
    // Every read calls this first, so a short file throws with the section name and offset instead
    // of reading past the end.
    void need(size_t bytes, const char* section) const {
        if (bytes > left()) {
            std::ostringstream s;
            s << "file is truncated in " << section << " at offset " << p_ << " (needs " << bytes << " bytes, "
              << left() << " left)";
            fail(s.str());
        }
    }
    uint32_t u32(const char* section) {
        need(4, section);
        // Bytes are assembled low to high, so the result does not depend on the host's byte order.
        uint32_t v = static_cast<uint32_t>(d_[p_]) | (static_cast<uint32_t>(d_[p_ + 1]) << 8) |
                     (static_cast<uint32_t>(d_[p_ + 2]) << 16) | (static_cast<uint32_t>(d_[p_ + 3]) << 24);
        p_ += 4;
        return v;
    }
    int32_t i32(const char* section) { return static_cast<int32_t>(u32(section)); }
    float f32(const char* section) {
        uint32_t b = u32(section);
        // memcpy reinterprets the bits without the aliasing problems of a pointer cast.
        float f;
        std::memcpy(&f, &b, 4);
        return f;
    }
    // Returns a pointer into the buffer, not a copy; it is valid as long as the buffer is.
    const uint8_t* bytes(size_t n, const char* section) {
        need(n, section);
        const uint8_t* r = d_ + p_;
        p_ += n;
        return r;
    }

private:
    const uint8_t* d_;
    size_t n_;
    size_t p_ = 0;
    const std::string& file_;
};

// Both bounds are inclusive.
void checkRange(Cursor& c, const char* name, int32_t v, int32_t lo, int32_t hi) {
    if (v < lo || v > hi) {
        std::ostringstream s;
        s << "header field " << name << " = " << v << " is out of range (" << lo << ".." << hi << ")";
        c.fail(s.str());
    }
}

int32_t ftypeToWeightType(Cursor& c, int32_t ftype) {
    if (ftype < 0 || ftype >= 100000) c.fail("header field ftype = " + std::to_string(ftype) + " is out of range");
    // Only the remainder modulo 1000 selects the type: ftype 1007 has base 7 and maps to type 8.
    const int32_t base = ftype % 1000;
    switch (base) {
    case 0:
        return 0; // F32
    case 1:
        return 1; // F16
    case 2:
        return 2; // Q4_0
    case 3:
        return 3; // Q4_1
    case 7:
        return 8; // Q8_0
    case 8:
        return 6; // Q5_0
    case 9:
        return 7; // Q5_1
    default:
        break;
    }
    // Bases 10 to 14 get their own message; fail never returns, so control cannot fall off the
    // end.
    if (base >= 10 && base <= 14)
        c.fail("weight type ftype " + std::to_string(ftype) + " (k-quant) is not supported by Ambrel");
    c.fail("header field ftype = " + std::to_string(ftype) + " names no supported weight type");
}

// ne[0] is the row length: mlp.0.weight [n, 4n] holds 4n rows of n values.
std::unordered_map<std::string, Expected> expectedTensors(const Hparams& hp, int32_t wtype) {
    const int64_t A = hp.nAudioState, T = hp.nTextState, M = hp.nMels, V = hp.nVocab;
    const int64_t Ca = hp.nAudioCtx, Ct = hp.nTextCtx;
    const int32_t W = wtype;
    // Convolution kernels are type 0 in a type-0 model and type 1 otherwise; biases, norms and
    // positional embeddings are always type 0.
    const int32_t C = wtype == 0 ? 0 : 1;
    const int32_t F = 0;
    std::unordered_map<std::string, Expected> e;
    auto add1 = [&](const std::string& n, int64_t a, int32_t t) { e[n] = Expected{1, {a, 1, 1, 1}, t}; };
    auto add2 = [&](const std::string& n, int64_t a, int64_t b, int32_t t) { e[n] = Expected{2, {a, b, 1, 1}, t}; };
    auto add3 = [&](const std::string& n, int64_t a, int64_t b, int64_t c, int32_t t) {
        e[n] = Expected{3, {a, b, c, 1}, t};
    };
    add2("encoder.positional_embedding", A, Ca, F);
    add3("encoder.conv1.weight", 3, M, A, C);
    add2("encoder.conv1.bias", 1, A, F);
    add3("encoder.conv2.weight", 3, A, A, C);
    add2("encoder.conv2.bias", 1, A, F);
    // No key bias is expected, so a record of that name is rejected as unknown.
    auto attn = [&](const std::string& p, int64_t n) {
        add2(p + ".query.weight", n, n, W);
        add1(p + ".query.bias", n, F);
        add2(p + ".key.weight", n, n, W);
        add2(p + ".value.weight", n, n, W);
        add1(p + ".value.bias", n, F);
        add2(p + ".out.weight", n, n, W);
        add1(p + ".out.bias", n, F);
    };
    auto ln = [&](const std::string& p, int64_t n) {
        add1(p + ".weight", n, F);
        add1(p + ".bias", n, F);
    };
    auto mlp = [&](const std::string& p, int64_t n) {
        add2(p + ".mlp.0.weight", n, 4 * n, W);
        add1(p + ".mlp.0.bias", 4 * n, F);
        add2(p + ".mlp.2.weight", 4 * n, n, W);
        add1(p + ".mlp.2.bias", n, F);
    };
    for (int i = 0; i < hp.nAudioLayer; ++i) {
        const std::string p = "encoder.blocks." + std::to_string(i);
        attn(p + ".attn", A);
        ln(p + ".attn_ln", A);
        mlp(p, A);
        ln(p + ".mlp_ln", A);
    }
    ln("encoder.ln_post", A);
    add2("decoder.positional_embedding", T, Ct, F);
    // Outside the blocks, the token embedding is the one tensor stored in the weight type.
    add2("decoder.token_embedding.weight", T, V, W);
    for (int i = 0; i < hp.nTextLayer; ++i) {
        const std::string p = "decoder.blocks." + std::to_string(i);
        attn(p + ".attn", T);
        ln(p + ".attn_ln", T);
        attn(p + ".cross_attn", T);
        ln(p + ".cross_attn_ln", T);
        mlp(p, T);
        ln(p + ".mlp_ln", T);
    }
    ln("decoder.ln", T);
    return e;
}

} // namespace

// Only open() sets mapping_; a ModelFile from parse() borrows bytes the caller must keep alive,
// since every TensorView points into them.
ModelFile::~ModelFile() {
    if (mapping_) munmap(mapping_, size_);
}

std::shared_ptr<const ModelFile> ModelFile::open(const std::string& path, bool populate) {
    // O_CLOEXEC keeps the descriptor out of child processes.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Error("model file '" + path + "': cannot open: " + std::strerror(errno));
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        throw Error("model file '" + path + "': cannot stat: " + std::strerror(e));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        throw Error("model file '" + path + "': not a regular file");
    }
    // An empty file has nothing to map.
    if (st.st_size == 0) {
        ::close(fd);
        throw Error("model file '" + path + "': file is empty");
    }
    const size_t size = static_cast<size_t>(st.st_size);
    // MAP_POPULATE reads the file in now rather than on first touch; the mapping stays valid after
    // the descriptor is closed.
    void* m = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | (populate ? MAP_POPULATE : 0), fd, 0);
    // errno is saved first because close() may change it.
    const int e = errno;
    ::close(fd);
    if (m == MAP_FAILED) throw Error("model file '" + path + "': cannot map: " + std::strerror(e));
    std::shared_ptr<ModelFile> f(new ModelFile());
    f->path_ = path;
    f->data_ = static_cast<const uint8_t*>(m);
    f->size_ = size;
    f->mapping_ = m;
    // If parsing throws, the shared_ptr frees the ModelFile and its destructor unmaps the file.
    f->parseAll();
    return f;
}

// Parses bytes the caller owns; nothing is mapped or copied beyond the filters and vocabulary.
std::shared_ptr<const ModelFile> ModelFile::parse(const uint8_t* data, size_t size, const std::string& name) {
    std::shared_ptr<ModelFile> f(new ModelFile());
    f->path_ = name;
    f->data_ = data;
    f->size_ = size;
    f->parseAll();
    return f;
}

// Throws instead of returning null, so binding code needs no checks.
const TensorView& ModelFile::tensor(const std::string& name) const {
    auto it = tensors_.find(name);
    if (it == tensors_.end()) throw Error("model file '" + path_ + "': tensor '" + name + "' is missing");
    return it->second;
}

void ModelFile::parseAll() {
    Cursor c(data_, size_, path_);
    // Gives a clearer message than the truncation error reading the magic would.
    if (size_ < 4) c.fail("file is too short to be a ggml model (" + std::to_string(size_) + " bytes)");
    const uint32_t magic = c.u32("magic");
    if (magic != kMagic) {
        std::ostringstream s;
        s << "bad magic 0x" << std::hex << magic << " (expected 0x" << kMagic << ", a ggml Whisper model)";
        c.fail(s.str());
    }
    const char* H = "the header";
    // Eleven int32 fields, in this fixed order.
    hp_.nVocab = c.i32(H);
    hp_.nAudioCtx = c.i32(H);
    hp_.nAudioState = c.i32(H);
    hp_.nAudioHead = c.i32(H);
    hp_.nAudioLayer = c.i32(H);
    hp_.nTextCtx = c.i32(H);
    hp_.nTextState = c.i32(H);
    hp_.nTextHead = c.i32(H);
    hp_.nTextLayer = c.i32(H);
    hp_.nMels = c.i32(H);
    hp_.ftype = c.i32(H);

    // Only these three vocabulary sizes pass.
    if (hp_.nVocab < 51864 || hp_.nVocab > 51866)
        c.fail("header field n_vocab = " + std::to_string(hp_.nVocab) +
               " is not a Whisper vocabulary size (51864, 51865 or 51866)");
    checkRange(c, "n_audio_ctx", hp_.nAudioCtx, 1, 1500);
    checkRange(c, "n_audio_state", hp_.nAudioState, 1, 8192);
    checkRange(c, "n_audio_head", hp_.nAudioHead, 1, 256);
    checkRange(c, "n_audio_layer", hp_.nAudioLayer, 1, 256);
    checkRange(c, "n_text_ctx", hp_.nTextCtx, 16, 4096);
    checkRange(c, "n_text_state", hp_.nTextState, 1, 8192);
    checkRange(c, "n_text_head", hp_.nTextHead, 1, 256);
    checkRange(c, "n_text_layer", hp_.nTextLayer, 1, 256);
    checkRange(c, "n_mels", hp_.nMels, 1, 512);
    if (hp_.nAudioState % hp_.nAudioHead != 0)
        c.fail("n_audio_state " + std::to_string(hp_.nAudioState) + " is not a multiple of n_audio_head " +
               std::to_string(hp_.nAudioHead));
    if (hp_.nTextState % hp_.nTextHead != 0)
        c.fail("n_text_state " + std::to_string(hp_.nTextState) + " is not a multiple of n_text_head " +
               std::to_string(hp_.nTextHead));
    // The encoder and decoder must share one state width.
    if (hp_.nTextState != hp_.nAudioState)
        c.fail("n_text_state " + std::to_string(hp_.nTextState) + " differs from n_audio_state " +
               std::to_string(hp_.nAudioState));
    wtype_ = ftypeToWeightType(c, hp_.ftype);
    const int bs = kernels::blockSize(wtype_);
    // Weight rows are n_audio_state or four times that long, so this keeps every row a whole
    // number of blocks.
    if (hp_.nAudioState % bs != 0)
        c.fail("n_audio_state " + std::to_string(hp_.nAudioState) + " is not a multiple of the " +
               kernels::typeName(wtype_) + " block size " + std::to_string(bs));

    // Mel filters.
    const char* MF = "the mel filter block";
    const int32_t nMel = c.i32(MF);
    const int32_t nFft = c.i32(MF);
    if (nMel != hp_.nMels)
        c.fail("mel filter block has n_mel = " + std::to_string(nMel) +
               " but the header says n_mels = " + std::to_string(hp_.nMels));
    if (nFft != 201) c.fail("mel filter block has n_fft = " + std::to_string(nFft) + " (expected 201)");
    nFft_ = nFft;
    const size_t nFilter = static_cast<size_t>(nMel) * static_cast<size_t>(nFft);
    // Checks that the whole block fits before resizing, so a truncated file fails before
    // allocating.
    c.need(nFilter * 4, MF);
    filters_.resize(nFilter);
    for (size_t i = 0; i < nFilter; ++i) {
        filters_[i] = c.f32(MF);
        if (!std::isfinite(filters_[i])) c.fail("mel filter block holds a non-finite value");
    }

    // Vocabulary.
    const char* VB = "the vocabulary block";
    const int32_t nTokens = c.i32(VB);
    // eot is 50257 for vocabularies of 51865 or more and 50256 otherwise; the stored token count
    // may not exceed it.
    const int32_t eot = hp_.nVocab >= 51865 ? 50257 : 50256;
    if (nTokens < 0 || nTokens > eot)
        c.fail("vocabulary has " + std::to_string(nTokens) + " tokens (expected 0.." + std::to_string(eot) + ")");
    // Each token needs at least its 4-byte length, so a count the remaining bytes cannot hold
    // fails before reserve.
    if (static_cast<size_t>(nTokens) * 4 > c.left()) c.need(static_cast<size_t>(nTokens) * 4, VB);
    vocab_.reserve(static_cast<size_t>(nTokens));
    for (int32_t i = 0; i < nTokens; ++i) {
        const uint32_t len = c.u32(VB);
        if (len > 4096)
            c.fail("vocabulary token " + std::to_string(i) + " has length " + std::to_string(len) + " (at most 4096)");
        const uint8_t* b = c.bytes(len, VB);
        vocab_.emplace_back(reinterpret_cast<const char*>(b), len);
    }

    // Tensors.
    auto expected = expectedTensors(hp_, wtype_);
    // Records run to the exact end of the file: three int32, nDims extents, the name, then the
    // data, with no padding.
    while (!c.atEnd()) {
        const size_t recordStart = c.pos();
        if (c.left() < 12) {
            c.fail("file ends inside a tensor record header at offset " + std::to_string(recordStart) + " (" +
                   std::to_string(c.left()) + " trailing bytes; the file is truncated or has bytes appended)");
        }
        const char* TR = "a tensor record";
        const int32_t nDims = c.i32(TR);
        const int32_t nameLen = c.i32(TR);
        const int32_t ttype = c.i32(TR);
        const std::string at = " (tensor record at offset " + std::to_string(recordStart) + ")";
        if (nDims < 1 || nDims > 4) c.fail("tensor has n_dims = " + std::to_string(nDims) + at);
        if (nameLen < 1 || nameLen > 256)
            c.fail("tensor name length " + std::to_string(nameLen) + " is out of range" + at);
        int64_t ne[4] = {1, 1, 1, 1};
        for (int i = 0; i < nDims; ++i) ne[i] = c.i32(TR);
        const uint8_t* nameBytes = c.bytes(static_cast<size_t>(nameLen), TR);
        const std::string name(reinterpret_cast<const char*>(nameBytes), static_cast<size_t>(nameLen));
        auto it = expected.find(name);
        if (it == expected.end()) {
            // Matched names are erased from expected below, so a second record with the same name
            // lands here as a duplicate.
            if (tensors_.count(name)) c.fail("duplicate tensor '" + printable(nameBytes, name.size()) + "'" + at);
            c.fail("unknown tensor '" + printable(nameBytes, name.size()) + "'" + at);
        }
        const Expected ex = it->second;
        for (int i = 0; i < nDims; ++i)
            if (ne[i] < 1) c.fail("tensor '" + name + "' has dimension " + std::to_string(ne[i]) + at);
        bool shapeOk = nDims == ex.nDims;
        // All four extents are compared, so the padding 1s must match too.
        for (int i = 0; i < 4 && shapeOk; ++i) shapeOk = ne[i] == ex.ne[i];
        if (!shapeOk)
            c.fail("tensor '" + name + "' has shape " + shapeText(nDims, ne) + ", expected " +
                   shapeText(ex.nDims, ex.ne) + at);
        if (ttype != ex.type)
            c.fail("tensor '" + name + "' has type " + std::to_string(ttype) + " (" + kernels::typeName(ttype) +
                   "), expected " + kernels::typeName(ex.type) + at);
        // Shapes were checked against the header, whose ranges keep this product small.
        const int64_t nel = ne[0] * ne[1] * ne[2] * ne[3];
        const int bsz = kernels::blockSize(ttype);
        // A row must be whole blocks for nbytes to count every value.
        if (ne[0] % bsz != 0) c.fail("tensor '" + name + "' row length is not a multiple of the block size" + at);
        // The number of blocks times the bytes per block, read with the same truncation check as
        // every other section.
        const size_t nbytes = static_cast<size_t>(nel / bsz) * static_cast<size_t>(kernels::blockBytes(ttype));
        const std::string sec = "the data of tensor '" + name + "'";
        const uint8_t* data = c.bytes(nbytes, sec.c_str());
        TensorView tv;
        tv.name = name;
        tv.type = ttype;
        tv.nDims = nDims;
        for (int i = 0; i < 4; ++i) tv.ne[i] = ne[i];
        tv.data = data;
        tv.nbytes = nbytes;
        // offset is measured from the start of the file's bytes.
        tv.offset = static_cast<size_t>(data - data_);
        tensors_.emplace(name, std::move(tv));
        expected.erase(it);
    }
    // A file with an empty tensor section gets this message before the count of missing tensors.
    if (tensors_.empty()) c.fail("file holds no tensors");
    if (!expected.empty()) {
        // Name the first missing tensor in a stable order.
        std::string first;
        // unordered_map order is unspecified, so the smallest name is picked to keep the message
        // the same from run to run.
        for (const auto& kv : expected)
            if (first.empty() || kv.first < first) first = kv.first;
        c.fail("file is incomplete: " + std::to_string(expected.size()) + " tensor(s) missing, e.g. '" + first + "'");
    }
}

} // namespace ambrel

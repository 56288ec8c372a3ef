// Ambrel: reader and validator for the legacy ggml Whisper model file
// (see ../shared/oracle/GGML_WHISPER_FORMAT.md). The file is memory-mapped and
// every tensor is kept in its stored type; nothing is trusted before it has
// been checked against the header and the file's length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ambrel {

struct Hparams {
    int32_t nVocab = 0;
    int32_t nAudioCtx = 0;
    int32_t nAudioState = 0;
    int32_t nAudioHead = 0;
    int32_t nAudioLayer = 0;
    int32_t nTextCtx = 0;
    int32_t nTextState = 0;
    int32_t nTextHead = 0;
    int32_t nTextLayer = 0;
    int32_t nMels = 0;
    int32_t ftype = 0;
};

// A tensor as stored in the file (data points into the mapping).
struct TensorView {
    std::string name;
    int32_t type = 0; // ggml type id
    int nDims = 0;
    int64_t ne[4] = {1, 1, 1, 1};
    const uint8_t* data = nullptr;
    size_t nbytes = 0;
    size_t offset = 0; // of the data in the file

    int64_t rowLength() const { return ne[0]; }
    int64_t rows() const { return ne[1] * ne[2] * ne[3]; }
    size_t rowBytes() const { return nbytes / static_cast<size_t>(rows()); }
    const uint8_t* row(int64_t i) const { return data + static_cast<size_t>(i) * rowBytes(); }
};

class ModelFile {
public:
    // Maps and validates a file. Throws ambrel::Error with a message naming
    // the file and what is wrong. `populate` reads every page in now.
    static std::shared_ptr<const ModelFile> open(const std::string& path, bool populate = false);
    // Validates a buffer the caller keeps alive (fuzzing, tests).
    static std::shared_ptr<const ModelFile> parse(const uint8_t* data, size_t size,
                                                  const std::string& name = "<memory>");

    ~ModelFile();
    ModelFile(const ModelFile&) = delete;
    ModelFile& operator=(const ModelFile&) = delete;

    const std::string& path() const { return path_; }
    size_t fileSize() const { return size_; }
    const Hparams& hparams() const { return hp_; }
    int32_t weightType() const { return wtype_; }                     // ggml type of the big matrices
    int nFft() const { return nFft_; }                                // frequency bins of the filters (201)
    const std::vector<float>& melFilters() const { return filters_; } // [n_mel][n_fft]
    const std::vector<std::string>& vocab() const { return vocab_; }  // file tokens (raw bytes)
    const TensorView& tensor(const std::string& name) const;          // throws if absent
    const std::map<std::string, TensorView>& tensors() const { return tensors_; }

private:
    ModelFile() = default;
    void parseAll();

    std::string path_;
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    void* mapping_ = nullptr; // munmap on destruction when set
    Hparams hp_;
    int32_t wtype_ = 0;
    int nFft_ = 0;
    std::vector<float> filters_;
    std::vector<std::string> vocab_;
    std::map<std::string, TensorView> tensors_;
};

} // namespace ambrel

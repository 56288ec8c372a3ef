// Ambrel: Whisper vocabulary, special tokens and byte-level token text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ambrel {

struct SpecialTokens {
    int32_t eot = 0, sot = 0, translate = 0, transcribe = 0, solm = 0, prev = 0, nosp = 0, notimestamps = 0, beg = 0;
};

class Tokenizer {
public:
    // vocab: raw bytes of file tokens 0..n_tokens-1; specials derived from nVocab.
    Tokenizer(std::vector<std::string> vocab, int32_t nVocab);

    int32_t nVocab() const { return nVocab_; }
    bool multilingual() const { return multilingual_; }
    int numLanguages() const { return numLanguages_; }
    const SpecialTokens& special() const { return sp_; }

    // Raw bytes of a text token; empty for specials, timestamps and ids the file lacks.
    const std::string& bytes(int32_t id) const;
    // Printable name ("[_BEG_]", "[_TT_5]", ...) for any id; the bytes for text tokens.
    std::string display(int32_t id) const;
    bool isTimestamp(int32_t id) const { return id >= sp_.beg; }
    // Text of a token sequence: concatenated bytes of ids < eot.
    std::string text(const std::vector<int32_t>& ids) const;

    // Language table (whisper order: en 0, zh 1, ...). -1 if unknown.
    static int languageIndex(const std::string& code);
    static const char* languageCode(int index);
    static int languageTableSize();
    int32_t languageToken(int index) const { return sp_.sot + 1 + index; }

private:
    std::vector<std::string> vocab_;
    int32_t nVocab_;
    bool multilingual_;
    int numLanguages_;
    SpecialTokens sp_;
};

} // namespace ambrel

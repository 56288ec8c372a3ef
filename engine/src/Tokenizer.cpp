/*
 * Maps token ids to the file's raw token bytes or to printable names, and derives every
 * special-token id from the vocabulary size alone. Ids below eot index the vocabulary; in a
 * multilingual vocabulary the task, timestamp and other specials shift by numLanguages - 98. The
 * language-code table is static and shared by all instances. languageToken(i) is sot + 1 + i, so a
 * table index and a token id convert directly.
 */
#include "src/Tokenizer.h"

namespace ambrel {

namespace {
// clang-format off
const char* const kLanguages[] = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
    "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue",
};
// clang-format on
constexpr int kNumLanguages = sizeof(kLanguages) / sizeof(kLanguages[0]);
// bytes returns a reference, so the empty result it gives for ids without text must outlive every
// call.
const std::string kEmpty;
} // namespace

Tokenizer::Tokenizer(std::vector<std::string> vocab, int32_t nVocab)
    : vocab_(std::move(vocab)), nVocab_(nVocab), multilingual_(nVocab >= 51865) {
    // For example, nVocab 51865 gives 99 languages and dt = 1: translate 50358, notimestamps
    // 50363, beg 50364. With nVocab 51866 there are 100 languages and beg is 50365.
    numLanguages_ = nVocab - 51765 - (multilingual_ ? 1 : 0);
    if (multilingual_) {
        const int dt = numLanguages_ - 98;
        sp_.eot = 50257;
        sp_.sot = 50258;
        sp_.translate = 50357 + dt;
        sp_.transcribe = 50358 + dt;
        sp_.solm = 50359 + dt;
        sp_.prev = 50360 + dt;
        sp_.nosp = 50361 + dt;
        sp_.notimestamps = 50362 + dt;
        sp_.beg = 50363 + dt;
    } else {
        sp_.eot = 50256;
        sp_.sot = 50257;
        sp_.translate = 50357;
        sp_.transcribe = 50358;
        sp_.solm = 50359;
        sp_.prev = 50360;
        sp_.nosp = 50361;
        sp_.notimestamps = 50362;
        sp_.beg = 50363;
    }
}

const std::string& Tokenizer::bytes(int32_t id) const {
    // Ids at or above eot give no text, even when the vocabulary vector holds an entry for them.
    if (id < 0 || id >= sp_.eot || static_cast<size_t>(id) >= vocab_.size()) return kEmpty;
    return vocab_[static_cast<size_t>(id)];
}

std::string Tokenizer::display(int32_t id) const {
    if (id >= 0 && id < sp_.eot && static_cast<size_t>(id) < vocab_.size()) return vocab_[static_cast<size_t>(id)];
    if (id == sp_.eot) return "[_EOT_]";
    if (id == sp_.sot) return "[_SOT_]";
    // Language tokens occupy sot+1 through sot+numLanguages; an index past the static table prints
    // as "?".
    if (id > sp_.sot && id <= sp_.sot + numLanguages_) {
        const int l = id - sp_.sot - 1;
        return std::string("[_LANG_") + (l < kNumLanguages ? kLanguages[l] : "?") + "]";
    }
    if (id == sp_.translate) return "[_TRANSLATE_]";
    if (id == sp_.transcribe) return "[_TRANSCRIBE_]";
    if (id == sp_.solm) return "[_SOLM_]";
    if (id == sp_.prev) return "[_PREV_]";
    if (id == sp_.nosp) return "[_NOSP_]";
    if (id == sp_.notimestamps) return "[_NOT_]";
    if (id == sp_.beg) return "[_BEG_]";
    // Timestamp ids are numbered from beg, so beg+5 prints "[_TT_5]"; any id at or above nVocab
    // falls through to the extra-token name.
    if (id > sp_.beg && id < nVocab_) return "[_TT_" + std::to_string(id - sp_.beg) + "]";
    return "[_extra_token_" + std::to_string(id) + "]";
}

std::string Tokenizer::text(const std::vector<int32_t>& ids) const {
    std::string s;
    for (int32_t id : ids) s += bytes(id);
    return s;
}

// Accepts any code in the table, including one past a given model's language count; callers
// compare the index against numLanguages themselves.
int Tokenizer::languageIndex(const std::string& code) {
    for (int i = 0; i < kNumLanguages; ++i)
        if (code == kLanguages[i]) return i;
    return -1;
}

// Returns an empty code for an index outside the table.
const char* Tokenizer::languageCode(int index) { return index >= 0 && index < kNumLanguages ? kLanguages[index] : ""; }

int Tokenizer::languageTableSize() { return kNumLanguages; }

} // namespace ambrel

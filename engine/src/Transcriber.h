// Ambrel: a whole transcription of 16 kHz mono samples - spectrogram, language,
// the window loop with seeking and text context, temperature fallback with
// greedy and seeded sampling decoders, no-speech handling, segments
// (format notes section 10). One Transcriber per transcription; the Model is
// shared and never modified.
#pragma once

#include "ambrel/Result.h"
#include "src/Model.h"
#include "src/WindowDecoder.h"

#include <functional>
#include <string>
#include <vector>

namespace ambrel {

class Transcriber {
public:
    Transcriber(const Model& model, DecodingOptions options);

    // Throws CancelledError once the options' cancelled flag is set.
    TranscriptionResult run(const float* samples, size_t n);

    // Language detection on the window at seek 0 of `mel` (multilingual models):
    // returns the language index; `enc` holds that window's encoder output afterwards.
    int detectLanguage(const Mel& mel, EncoderOutput& enc, std::vector<float>* probs = nullptr);

    // Whether the options and the model lead to no-timestamps decoding.
    bool timestampsOff() const;
    std::vector<int32_t> initialPrompt(int languageIndex) const;

private:
    // Encoder positions for the window at `seek`: all of them unless shortClipEncoding applies.
    int encoderPositions(const Mel& mel, int seek) const;
    struct Attempt;
    void decodeWindow(const EncoderOutput& enc, const std::vector<int32_t>& prompt, int seek, int seekEnd, float t,
                      Attempt& out);

    const Model& model_;
    DecodingOptions opt_;
    Timings timings_;
};

} // namespace ambrel

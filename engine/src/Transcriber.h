// Ambrel: a whole transcription of 16 kHz mono samples (the
// reference's transcribe): spectrogram, language, the window loop with seeking and text
// context, temperature fallback with greedy and seeded sampling decoders, no-speech
// handling, segments. One Transcriber per transcription; the Model is shared and never
// modified.
#pragma once

#include "ambrel/DecodingOptions.h"
#include "ambrel/Result.h"
#include "src/Model.h"

#include <cstdint>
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
    int detectLanguage(const Mel& mel, EncoderOutput& enc);

    // Whether the options and the model lead to no-timestamps decoding.
    bool timestampsOff() const;
    std::vector<int32_t> initialPrompt(int languageIndex) const;

private:
    struct Attempt;

    // The language to transcribe: the one asked for, else detected (`encoded`: enc then
    // holds the window at seek 0); its code goes to `code`.
    int chooseLanguage(const Mel& mel, EncoderOutput& enc, bool& encoded, std::string& code);
    // Encoder positions for the window at `seek`: all of them unless shortClipEncoding applies.
    int encoderPositions(const Mel& mel, int seek) const;
    void encode(const Mel& mel, int seek, EncoderOutput& enc);
    // The prompt at temperature t: the text context (below t = 0.5), then the initial prompt.
    std::vector<int32_t> windowPrompt(const std::vector<int32_t>& context, const std::vector<int32_t>& promptInit,
                                      float t) const;
    Attempt decodeWithFallback(const EncoderOutput& enc, const std::vector<int32_t>& context,
                               const std::vector<int32_t>& promptInit, int seek, int seekEnd);
    Attempt decodeWindow(const EncoderOutput& enc, const std::vector<int32_t>& prompt, int seek, int seekEnd, float t);
    void addSegments(const Attempt& att, int seek, std::vector<Segment>& segments) const;

    const Model& model_;
    DecodingOptions opt_;
    std::vector<float> temperatures_; // of the fallback, the first one first
    Timings timings_;
};

} // namespace ambrel

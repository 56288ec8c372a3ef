// Ambrel: what a transcription returns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ambrel {

struct Segment {
    int64_t t0 = 0;              // start, in units of 10 ms
    int64_t t1 = 0;              // end, in units of 10 ms
    std::string text;            // raw token bytes (UTF-8 unless a character is split)
    std::vector<int32_t> tokens; // ids including timestamp tokens (and a final eot if kept)
    float noSpeechProb = 0.f;
};

struct Timings {
    double loadMs = 0;  // model load (engine creation); copied into each result
    double audioMs = 0; // reading and resampling the file
    double melMs = 0;
    double encodeMs = 0;
    double decodeMs = 0;  // decoder calls and sampling
    int decoderCalls = 0; // single-token and prompt batches
    int encoderCalls = 0;
};

// Diagnostics of one decoded 30 s window (used by the golden tests).
struct WindowTrace {
    int seek = 0;
    std::vector<int32_t> prompt;
    std::vector<int32_t> tokens; // the chosen decoder's tokens
    float temperature = 0.f;
    float noSpeechProb = 0.f;
    double avgLogprob = 0;
    bool failed = false;
};

struct TranscriptionResult {
    std::string text; // all segment texts joined
    std::string language;
    std::vector<Segment> segments;
    Timings timings;
    std::vector<WindowTrace> windows;
};

} // namespace ambrel

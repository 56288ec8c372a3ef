// Ambrel: the options of one transcription (Engine::transcribe).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace ambrel {

struct DecodingOptions {
    // "auto" detects the language (multilingual models); English-only models always use "en".
    std::string language = "auto";
    bool translate = false;
    bool noTimestamps = false;
    bool singleSegment = false;
    // At most this many tokens per 30 s window, timestamps included; 0 = no limit.
    // (whisper.cpp's max_tokens = N yields N+1 tokens; Ambrel's N yields N. See engine/README.md.)
    int maxTokens = 0;
    float temperature = 0.0f;
    float temperatureInc = 0.2f; // 0 disables the fallback
    int bestOf = 5;              // sampling decoders at temperature > 0
    bool suppressBlank = true;
    float maxInitialTs = 1.0f;
    float entropyThreshold = 2.4f;
    float logprobThreshold = -1.0f;
    float noSpeechThreshold = 0.6f;
    int maxTextContext = 16384; // n_max_text_ctx
    // whisper.cpp's rule: a model with 2 decoder layers and n_vocab != 51866 is a
    // first-release distilled model and runs without timestamps.
    bool distilledRule = true;
    uint32_t seed = 0; // sampling decoder j uses std::mt19937(seed + j) per attempt
    // A window with less than 30 s of audio is encoded only over the frames that hold
    // audio plus a 1 s margin (rounded up to 64 positions) instead of the full 30 s.
    // Faster for short clips; the model was trained on full windows, so tokens can drift.
    bool shortClipEncoding = false;
    // Caller-owned flag, alive for the call; set from any thread, the call throws CancelledError.
    const std::atomic<bool>* cancelled = nullptr;
};

} // namespace ambrel

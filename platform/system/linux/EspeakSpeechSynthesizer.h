#pragma once

#include "system/SpeechSynthesizer.h"

// espeak-ng's library with its American English voice, 16-bit mono at espeak-ng's rate (22050 Hz).
// espeak-ng's state is process-wide: it is set up on the first call and kept until the process
// ends, and every call of every instance must come from the same thread.
class EspeakSpeechSynthesizer : public SpeechSynthesizer {
public:
    void speak(const QString& text, const QString& aiffPath) override;
};

#pragma once

#include <QString>

class SpeechSynthesizer {
public:
    virtual ~SpeechSynthesizer() = default;
    // Writes `text`, spoken, as a new AIFF file at `aiffPath`, blocking until it is done. Fails
    // with SpeechSynthesisError, or AudioError when the file cannot be written; a partial file
    // may then remain, for the caller to remove. Not thread-safe: make every call from one thread.
    virtual void speak(const QString& text, const QString& aiffPath) = 0;
};

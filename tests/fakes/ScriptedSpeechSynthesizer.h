#pragma once

#include "audio/AudioFile.h"
#include "system/SpeechSynthesisError.h"
#include "system/SpeechSynthesizer.h"

#include <QStringList>
#include <cmath>
#include <numbers>
#include <optional>
#include <string>

// Speaks every text as the same known sound: a 440 Hz tone of `amplitude` (0 for silence) lasting
// `seconds`, 16-bit mono AIFF at `sampleRate`. With `error` set it fails after writing the file,
// like a synthesizer that broke off. Records the texts and files it was given.
class ScriptedSpeechSynthesizer : public SpeechSynthesizer {
public:
    void speak(const QString& text, const QString& aiffPath) override
    {
        texts << text;
        paths << aiffPath;
        const AudioFormat format{sampleRate, 1, SampleFormat::int16};
        const auto frames = uint32_t(sampleRate * seconds);
        std::shared_ptr<PcmBuffer> tone = PcmBuffer::create(format.processingFormat(), frames);
        for (uint32_t i = 0; i < frames; ++i)
            tone->floatChannelData()[0][i] = amplitude * float(std::sin(2 * std::numbers::pi * 440.0 * i / sampleRate));
        tone->setFrameLength(frames);
        AudioFile::createForWriting(aiffPath, format)->write(*tone);
        if (error)
            throw SpeechSynthesisError(*error);
    }

    double sampleRate = 22050.0;
    double seconds = 1.0;
    float amplitude = 0.5f;
    std::optional<std::string> error;
    QStringList texts;
    QStringList paths;
};

/*
 * Speaks text into an AIFF file with espeak-ng. The library is set up once per process in
 * synchronous mode, with a callback that collects samples into the vector passed through each
 * synthesis call. speak then converts those 16-bit samples to floats in a PCM buffer and writes
 * them through AudioFile.
 */
#include "EspeakSpeechSynthesizer.h"

#include "system/SpeechSynthesisError.h"

#include "audio/AudioFile.h"

#include <espeak-ng/espeak_ng.h>
#include <vector>

namespace {

void check(espeak_ng_STATUS status)
{
    if (status == ENS_OK)
        return;
    // Every status other than OK becomes a SpeechSynthesisError carrying espeak-ng's own text for
    // that status.
    char message[512];
    espeak_ng_GetStatusCodeMessage(status, message, sizeof message);
    throw SpeechSynthesisError(std::string("espeak-ng: ") + message);
}

// espeak-ng hands out the samples of one synthesis in pieces.
int collectSamples(short* samples, int count, espeak_EVENT* events)
{
    // user_data is the vector given to espeak_ng_Synthesize. A null or empty chunk adds nothing,
    // and returning 0 lets synthesis continue.
    auto* collected = static_cast<std::vector<short>*>(events->user_data);
    if (samples && count > 0)
        collected->insert(collected->end(), samples, samples + count);
    return 0;
}

// Not the legacy espeak_Initialize: it exits the process when its data is missing.
void initializeOnce()
{
    static bool initialized = false;
    // The flag is set only after every step has succeeded, so a failed setup throws and runs again
    // on the next call.
    if (initialized)
        return;
    espeak_ng_InitializePath(nullptr);  // $ESPEAK_DATA_PATH, else the installed espeak-ng-data
    espeak_ng_ERROR_CONTEXT context = nullptr;
    const espeak_ng_STATUS status = espeak_ng_Initialize(&context);
    // The error context is cleared whether or not initialisation succeeded, before check can
    // throw.
    espeak_ng_ClearErrorContext(&context);
    check(status);
    check(espeak_ng_InitializeOutput(ENOUTPUT_MODE_SYNCHRONOUS, 0, nullptr));
    check(espeak_ng_SetVoiceByName("en-us"));
    espeak_SetSynthCallback(collectSamples);
    initialized = true;
}

}  // namespace

void EspeakSpeechSynthesizer::speak(const QString& text, const QString& aiffPath)
{
    initializeOnce();
    const QByteArray utf8 = text.toUtf8();
    std::vector<short> samples;
    // The length includes the terminating NUL; synthesis starts at character position 0. In
    // synchronous mode the callback has filled `samples` by the time this returns.
    check(espeak_ng_Synthesize(utf8.constData(), size_t(utf8.size()) + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8,
                               nullptr, &samples));
    if (samples.empty())
        throw SpeechSynthesisError("espeak-ng produced no speech for \"" + utf8.toStdString() + "\"");

    const AudioFormat spoken{double(espeak_ng_GetSampleRate()), 1, SampleFormat::int16};
    std::shared_ptr<PcmBuffer> buffer = PcmBuffer::create(spoken.processingFormat(), uint32_t(samples.size()));
    if (!buffer)
        throw SpeechSynthesisError("No memory for the synthesized speech");
    float* out = buffer->floatChannelData()[0];
    for (size_t i = 0; i < samples.size(); ++i)
        out[i] = float(samples[i]) / 32768.0f;
    buffer->setFrameLength(uint32_t(samples.size()));
    AudioFile::createForWriting(aiffPath, spoken)->write(*buffer);
}

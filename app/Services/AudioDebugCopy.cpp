// AudioRecorderService: the debug copy of a recording, as the recogniser would hear it.

#include "AudioRecorderService.h"

#include "Core/Log.h"

#include "audio/AudioError.h"
#include "audio/SampleRateConverter.h"

#include <QDir>
#include <QStandardPaths>
#include <chrono>

namespace {

const AudioFormat debugFileFormat { 16000.0, 1, SampleFormat::int16 };

} // namespace

uint32_t AudioRecorderService::debugCopyCapacity(double recordingSampleRate, uint32_t recordingFrames)
{
    return uint32_t(debugFileFormat.sampleRate / recordingSampleRate * recordingFrames) + 4096;
}

void AudioRecorderService::saveDebugCopy(const QString& recording)
{
    const QString folder = debugFolder();
    QDir().mkpath(folder);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const QString debugPath = QStringLiteral("%1/recording_%2.wav").arg(folder).arg(seconds);

    try {
        std::unique_ptr<AudioFile> source = AudioFile::openForReading(recording);
        std::unique_ptr<AudioFile> debugFile = AudioFile::createForWriting(debugPath, debugFileFormat);

        std::unique_ptr<SampleRateConverter> converter = SampleRateConverter::create(source->processingFormat(), debugFile->processingFormat());
        if (!converter)
            return;
        const auto frames = uint32_t(source->length());
        if (frames == 0)
            return;
        std::shared_ptr<PcmBuffer> input = PcmBuffer::create(source->processingFormat(), frames);
        if (!input)
            return;
        source->read(*input);

        std::shared_ptr<PcmBuffer> output = PcmBuffer::create(debugFile->processingFormat(), debugCopyCapacity(source->fileFormat().sampleRate, input->frameLength()));
        if (!output)
            return;
        bool inputGiven = false;
        const SampleRateConverter::Result result = converter->convert(*output, [&](SampleRateConverter::InputStatus& status) -> const PcmBuffer* {
            if (inputGiven) {
                status = SampleRateConverter::InputStatus::endOfStream;
                return nullptr;
            }
            inputGiven = true;
            status = SampleRateConverter::InputStatus::haveData;
            return input.get();
        });
        if (result.status == SampleRateConverter::OutputStatus::error || result.error || output->frameLength() == 0) {
            logLine(QStringLiteral("🐛 DEBUG convert failed: %1").arg(result.error ? QString::fromStdString(*result.error) : QStringLiteral("nil")));
            return;
        }
        debugFile->write(*output);
        logLine(QStringLiteral("🐛 DEBUG saved recording: %1").arg(debugPath));
    } catch (const AudioError& error) {
        logLine(QStringLiteral("🐛 DEBUG save failed: %1").arg(QString::fromUtf8(error.what())));
    }
}

QString AudioRecorderService::debugFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::DesktopLocation) + QStringLiteral("/murlo-debug");
}

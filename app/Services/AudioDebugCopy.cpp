// AudioRecorderService: the debug copy of a recording, as the recogniser would hear it.

#include "AudioRecorderService.h"

#include "Core/Log.h"

#include "audio/SampleRateConverter.h"

#include <QDir>
#include <QStandardPaths>
#include <chrono>

namespace {

// The copy is always 16 kHz mono 16-bit, whatever the recording's format.
const AudioFormat debugFileFormat{16000.0, 1, SampleFormat::int16};
// Frames read, and frames written, at a time: memory stays small however long the recording.
constexpr uint32_t blockFrames = 16384;

}  // namespace

void AudioRecorderService::saveDebugCopy(const QString& recording)
{
    const QString folder = debugFolder();
    QDir().mkpath(folder);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Named by Unix time in seconds, so two copies saved within one second get the same path.
    const QString debugPath = QStringLiteral("%1/recording_%2.wav").arg(folder).arg(seconds);

    // Called from the clean-up: nothing may escape it, not even running out of memory.
    try {
        std::unique_ptr<AudioFile> source = AudioFile::openForReading(recording);
        std::unique_ptr<AudioFile> debugFile = AudioFile::createForWriting(debugPath, debugFileFormat);

        std::unique_ptr<SampleRateConverter> converter =
            SampleRateConverter::create(source->processingFormat(), debugFile->processingFormat());
        // An empty recording, or formats with no converter, end quietly with nothing logged.
        if (!converter || source->length() == 0)
            return;
        std::shared_ptr<PcmBuffer> input = PcmBuffer::create(source->processingFormat(), blockFrames);
        std::shared_ptr<PcmBuffer> output = PcmBuffer::create(debugFile->processingFormat(), blockFrames);
        if (!input || !output)
            return;
        // The converter pulls input through this: each call reads up to blockFrames frames, and a
        // read that yields none signals end of stream.
        const auto nextBlock = [&](SampleRateConverter::InputStatus& status) -> const PcmBuffer* {
            source->read(*input);
            status = input->frameLength() > 0 ? SampleRateConverter::InputStatus::haveData
                                              : SampleRateConverter::InputStatus::endOfStream;
            return input.get();
        };
        // Starts as haveData so the loop runs at least once.
        SampleRateConverter::Result result{SampleRateConverter::OutputStatus::haveData, std::nullopt};
        // Each round fills output and writes it; the loop stops on the first status other than
        // haveData, and an error stops it before that block is written.
        while (result.status == SampleRateConverter::OutputStatus::haveData) {
            result = converter->convert(*output, nextBlock);
            if (result.status == SampleRateConverter::OutputStatus::error || result.error)
                break;
            debugFile->write(*output);
        }
        // An empty debug file counts as failure too; "nil" is logged when the converter gave no
        // message.
        if (result.status == SampleRateConverter::OutputStatus::error || result.error || debugFile->length() == 0) {
            logLine(QStringLiteral("🐛 DEBUG convert failed: %1")
                        .arg(result.error ? QString::fromStdString(*result.error) : QStringLiteral("nil")));
            return;
        }
        logLine(QStringLiteral("🐛 DEBUG saved recording: %1").arg(debugPath));
    } catch (const std::exception& error) {
        logLine(QStringLiteral("🐛 DEBUG save failed: %1").arg(QString::fromUtf8(error.what())));
    }
}

QString AudioRecorderService::debugFolder()
{
    // Under the user's desktop folder, created on demand by saveDebugCopy.
    return QStandardPaths::writableLocation(QStandardPaths::DesktopLocation) + QStringLiteral("/murlo-debug");
}

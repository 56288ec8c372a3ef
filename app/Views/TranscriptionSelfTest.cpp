/*
 * Runs a self-test of transcription. It speaks a fixed sentence into an audio file, converts that
 * to 16 kHz mono float samples, waits for the transcription service, transcribes the file and
 * publishes the transcript or the error's text. runTranscriptionTest starts at most one run, as a
 * coroutine that holds only a guarded pointer to this object. Synthesis runs on one serial queue
 * and conversion on a background worker. Each temporary file is removed on success and on failure.
 */
#include "TranscriptionSelfTest.h"

#include "Core/BackgroundWork.h"
#include "Core/CaseError.h"
#include "Core/Log.h"
#include "Core/MainThreadTask.h"
#include "Core/SerialQueue.h"
#include "Services/TimeStamp.h"
#include "Services/TranscriptionService.h"
#include "TestError.h"

#include "audio/AudioError.h"
#include "audio/AudioFile.h"
#include "audio/SampleRateConverter.h"
#include "audio/TemporaryDirectory.h"
#include "system/linux/EspeakSpeechSynthesizer.h"

#include <QFile>

namespace {

const QString sentence = QStringLiteral("Hello, this is a test of the Murlo transcription system.");
const AudioFormat testAudioFormat{16000.0, 1, SampleFormat::float32};
// One second of audio per output block at the 16 kHz test rate.
constexpr uint32_t convertedBlockFrames = 16000;

// espeak-ng is not thread-safe: every synthesis in the process runs on this one thread, which
// also keeps the main thread free while it speaks.
SerialQueue& synthesisQueue()
{
    static auto* queue = new SerialQueue(QStringLiteral("com.murlo.speechSynthesisQueue"));
    return *queue;
}

SpeechSynthesizer& desktopSynthesizer()
{
    static EspeakSpeechSynthesizer synthesizer;
    return synthesizer;
}

QString testFileLocation(const QString& folder, const QString& extension)
{
    // A folder "/tmp/x" gives "/tmp/x/murlo_test_<time>.wav". The time is read at each call, so
    // the speech file and the test file need not share it.
    return QStringLiteral("%1/murlo_test_%2.%3").arg(folder, decimalText(currentTimeStamp()), extension);
}

// Blocking. Everything is set up before the test file exists, so a refusal leaves none behind.
void writeTestAudio(const QString& speechFile, const QString& testFile)
{
    std::unique_ptr<AudioFile> speech = AudioFile::openForReading(speechFile);
    const AudioFormat spoken = speech->processingFormat();
    if (!spoken.isValid())
        throw TestError(TestError::Case::audioFormatError);
    std::unique_ptr<SampleRateConverter> converter = SampleRateConverter::create(spoken, testAudioFormat);
    if (!converter)
        throw TestError(TestError::Case::converterError);
    // The whole recording is read into a single buffer as long as the file.
    std::shared_ptr<PcmBuffer> whole = PcmBuffer::create(spoken, uint32_t(speech->length()));
    std::shared_ptr<PcmBuffer> converted = PcmBuffer::create(testAudioFormat, convertedBlockFrames);
    if (!whole || !converted)
        throw TestError(TestError::Case::bufferError);
    speech->read(*whole);

    bool given = false;
    // The converter is given the whole buffer once: the first call reports data, and every later
    // call reports the end of the stream.
    const SampleRateConverter::InputBlock input = [&](SampleRateConverter::InputStatus& status) -> const PcmBuffer* {
        status = given ? SampleRateConverter::InputStatus::endOfStream : SampleRateConverter::InputStatus::haveData;
        given = true;
        return whole.get();
    };
    std::unique_ptr<AudioFile> test = AudioFile::createForWriting(testFile, testAudioFormat);
    try {
        for (;;) {
            // Each pass fills the block and writes what it holds. The loop ends once the converter
            // reports the end of the stream.
            const SampleRateConverter::Result result = converter->convert(*converted, input);
            if (result.status == SampleRateConverter::OutputStatus::error)
                throw AudioError(result.error.value_or("Sample-rate conversion failed"));
            test->write(*converted);
            if (result.status == SampleRateConverter::OutputStatus::endOfStream)
                return;
        }
    } catch (...) {
        // The writer is closed before its file is removed; the error then goes on to the caller.
        test.reset();
        QFile::remove(testFile);
        throw;
    }
}

}  // namespace

TranscriptionSelfTest::TranscriptionSelfTest(QObject* parent)
    : TranscriptionSelfTest(TranscriptionService::shared(), desktopSynthesizer(), parent)
{
}

TranscriptionSelfTest::TranscriptionSelfTest(TranscriptionService& service, SpeechSynthesizer& synthesizer,
                                             QObject* parent)
    : QObject(parent)
    , m_service(service)
    , m_synthesizer(synthesizer)
{
}

QString TranscriptionSelfTest::testSentence() const
{
    return sentence;
}

void TranscriptionSelfTest::runTranscriptionTest()
{
    // One run at a time: a second would use the engine alongside the first.
    if (m_isTestingTranscription)
        return;
    // A new run clears the last result and error, so the views never show an old outcome beside a
    // running test.
    setIsTestingTranscription(true);
    setTestResult({});
    setTestError({});
    QPointer<TranscriptionSelfTest> self(this);
    startOnMainThread([self] { return run(self); });
}

QCoro::Task<> TranscriptionSelfTest::run(QPointer<TranscriptionSelfTest> self)
{
    if (!self)
        co_return;
    // The window may close while the run goes on: after each wait, `self` may be gone.
    TranscriptionService& service = self->m_service;
    const QString text = sentence;
    QString testFile;
    try {
        logLine(QStringLiteral("🧪 Creating test audio with text: \"%1\"").arg(text));
        testFile = co_await self->createTestAudio(text);
        logLine(QStringLiteral("🧪 Test audio created at: ") + testFile);

        if (!service.isInitialized()) {
            logLine(QStringLiteral("🧪 Model not ready — waiting for setup to finish…"));
            co_await service.waitUntilReady();
        }
        // Checked again: if the wait ends without an initialized service, the run fails as
        // serviceNotAvailable.
        if (!service.isInitialized())
            throw TestError(TestError::Case::serviceNotAvailable);

        logLine(QStringLiteral("🧪 Starting transcription..."));
        const QString transcript = co_await service.transcribe(testFile);
        logLine(QStringLiteral("🧪 Transcription result: \"%1\"").arg(transcript));
        // The file is removed even if the window has closed; the results are set only while self
        // still exists.
        QFile::remove(testFile);
        if (self) {
            self->setTestResult(transcript);
            self->setIsTestingTranscription(false);
        }
    } catch (const std::exception& error) {
        logLine(QStringLiteral("🧪 Test failed: ") + errorLogText(error));
        // Empty when the audio was never made; createTestAudio removes its own files.
        if (!testFile.isEmpty())
            QFile::remove(testFile);
        if (self) {
            self->setTestError(QString::fromUtf8(error.what()));
            self->setIsTestingTranscription(false);
        }
    }
}

// text is taken by value, so it lives in the coroutine's frame across its waits.
QCoro::Task<QString> TranscriptionSelfTest::createTestAudio(QString text)
{
    const std::optional<QString> folder = userTemporaryDirectory();
    // Thrown before any file exists, so nothing needs removing.
    if (!folder)
        throw AudioError("No private temporary folder for the test audio");
    const QString speechFile = testFileLocation(*folder, QStringLiteral("aiff"));
    // Nothing of this object is used after the first wait: its window may close meanwhile.
    SpeechSynthesizer* synthesizer = &m_synthesizer;
    try {
        auto speak = [synthesizer, text, speechFile] { synthesizer->speak(text, speechFile); };
        co_await synthesisQueue().run(std::move(speak));
        const QString testFile = testFileLocation(*folder, QStringLiteral("wav"));
        auto convert = [speechFile, testFile] {
            writeTestAudio(speechFile, testFile);
            // The speech file is removed as soon as the test file is written; after a failure, the
            // catch below removes it instead.
            QFile::remove(speechFile);
            return testFile;
        };
        co_return co_await runInBackground(std::move(convert));
    } catch (...) {
        QFile::remove(speechFile);
        throw;
    }
}

void TranscriptionSelfTest::setIsTestingTranscription(bool value)
{
    m_isTestingTranscription = value;
    emit isTestingTranscriptionChanged();
}

void TranscriptionSelfTest::setTestResult(const QString& value)
{
    m_testResult = value;
    emit testResultChanged();
}

void TranscriptionSelfTest::setTestError(const QString& value)
{
    m_testError = value;
    emit testErrorChanged();
}

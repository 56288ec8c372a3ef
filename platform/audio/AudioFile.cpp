/*
 * Wraps a libsndfile handle and converts between the program's non-interleaved float buffers and
 * the interleaved frames libsndfile takes. createForWriting picks the container from the extension
 * and the sample encoding from the format, then creates the file exclusively before handing its
 * descriptor to libsndfile. openForReading reports the file's rate, its channels and a float or
 * 16-bit encoding. write and read share one scratch vector for interleaving. The length starts at
 * 0 for a new file and at the file's frame count when opened.
 */
#include "AudioFile.h"

#include "audio/AudioError.h"

#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

namespace {

// Reads errno, so it must be called straight after the failing system call.
std::string describe(const QString& path, const char* what)
{
    return QStringLiteral("%1 \"%2\": %3")
        .arg(QString::fromUtf8(what), path, QString::fromUtf8(std::strerror(errno)))
        .toStdString();
}

// The suffix is matched without regard to case, and 0 means an unsupported type: "take.WAV" gives
// WAV and "take.mp3" gives 0.
int containerFor(const QString& path)
{
    const QString extension = QFileInfo(path).suffix().toLower();
    if (extension == QLatin1String("caf"))
        return SF_FORMAT_CAF;
    if (extension == QLatin1String("wav"))
        return SF_FORMAT_WAV;
    if (extension == QLatin1String("aiff") || extension == QLatin1String("aif"))
        return SF_FORMAT_AIFF;
    return 0;
}

}  // namespace

AudioFile::AudioFile(SNDFILE* file, const AudioFormat& fileFormat, int64_t length)
    : m_file(file)
    , m_fileFormat(fileFormat)
    , m_length(length)
{
}

AudioFile::~AudioFile()
{
    sf_close(m_file);
}

std::unique_ptr<AudioFile> AudioFile::createForWriting(const QString& path, const AudioFormat& fileFormat)
{
    const int container = containerFor(path);
    if (container == 0)
        throw AudioError(QStringLiteral("Unsupported audio file type \"%1\"").arg(path).toStdString());
    if (!fileFormat.isValid())
        throw AudioError("Invalid audio file format");

    SF_INFO info{};
    info.samplerate = int(fileFormat.sampleRate);
    info.channels = int(fileFormat.channelCount);
    // Float formats are stored as 32-bit float and every other format as 16-bit PCM;
    // sf_format_check then rejects combinations the container cannot hold.
    info.format = container | (fileFormat.isFloat() ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_16);
    if (!sf_format_check(&info))
        throw AudioError("Audio format not supported by the file type");

    // Exclusive and never through a link: the name must be a new file of ours.
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        throw AudioError(describe(path, "Cannot create audio file"));
    // SF_TRUE gives the descriptor to libsndfile, so it is closed together with the file by
    // sf_close in the destructor.
    SNDFILE* file = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    if (!file) {
        // libsndfile has closed the descriptor.
        const std::string message = sf_strerror(nullptr);
        ::unlink(QFile::encodeName(path).constData());
        throw AudioError(message);
    }
    sf_command(file, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    return std::unique_ptr<AudioFile>(new AudioFile(file, fileFormat, 0));
}

std::unique_ptr<AudioFile> AudioFile::openForReading(const QString& path)
{
    SF_INFO info{};
    SNDFILE* file = sf_open(QFile::encodeName(path).constData(), SFM_READ, &info);
    if (!file)
        throw AudioError(QStringLiteral("Cannot open audio file \"%1\": %2")
                             .arg(path, QString::fromUtf8(sf_strerror(nullptr)))
                             .toStdString());
    // Only float and double subformats report float32; any other encoding is described as int16,
    // whatever its width.
    const bool isFloat =
        (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT || (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_DOUBLE;
    const AudioFormat format{double(info.samplerate), uint32_t(info.channels),
                             isFloat ? SampleFormat::float32 : SampleFormat::int16};
    return std::unique_ptr<AudioFile>(new AudioFile(file, format, info.frames));
}

void AudioFile::write(const PcmBuffer& buffer)
{
    const float* const* channels = buffer.floatChannelData();
    const uint32_t frames = buffer.frameLength();
    if (!channels || frames == 0)
        return;
    if (buffer.format().channelCount != m_fileFormat.channelCount)
        throw AudioError("Buffer channel count does not match the audio file");

    const uint32_t channelCount = m_fileFormat.channelCount;
    const float* interleaved = channels[0];
    // Mono data is passed straight from channel 0. Several channels are interleaved into the
    // reused scratch vector: two channels of 3 frames become L0 R0 L1 R1 L2 R2.
    if (channelCount > 1) {
        m_interleaved.resize(size_t(frames) * channelCount);
        for (uint32_t c = 0; c < channelCount; ++c) {
            const float* source = channels[c];
            for (uint32_t i = 0; i < frames; ++i)
                m_interleaved[size_t(i) * channelCount + c] = source[i];
        }
        interleaved = m_interleaved.data();
    }
    const sf_count_t written = sf_writef_float(m_file, interleaved, frames);
    // A partial write still counts towards the length before the error is thrown.
    if (written > 0)
        m_length += written;
    if (written != sf_count_t(frames))
        throw AudioError(sf_strerror(m_file));
}

void AudioFile::read(PcmBuffer& buffer)
{
    float* const* channels = buffer.floatChannelData();
    if (!channels || buffer.format().channelCount != m_fileFormat.channelCount)
        throw AudioError("Buffer does not match the audio file's processing format");

    const uint32_t channelCount = m_fileFormat.channelCount;
    const uint32_t wanted = buffer.frameCapacity();
    m_interleaved.resize(size_t(wanted) * channelCount);
    const sf_count_t got = sf_readf_float(m_file, m_interleaved.data(), wanted);
    // A short count with no error is the end of the file; a read at the end gives 0 frames.
    if (got < 0 || (got < sf_count_t(wanted) && sf_error(m_file) != SF_ERR_NO_ERROR))
        throw AudioError(sf_strerror(m_file));
    // Only the frames read are deinterleaved; the buffer's remaining samples are left as they
    // were.
    for (uint32_t c = 0; c < channelCount; ++c)
        for (sf_count_t i = 0; i < got; ++i)
            channels[c][i] = m_interleaved[size_t(i) * channelCount + c];
    buffer.setFrameLength(uint32_t(got));
}

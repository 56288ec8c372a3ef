#pragma once

#include "audio/AudioFormat.h"
#include "audio/PcmBuffer.h"

#include <QString>
#include <memory>
#include <vector>

struct sf_private_tag;

// An audio file on disk (libsndfile). The container follows the extension: .caf, .wav, .aiff.
// Buffers are float and non-interleaved; a file of 16-bit samples gets them converted, loud
// samples clipped rather than wrapped. The file is closed when the object goes.
class AudioFile {
public:
    // Creates a new file holding `fileFormat`; fails with AudioError if the name is already
    // taken (also by a link) or the file cannot be made. The header is kept valid after every
    // write, so the file stays readable up to the last write even if the process dies.
    static std::unique_ptr<AudioFile> createForWriting(const QString& path, const AudioFormat& fileFormat);
    // Opens an existing file; fails with AudioError.
    static std::unique_ptr<AudioFile> openForReading(const QString& path);

    ~AudioFile();
    AudioFile(const AudioFile&) = delete;
    AudioFile& operator=(const AudioFile&) = delete;

    const AudioFormat& fileFormat() const { return m_fileFormat; }
    // 32-bit float at the file's rate and channel count: the form buffers are read and written in.
    AudioFormat processingFormat() const { return m_fileFormat.processingFormat(); }
    // Frames in the file.
    int64_t length() const { return m_length; }

    // Appends the buffer's frames; fails with AudioError.
    void write(const PcmBuffer& buffer);
    // Reads the next frames (the first call from the start) into `buffer`, up to its capacity, and
    // sets its length: 0 at the end of the file. Fails with AudioError.
    void read(PcmBuffer& buffer);

private:
    AudioFile(sf_private_tag* file, const AudioFormat& fileFormat, int64_t length);

    sf_private_tag* m_file;
    AudioFormat m_fileFormat;
    int64_t m_length;
    std::vector<float> m_interleaved;
};

/*
 * Checks the audio file wrapper by writing through it and reading back, both through the wrapper
 * and directly through libsndfile. The container follows the file extension, a 16-bit file
 * converts float input with clipping, a file still open for writing can be read, and reads walk
 * forward one buffer at a time until they return nothing. Creation refuses existing names,
 * symbolic links and unknown extensions by throwing AudioError, as does opening a missing file.
 * Each test works in its own temporary folder held by the fixture.
 */
#include "audio/AudioError.h"
#include "audio/AudioFile.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

namespace {

std::shared_ptr<PcmBuffer> makeBuffer(const AudioFormat& format, std::vector<std::vector<float>> channels)
{
    // Capacity is the first channel's length; every channel given must be that long, and there
    // must be no more channels than the format has.
    auto buffer = PcmBuffer::create(format, uint32_t(channels[0].size()));
    for (size_t c = 0; c < channels.size(); ++c)
        std::copy(channels[c].begin(), channels[c].end(), buffer->floatChannelData()[c]);
    // Marks all copied frames as valid content.
    buffer->setFrameLength(uint32_t(channels[0].size()));
    return buffer;
}

// Opens the file with libsndfile and returns only the container bits of its format, or -1 when it
// cannot be opened; SF_INFO is zeroed as libsndfile requires for reading.
int containerOf(const QString& path)
{
    SF_INFO info{};
    SNDFILE* file = sf_open(path.toUtf8().constData(), SFM_READ, &info);
    if (!file)
        return -1;
    sf_close(file);
    return info.format & SF_FORMAT_TYPEMASK;
}

class AudioFileTest : public testing::Test {
protected:
    QTemporaryDir folder;
    QString path(const char* name) const { return folder.filePath(QString::fromUtf8(name)); }
};

TEST_F(AudioFileTest, FloatStereoRoundTripsExactlyInEachContainer)
{
    const AudioFormat stereo{44100.0, 2, SampleFormat::float32};
    const auto written = makeBuffer(stereo, {{0.5f, -0.25f, 1.5f}, {-1.0f, 0.125f, 0.0f}});
    const std::pair<const char*, int> cases[] = {
        {"a.caf", SF_FORMAT_CAF}, {"a.wav", SF_FORMAT_WAV}, {"a.aiff", SF_FORMAT_AIFF}};
    for (const auto& [name, container] : cases) {
        SCOPED_TRACE(name);
        {
            auto file = AudioFile::createForWriting(path(name), stereo);
            file->write(*written);
            // Two writes of 3 frames append to 6 frames.
            file->write(*written);
            EXPECT_EQ(file->length(), 6);
        }
        // The container is chosen by the extension alone: .caf, .wav and .aiff.
        EXPECT_EQ(containerOf(path(name)), container);
        auto file = AudioFile::openForReading(path(name));
        EXPECT_EQ(file->fileFormat(), stereo);
        EXPECT_EQ(file->processingFormat(), stereo);
        ASSERT_EQ(file->length(), 6);
        auto read = PcmBuffer::create(file->processingFormat(), 6);
        file->read(*read);
        ASSERT_EQ(read->frameLength(), 6u);
        for (uint32_t c = 0; c < 2; ++c)
            for (uint32_t i = 0; i < 6; ++i)
                EXPECT_EQ(read->floatChannelData()[c][i], written->floatChannelData()[c][i % 3]);
    }
}

TEST_F(AudioFileTest, SixteenBitFileClipsLoudSamplesInsteadOfWrapping)
{
    const AudioFormat int16Mono{16000.0, 1, SampleFormat::int16};
    {
        auto file = AudioFile::createForWriting(path("d.wav"), int16Mono);
        // The input is built in the file's processing format; 1.5 and -1.5 lie beyond full scale.
        file->write(*makeBuffer(int16Mono.processingFormat(), {{1.5f, -1.5f, 0.5f}}));
    }
    SF_INFO info{};
    SNDFILE* raw = sf_open(path("d.wav").toUtf8().constData(), SFM_READ, &info);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    EXPECT_EQ(info.samplerate, 16000);
    EXPECT_EQ(info.channels, 1);
    short samples[3]{};
    EXPECT_EQ(sf_readf_short(raw, samples, 3), 3);
    sf_close(raw);
    // 1.5 must clip to the 16-bit maximum rather than wrap, -1.5 to the minimum or one above it,
    // and 0.5 lands at about half scale, 16384.
    EXPECT_EQ(samples[0], 32767);
    EXPECT_LE(samples[1], -32767);
    EXPECT_NEAR(samples[2], 16384, 1);
}

TEST_F(AudioFileTest, CafFileIsReadableWhileStillBeingWritten)
{
    const AudioFormat mono{48000.0, 1, SampleFormat::float32};
    // The writer stays open for the rest of the test.
    auto writer = AudioFile::createForWriting(path("live.caf"), mono);
    writer->write(*makeBuffer(mono, {std::vector<float>(4096, 0.25f)}));
    writer->write(*makeBuffer(mono, {std::vector<float>(4096, 0.5f)}));

    auto reader = AudioFile::openForReading(path("live.caf"));
    // Both 4096-frame writes are visible while the writer is still open.
    ASSERT_EQ(reader->length(), 8192);
    auto read = PcmBuffer::create(reader->processingFormat(), 8192);
    reader->read(*read);
    // The last frame carries the second write's value.
    EXPECT_EQ(read->floatChannelData()[0][8191], 0.5f);
}

TEST_F(AudioFileTest, SuccessiveReadsGoThroughTheFileInOrderThenGiveNothing)
{
    const AudioFormat mono{16000.0, 1, SampleFormat::float32};
    // The temporary writer is destroyed at the end of this statement, closing the file before it
    // is opened for reading.
    AudioFile::createForWriting(path("blocks.caf"), mono)->write(*makeBuffer(mono, {{1, 2, 3, 4, 5}}));
    auto reader = AudioFile::openForReading(path("blocks.caf"));
    auto block = PcmBuffer::create(mono, 2);
    std::vector<float> seen;
    // With a 2-frame block the reads give 1,2 then 3,4 then 5, and then a block of zero frames,
    // which ends the loop.
    for (reader->read(*block); block->frameLength() > 0; reader->read(*block))
        seen.insert(seen.end(), block->floatChannelData()[0], block->floatChannelData()[0] + block->frameLength());
    EXPECT_EQ(seen, (std::vector<float>{1, 2, 3, 4, 5}));
}

TEST_F(AudioFileTest, CreationRefusesTakenNamesLinksAndUnknownTypes)
{
    const AudioFormat mono{48000.0, 1, SampleFormat::float32};
    // The temporary writer leaves taken.caf on disk.
    AudioFile::createForWriting(path("taken.caf"), mono);
    // The link points at a file that does not exist yet.
    ASSERT_EQ(::symlink(path("target.caf").toUtf8().constData(), path("link.caf").toUtf8().constData()), 0);

    for (const char* name : {"taken.caf", "link.caf", "sound.mp3"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(AudioFile::createForWriting(path(name), mono), AudioError);
    }
    // Creating through the link must not create its target.
    EXPECT_FALSE(QFile::exists(path("target.caf"))) << "the link must not have been followed";
    EXPECT_THROW(AudioFile::openForReading(path("missing.caf")), AudioError);
}

}  // namespace

// AudioInput: every container/sample format/rate/channel count reads and converts
// to 16 kHz mono; bad input fails with a clear error or gives an empty result.
#include "TestSupport.h"

#include "ambrel/Engine.h"
#include "src/AudioInput.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/resource.h>

#include <cmath>
#include <filesystem>
#include <fstream>

using namespace ambrel;
namespace fs = std::filesystem;

namespace {

// mkdtemp creates a new uniquely named directory from the XXXXXX template. The destructor removes
// it with everything written into it.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/ambrel-audio-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path_); }
    // An empty name yields the directory path with a trailing slash, which BadAudio uses as a path
    // that is not a readable file.
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Writes frames of interleaved float samples with libsndfile.
void writeSound(const std::string& path, int format, int rate, int channels, const std::vector<float>& interleaved) {
    // Clipping makes float samples beyond ±1 saturate when written to integer formats instead of
    // wrapping. The ASSERT returns from this function on an open failure, so nothing is written to
    // a null handle.
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    sf_command(f, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    // The frame count is samples divided by channels: 96000 interleaved stereo floats give 48000
    // frames.
    sf_writef_float(f, interleaved.data(), static_cast<sf_count_t>(interleaved.size() / static_cast<size_t>(channels)));
    sf_close(f);
}

std::vector<float> sine(int rate, int channels, double seconds, double hz = 440.0, double amp = 0.5) {
    const size_t n = static_cast<size_t>(rate * seconds);
    std::vector<float> v(n * static_cast<size_t>(channels));
    for (size_t i = 0; i < n; ++i)
        for (int c = 0; c < channels; ++c)
            v[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] =
                static_cast<float>(amp * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate));
    return v;
}

// Root mean square over the half-open range [from, to); to must be greater than from.
double rms(const std::vector<float>& v, size_t from, size_t to) {
    double s = 0;
    for (size_t i = from; i < to; ++i) s += static_cast<double>(v[i]) * v[i];
    return std::sqrt(s / static_cast<double>(to - from));
}

struct FormatCase {
    const char* name;
    int format;
    int rate;
    int channels;
};

class AudioFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(AudioFormats, ConvertsTo16kMono) {
    const FormatCase c = GetParam();
    TempDir dir;
    const std::string path = dir.file(c.name);
    writeSound(path, c.format, c.rate, c.channels, sine(c.rate, c.channels, 1.0));
    AudioInfo info;
    const std::vector<float> out = loadAudio16kMono(path, &info);
    EXPECT_EQ(info.sampleRate, c.rate);
    EXPECT_EQ(info.channels, c.channels);
    // One second at any source rate must come out as about 16000 samples, within 2.
    EXPECT_NEAR(static_cast<double>(out.size()), 16000.0, 2.0);
    // Same tone, same level (away from the resampler's edges).
    EXPECT_NEAR(rms(out, 1000, 15000), 0.5 / std::sqrt(2.0), 0.005);
}

INSTANTIATE_TEST_SUITE_P(
    Files, AudioFormats,
    ::testing::Values(FormatCase{"pcm16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16000, 1},
                      FormatCase{"float_stereo_48k.caf", SF_FORMAT_CAF | SF_FORMAT_FLOAT, 48000, 2},
                      FormatCase{"pcm24_44k.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 44100, 1},
                      FormatCase{"pcm32_8k.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 8000, 1},
                      FormatCase{"double_22k.wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 22050, 3},
                      FormatCase{"pcm16_8ch_192k.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 192000, 8},
                      FormatCase{"float_mono_16k.caf", SF_FORMAT_CAF | SF_FORMAT_FLOAT, 16000, 1}),
    [](const auto& i) {
        // gtest names allow only letters, digits and underscores, so "pcm16.wav" becomes
        // "pcm16_wav".
        std::string s = i.param.name;
        for (char& ch : s)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return s;
    });

// At 16 kHz mono no resampling happens, so the output has exactly four samples. -32768 maps to
// -1.0 and 32767 to 32767/32768 ≈ 0.99997.
TEST(AudioInput, Pcm16IsScaledBy32768Exactly) {
    TempDir dir;
    const std::string path = dir.file("s16.wav");
    SF_INFO info{};
    info.samplerate = 16000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    const short s[4] = {-32768, -1, 1, 32767};
    sf_write_short(f, s, 4);
    sf_close(f);
    const auto out = loadAudio16kMono(path);
    ASSERT_EQ(out.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out[static_cast<size_t>(i)], s[i] / 32768.0f);
}

// Bad input: an error that says what is wrong, or an empty result - never a crash.
class BadAudio : public ::testing::Test {
protected:
    // One engine serves the whole suite. It is released from its unique_ptr into a raw pointer and
    // deleted in TearDownTestSuite.
    static void SetUpTestSuite() {
        EngineConfig cfg;
        cfg.modelFolder = test::modelPath("micro.en-f16");
        engine = Engine::create(cfg).release();
    }
    static void TearDownTestSuite() { delete engine; }
    static Engine* engine;
    TempDir dir;
};
Engine* BadAudio::engine = nullptr;

// The three cases are a missing file, a text file with a .wav name, and the directory path from an
// empty name; each must fail with the same reason.
TEST_F(BadAudio, UnreadableFilesFailWithTheReason) {
    const std::string text = dir.file("notes.wav");
    std::ofstream(text) << "this is not audio\n";
    const struct {
        std::string path;
        std::string expect;
    } cases[] = {
        {dir.file("missing.wav"), "cannot read audio file"},
        {text, "cannot read audio file"},
        {dir.file(""), "cannot read audio file"},
    };
    for (const auto& c : cases) {
        try {
            engine->transcribe(c.path);
            ADD_FAILURE() << c.path << " did not fail";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.expect), std::string::npos) << e.what();
        }
    }
}

TEST_F(BadAudio, NonFiniteSamplesAreRejected) {
    for (float bad : {NAN, INFINITY, -INFINITY}) {
        std::vector<float> v = sine(16000, 1, 0.5);
        // The bad value is written in float format, so it reaches the file unchanged. Each pass
        // overwrites the same bad.caf.
        v[1234] = bad;
        const std::string path = dir.file("bad.caf");
        writeSound(path, SF_FORMAT_CAF | SF_FORMAT_FLOAT, 16000, 1, v);
        try {
            engine->transcribe(path);
            ADD_FAILURE() << "sample " << bad << " accepted";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find("non-finite"), std::string::npos) << e.what();
        }
    }
}

TEST_F(BadAudio, TooShortAudioGivesAnEmptyResult) {
    // With n = 0 the file holds a header and no samples. Every case must still give exactly one
    // result, with empty text and no segments.
    for (size_t n : {0u, 1u, 1000u}) { // 1000 samples = 62 ms, below whisper's 100 ms minimum
        const std::string path = dir.file("short.wav");
        writeSound(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16000, 1, std::vector<float>(n, 0.25f));
        const auto results = engine->transcribe(path);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].text, "");
        EXPECT_TRUE(results[0].segments.empty());
    }
}

TEST_F(BadAudio, TenMinutesTranscribeInBoundedMemory) {
    const std::string path = dir.file("long.wav");
    {
        // Written in blocks; 10 minutes of a quiet tone at 16 kHz, 16 bit.
        SF_INFO info{};
        info.samplerate = 16000;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
        const std::vector<float> block = sine(16000, 1, 1.0, 300.0, 0.1);
        // 600 one-second blocks of 16000 frames each give 9,600,000 samples.
        for (int s = 0; s < 600; ++s) sf_writef_float(f, block.data(), 16000);
        sf_close(f);
    }
    DecodingOptions o;
    // Four tokens and no temperature increment keep each window's decoding short, so the test
    // measures memory and not decoding time.
    o.maxTokens = 4;
    o.temperatureInc = 0.f;
    const auto r = engine->transcribe(path, o);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_GE(r[0].windows.size(), 20u); // 600 s in 30 s windows at most
    struct rusage ru {};
    // ru_maxrss is the peak of the whole process, counted in kilobytes on Linux, so dividing by
    // 1024 gives MiB. It also includes anything earlier tests in the same process used.
    getrusage(RUSAGE_SELF, &ru);
    // Samples (38 MB) + spectrogram (19 MB) + model + encoder buffers; far below a copy per window.
    EXPECT_LT(ru.ru_maxrss / 1024, 400) << "peak RSS MiB";
}

} // namespace

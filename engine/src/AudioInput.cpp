/*
 * Decodes an audio file with libsndfile, averages its channels to mono and resamples the result to
 * 16 kHz with libsoxr. loadAudio16kMono checks the header, then reads fixed blocks of frames,
 * downmixes each block into a mono buffer and streams it through one Resampler. A final flush call
 * with a null input drains the samples soxr still holds. resampleTo16k runs the same
 * feed-then-flush sequence on a vector already in memory. Resampler owns a soxr handle only when
 * the input rate differs from 16 kHz, and failures from either library are thrown as
 * ambrel::Error.
 */
#include "src/AudioInput.h"

#include "ambrel/Error.h"

#include <sndfile.h>
#include <soxr.h>

#include <cmath>
#include <memory>

namespace ambrel {

namespace {
constexpr double kRate = 16000.0;

struct SoxrDeleter {
    // Lets unique_ptr free the soxr handle on every exit path, throws included.
    void operator()(soxr* s) const { soxr_delete(s); }
};

class Resampler {
public:
    explicit Resampler(double rate) {
        // At exactly 16000 Hz no soxr object is created, s_ stays null, and feed just copies the
        // samples.
        if (rate == kRate) return;
        soxr_error_t err = nullptr;
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
        s_.reset(soxr_create(rate, kRate, 1, &err, &io, &q, nullptr));
        if (!s_ || err) throw Error(std::string("cannot create the resampler: ") + (err ? err : "unknown error"));
    }
    // Appends converted samples of `in` (n mono samples; in == nullptr flushes).
    void feed(const float* in, size_t n, std::vector<float>& out) {
        if (!s_) {
            if (in) out.insert(out.end(), in, in + n);
            return;
        }
        // Output goes through a fixed 8192-sample stack buffer, so one input chunk may need
        // several soxr_process calls.
        float buf[8192];
        size_t consumed = 0;
        do {
            size_t idone = 0, odone = 0;
            const soxr_error_t err =
                soxr_process(s_.get(), in ? in + consumed : nullptr, in ? n - consumed : 0, &idone, buf, 8192, &odone);
            if (err) throw Error(std::string("resampling failed: ") + err);
            out.insert(out.end(), buf, buf + odone);
            consumed += idone;
            // A flush stops once soxr returns no more output. An input call stops only after all n
            // samples are consumed and the buffer came back less than full, because a full buffer
            // may mean more output is still pending.
            if (!in && odone == 0) break;
            if (in && consumed >= n && odone < 8192) break;
        } while (true);
    }

private:
    std::unique_ptr<soxr, SoxrDeleter> s_;
};
} // namespace

std::vector<float> resampleTo16k(const std::vector<float>& in, double rate) {
    std::vector<float> out;
    Resampler r(rate);
    r.feed(in.data(), in.size(), out);
    // Without this null flush, the samples still held inside the resampler would be lost.
    r.feed(nullptr, 0, out);
    return out;
}

std::vector<float> loadAudio16kMono(const std::string& path, AudioInfo* info) {
    SF_INFO sfi{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &sfi);
    if (!f) throw Error("cannot read audio file '" + path + "': " + sf_strerror(nullptr));
    // The guard closes the file on every path, including the throws below.
    std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> guard(f, sf_close);
    if (sfi.channels < 1 || sfi.channels > 1024)
        throw Error("audio file '" + path + "' has an unsupported channel count " + std::to_string(sfi.channels));
    if (sfi.samplerate < 1000 || sfi.samplerate > 1536000)
        throw Error("audio file '" + path + "' has an unsupported sample rate " + std::to_string(sfi.samplerate));
    // The duration from the header is checked before any reading, and a negative frame count is
    // rejected as well.
    if (sfi.frames < 0 || static_cast<double>(sfi.frames) / sfi.samplerate > kMaxAudioSeconds)
        throw Error("audio file '" + path + "' is too long (Ambrel transcribes at most " +
                    std::to_string(static_cast<int>(kMaxAudioSeconds)) + " s)");
    if (info) {
        info->sampleRate = sfi.samplerate;
        info->channels = sfi.channels;
        info->frames = sfi.frames;
    }
    // Normalised float reads scale integer sample formats into the float range, so every input
    // format reaches the downmix on the same scale.
    sf_command(f, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);

    const int ch = sfi.channels;
    Resampler rs(sfi.samplerate);
    std::vector<float> out;
    // Reserves the expected output length frames * 16000 / rate plus 1024 spare samples; 441000
    // frames at 44100 Hz reserve 161024.
    out.reserve(static_cast<size_t>(static_cast<double>(sfi.frames) * kRate / sfi.samplerate) + 1024);
    constexpr sf_count_t kBlock = 4096;
    std::vector<float> inter(static_cast<size_t>(kBlock) * ch);
    std::vector<float> mono(static_cast<size_t>(kBlock));
    sf_count_t total = 0;
    for (;;) {
        const sf_count_t got = sf_readf_float(f, inter.data(), kBlock);
        if (got <= 0) break;
        total += got;
        // The length is checked again as frames arrive, because the count read may differ from the
        // header's.
        if (static_cast<double>(total) / sfi.samplerate > kMaxAudioSeconds)
            throw Error("audio file '" + path + "' is too long");
        for (sf_count_t i = 0; i < got; ++i) {
            double s = 0;
            for (int c = 0; c < ch; ++c) s += inter[static_cast<size_t>(i * ch + c)];
            // Channels are averaged in double, so stereo samples of 0.5 and -0.3 become 0.1.
            const float m = static_cast<float>(s / ch);
            if (!std::isfinite(m))
                throw Error("audio file '" + path + "' contains non-finite samples (NaN or infinity) at frame " +
                            std::to_string(total - got + i));
            mono[static_cast<size_t>(i)] = m;
        }
        rs.feed(mono.data(), static_cast<size_t>(got), out);
    }
    // A read that stopped on an error rather than at end of file throws, instead of returning
    // truncated audio.
    if (sf_error(f) != SF_ERR_NO_ERROR) throw Error("error while reading audio file '" + path + "': " + sf_strerror(f));
    rs.feed(nullptr, 0, out);
    return out;
}

} // namespace ambrel

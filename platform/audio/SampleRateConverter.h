#pragma once

#include "audio/AudioFormat.h"
#include "audio/PcmBuffer.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct soxr;

// Float audio at any rate and channel count to float mono at another rate (libsoxr, high
// quality). Channels are mixed down by averaging.
class SampleRateConverter {
public:
    enum class InputStatus { haveData, endOfStream };
    enum class OutputStatus { haveData, endOfStream, error };
    struct Result {
        OutputStatus status;
        std::optional<std::string> error;
    };
    // Called whenever the converter wants more input: returns a buffer and sets haveData, or
    // sets endOfStream (the returned pointer is then ignored).
    using InputBlock = std::function<const PcmBuffer*(InputStatus&)>;

    // nullptr when the formats cannot be converted (not float, output not mono, invalid rates).
    static std::unique_ptr<SampleRateConverter> create(const AudioFormat& input, const AudioFormat& output);
    ~SampleRateConverter();
    SampleRateConverter(const SampleRateConverter&) = delete;
    SampleRateConverter& operator=(const SampleRateConverter&) = delete;

    // Fills `output` from its start: haveData when it is full and more may follow, endOfStream
    // when the input has ended and everything is out, error with the resampler's description.
    Result convert(PcmBuffer& output, const InputBlock& input);

private:
    SampleRateConverter(soxr* resampler, const AudioFormat& input);

    soxr* m_resampler;
    AudioFormat m_input;
    std::vector<float> m_pending;  // mixed-down input not yet taken by the resampler
    size_t m_pendingOffset = 0;
    bool m_inputEnded = false;
};

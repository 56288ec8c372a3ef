// Ambrel: the error type every engine operation throws.
#pragma once

#include <stdexcept>
#include <string>

namespace ambrel {

// One exception type for the whole engine; what() is a complete, human-readable
// sentence that says what went wrong (and where, for model files).
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
};

// Thrown when the caller sets DecodingOptions::cancelled, so it can tell a stop from a failure.
class CancelledError : public Error {
public:
    CancelledError() : Error("Transcription cancelled") {}
};

} // namespace ambrel

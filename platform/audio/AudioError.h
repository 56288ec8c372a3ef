#pragma once

#include <stdexcept>
#include <string>

// A failure of the sound system or of an audio file, carrying the system's own description.
class AudioError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

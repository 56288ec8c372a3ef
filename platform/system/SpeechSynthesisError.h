#pragma once

#include <stdexcept>
#include <string>

// A failure of the speech synthesiser, carrying its own description.
class SpeechSynthesisError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

#pragma once

#include "Core/CaseError.h"

// What the transcription self-test reports when it cannot make its audio or reach the engine.
class TestError : public CaseError {
public:
    enum class Case { serviceNotAvailable, audioFormatError, converterError, bufferError };

    explicit TestError(Case errorCase);
    Case errorCase() const { return m_case; }

private:
    Case m_case;
};

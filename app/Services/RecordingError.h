#pragma once

#include "Core/CaseError.h"

// What the audio recorder reports when it cannot record.
class RecordingError : public CaseError {
public:
    enum class Case {
        engineInitializationFailed,
        invalidFormat,
        fileCreationFailed,
        converterInitializationFailed,
        notRecording,
        noRecordingURL,
    };

    explicit RecordingError(Case errorCase);
    Case errorCase() const { return m_case; }

private:
    Case m_case;
};

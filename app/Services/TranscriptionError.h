/*
 * An error for one of four transcription failures that remembers which one.
 */
#pragma once

#include "Core/CaseError.h"

class TranscriptionError : public CaseError {
public:
    enum class Case { notInitialized, noResult, emptyTranscription, audioLoadFailed };

    explicit TranscriptionError(Case errorCase);
    Case errorCase() const { return m_case; }

private:
    Case m_case;
};

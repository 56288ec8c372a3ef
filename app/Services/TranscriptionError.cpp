/*
 * Builds each transcription error from its case: a short name matching the enumerator and a
 * sentence for the user, both passed to the base constructor.
 */
#include "TranscriptionError.h"

namespace {

QString nameOf(TranscriptionError::Case errorCase)
{
    switch (errorCase) {
    case TranscriptionError::Case::notInitialized: return QStringLiteral("notInitialized");
    case TranscriptionError::Case::noResult: return QStringLiteral("noResult");
    case TranscriptionError::Case::emptyTranscription: return QStringLiteral("emptyTranscription");
    case TranscriptionError::Case::audioLoadFailed: return QStringLiteral("audioLoadFailed");
    }
    // Only a value outside the four enumerators, such as one cast from an integer, reaches here,
    // and Q_UNREACHABLE declares that impossible.
    Q_UNREACHABLE();
    return {};
}

QString messageOf(TranscriptionError::Case errorCase)
{
    switch (errorCase) {
    case TranscriptionError::Case::notInitialized: return QStringLiteral("Ambrel is not initialized");
    case TranscriptionError::Case::noResult: return QStringLiteral("No transcription result");
    case TranscriptionError::Case::emptyTranscription: return QStringLiteral("Transcription was empty");
    case TranscriptionError::Case::audioLoadFailed: return QStringLiteral("Failed to load audio file");
    }
    Q_UNREACHABLE();
    return {};
}

}  // namespace

// The case is kept beside the texts so callers can branch on it rather than on the message.
TranscriptionError::TranscriptionError(Case errorCase)
    : CaseError(nameOf(errorCase), messageOf(errorCase))
    , m_case(errorCase)
{
}

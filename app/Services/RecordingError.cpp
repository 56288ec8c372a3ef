/*
 * Builds each RecordingError from its case alone. Two switches give the enumerator's own spelling
 * as the case name and a fixed English message, and both are passed to CaseError. The case itself
 * is kept for errorCase.
 */
#include "RecordingError.h"

namespace {

QString nameOf(RecordingError::Case errorCase)
{
    switch (errorCase) {
    // Every enumerator has a branch, so the empty string after the switch is reached only for a
    // value outside the enum.
    case RecordingError::Case::engineInitializationFailed: return QStringLiteral("engineInitializationFailed");
    case RecordingError::Case::invalidFormat: return QStringLiteral("invalidFormat");
    case RecordingError::Case::fileCreationFailed: return QStringLiteral("fileCreationFailed");
    case RecordingError::Case::converterInitializationFailed: return QStringLiteral("converterInitializationFailed");
    case RecordingError::Case::notRecording: return QStringLiteral("notRecording");
    case RecordingError::Case::noRecordingURL: return QStringLiteral("noRecordingURL");
    }
    return {};
}

QString messageOf(RecordingError::Case errorCase)
{
    // Each message is a fixed sentence with no detail of the failure, such as a path or device.
    switch (errorCase) {
    case RecordingError::Case::engineInitializationFailed: return QStringLiteral("Failed to initialize audio engine");
    case RecordingError::Case::invalidFormat: return QStringLiteral("Invalid audio format");
    case RecordingError::Case::fileCreationFailed: return QStringLiteral("Failed to create audio file");
    case RecordingError::Case::converterInitializationFailed:
        return QStringLiteral("Failed to initialize audio converter");
    case RecordingError::Case::notRecording: return QStringLiteral("Not currently recording");
    case RecordingError::Case::noRecordingURL: return QStringLiteral("No recording URL available");
    }
    return {};
}

}  // namespace

// Keeping the enumerator lets callers branch on errorCase instead of comparing name strings.
RecordingError::RecordingError(Case errorCase)
    : CaseError(nameOf(errorCase), messageOf(errorCase))
    , m_case(errorCase)
{
}

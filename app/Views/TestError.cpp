/*
 * Builds the self-test's errors. Each case gives CaseError an identifier, which is the case's own
 * name, and the message shown to the user.
 */
#include "TestError.h"

namespace {

QString nameOf(TestError::Case errorCase)
{
    switch (errorCase) {
    case TestError::Case::serviceNotAvailable: return QStringLiteral("serviceNotAvailable");
    case TestError::Case::audioFormatError: return QStringLiteral("audioFormatError");
    case TestError::Case::converterError: return QStringLiteral("converterError");
    case TestError::Case::bufferError: return QStringLiteral("bufferError");
    }
    // Reached only for a value outside the enumeration; the return satisfies compilers that
    // require one.
    Q_UNREACHABLE();
    return {};
}

QString messageOf(TestError::Case errorCase)
{
    switch (errorCase) {
    case TestError::Case::serviceNotAvailable:
        return QStringLiteral("Transcription service not available. Please wait for Ambrel to initialize.");
    case TestError::Case::audioFormatError: return QStringLiteral("Failed to create audio format");
    case TestError::Case::converterError: return QStringLiteral("Failed to create audio converter");
    case TestError::Case::bufferError: return QStringLiteral("Failed to create audio buffer");
    }
    Q_UNREACHABLE();
    return {};
}

}  // namespace

// The case is also kept, for callers that need it rather than the text.
TestError::TestError(Case errorCase)
    : CaseError(nameOf(errorCase), messageOf(errorCase))
    , m_case(errorCase)
{
}

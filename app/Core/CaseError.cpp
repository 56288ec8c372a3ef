/*
 * Builds errors that keep a case name beside their message; log text uses that name for these
 * errors and UTF-8 `what()` for all others.
 */
#include "CaseError.h"

CaseError::CaseError(QString caseName, const QString& message)
    : std::runtime_error(message.toStdString())
    , m_caseName(std::move(caseName))
{
}

QString errorLogText(const std::exception& error)
{
    if (const auto* own = dynamic_cast<const CaseError*>(&error))
        return own->caseName();
    return QString::fromUtf8(error.what());
}

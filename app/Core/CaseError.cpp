#include "CaseError.h"

CaseError::CaseError(QString caseName, const QString& message)
    : std::runtime_error(message.toStdString())
    , m_caseName(std::move(caseName))
{
}

#pragma once

#include <QString>
#include <stdexcept>

// Base of the error enumerations: the case's name for log lines, the fixed message as what().
class CaseError : public std::runtime_error {
public:
    CaseError(QString caseName, const QString& message);

    QString caseName() const { return m_caseName; }
    QString message() const { return QString::fromUtf8(what()); }

private:
    QString m_caseName;
};

// An error as log lines show it: the case name of our own enumerations, else the description.
QString errorLogText(const std::exception& error);

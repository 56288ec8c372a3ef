#pragma once

#include <QString>
#include <QStringList>

#include <ostream>

// Qt strings in gtest messages as text rather than bytes.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

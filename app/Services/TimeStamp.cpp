/*
 * Reads the system clock as fractional seconds and formats doubles as plain decimals.
 */
#include "TimeStamp.h"

#include <charconv>
#include <chrono>

double currentTimeStamp()
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(now).count();
}

QString decimalText(double value)
{
    char text[400];
    // Fixed format without a precision gives the shortest round-tripping digits; 48000 comes out
    // as "48000" and gets ".0" appended.
    const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
    QString decimal = QString::fromLatin1(text, int(result.ptr - text));
    if (!decimal.contains(QLatin1Char('.')))
        decimal += QStringLiteral(".0");
    return decimal;
}

#pragma once

#include <QString>

// Seconds since 1970-01-01 00:00 UTC, with the fraction.
double currentTimeStamp();

// The shortest decimal text that reads back as the same double, always with a decimal point
// ("48000.0", "1765584000.123456"): the form of time stamps in file names and of rates in logs.
QString decimalText(double value);

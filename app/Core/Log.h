#pragma once

#include <QString>

// Switches standard output to unbuffered so every log line is out the moment it is written,
// even if the process dies right after.
void useUnbufferedStandardOutput();

// The one writer of log lines: UTF-8, a newline, standard output. Safe from any thread.
void logLine(const QString& line);

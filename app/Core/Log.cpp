#include "Log.h"

#include <cstdio>

void useUnbufferedStandardOutput()
{
    std::setvbuf(stdout, nullptr, _IONBF, 0);
}

void logLine(const QString& line)
{
    // One fwrite per line: stdio locks the stream per call, so lines from threads never interleave.
    QByteArray bytes = line.toUtf8();
    bytes.append('\n');
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
}

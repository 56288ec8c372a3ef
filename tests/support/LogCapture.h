#pragma once

#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

// The log lines written while it lives (log lines go to standard output).
class LogCapture {
public:
    LogCapture() { testing::internal::CaptureStdout(); }
    ~LogCapture()
    {
        if (!m_taken)
            testing::internal::GetCapturedStdout();
    }
    QStringList lines()
    {
        m_taken = true;
        QString text = QString::fromStdString(testing::internal::GetCapturedStdout());
        if (text.endsWith(QLatin1Char('\n')))
            text.chop(1);
        return text.isEmpty() ? QStringList{} : text.split(QLatin1Char('\n'));
    }

private:
    bool m_taken = false;
};

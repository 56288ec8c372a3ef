#pragma once

#include "CallLog.h"

#include "platform/input/Pasteboard.h"

// A pasteboard in memory; changes go to the call log as "clear", "setString <text>" and
// "writeItems <n>".
class RecordingPasteboard : public Pasteboard {
public:
    explicit RecordingPasteboard(CallLog& log)
        : m_log(log)
    {
    }

    std::optional<QList<PasteboardItem>> items() override { return contents; }
    void clearContents() override
    {
        m_log.add(QStringLiteral("clear"));
        contents = QList<PasteboardItem>{};
    }
    void setString(const QString& text) override
    {
        m_log.add(QStringLiteral("setString ") + text);
        contents = QList<PasteboardItem>{{{QStringLiteral("text/plain"), text.toUtf8()}}};
    }
    void writeItems(const QList<PasteboardItem>& items) override
    {
        m_log.add(QStringLiteral("writeItems %1").arg(items.size()));
        contents = items;
    }

    std::optional<QList<PasteboardItem>> contents = QList<PasteboardItem>{};

private:
    CallLog& m_log;
};

#pragma once

#include "fakes/CallLog.h"

#include "input/Pasteboard.h"

// A pasteboard in memory; changes go to the call log as "setString <text>" and "writeItems <n>".
class RecordingPasteboard : public Pasteboard {
public:
    explicit RecordingPasteboard(CallLog& log)
        : m_log(log)
    {
    }

    std::optional<QList<PasteboardItem>> items() override { return contents; }
    void setString(const QString& text, std::function<void()> fetched) override
    {
        m_log.add(QStringLiteral("setString ") + text);
        contents = QList<PasteboardItem>{{{QStringLiteral("text/plain"), text.toUtf8()}}};
        m_fetched = std::move(fetched);
    }
    // Another application reads the text set last.
    void fetch()
    {
        if (auto fetched = std::exchange(m_fetched, {}))
            fetched();
    }
    void writeItems(const QList<PasteboardItem>& items) override
    {
        m_log.add(QStringLiteral("writeItems %1").arg(items.size()));
        contents = items;
    }

    std::optional<QList<PasteboardItem>> contents = QList<PasteboardItem>{};

private:
    CallLog& m_log;
    std::function<void()> m_fetched;
};

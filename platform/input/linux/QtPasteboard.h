#pragma once

#include "input/Pasteboard.h"

// The CLIPBOARD selection through QClipboard; it holds one item. Needs a QGuiApplication, and
// this process serves pastes of what it wrote for as long as it lives: from its own mime data,
// which is how it notices that the text was fetched.
class QtPasteboard : public Pasteboard {
public:
    std::optional<QList<PasteboardItem>> items() override;
    void setString(const QString& text, std::function<void()> fetched) override;
    void writeItems(const QList<PasteboardItem>& items) override;
};

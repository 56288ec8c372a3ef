#pragma once

#include "Pasteboard.h"

// The CLIPBOARD selection through QClipboard; it holds one item. Needs a QGuiApplication, and
// this process serves pastes of what it wrote for as long as it lives.
class QtPasteboard : public Pasteboard {
public:
    std::optional<QList<PasteboardItem>> items() override;
    void clearContents() override;
    void setString(const QString& text) override;
    void writeItems(const QList<PasteboardItem>& items) override;
};

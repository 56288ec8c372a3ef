#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

// One representation of a pasteboard item: a MIME type and its bytes.
struct PasteboardRepresentation {
    QString type;
    QByteArray data;
    bool operator==(const PasteboardRepresentation&) const = default;
};
using PasteboardItem = QList<PasteboardRepresentation>;

class Pasteboard {
public:
    virtual ~Pasteboard() = default;
    // None when the pasteboard cannot be read at all; every representation of every item.
    virtual std::optional<QList<PasteboardItem>> items() = 0;
    // Replaces the contents with `text` in one change of owner. `fetched` (may be empty) runs
    // once, on the main thread after the current event, when another application has first read
    // the text.
    virtual void setString(const QString& text, std::function<void()> fetched) = 0;
    // Replaces the contents with these items, each with all its representations, in one change
    // of owner.
    virtual void writeItems(const QList<PasteboardItem>& items) = 0;
};

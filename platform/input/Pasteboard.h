#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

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
    virtual void clearContents() = 0;
    virtual void setString(const QString& text) = 0;
    // Replaces the contents with these items, each with all its representations.
    virtual void writeItems(const QList<PasteboardItem>& items) = 0;
};

/*
 * Reads the clipboard as one item holding every format whose data is not null, and writes either
 * plain text wrapped so its first fetch is noticed, or several items merged into one mime data
 * object that QClipboard then owns.
 */
#include "QtPasteboard.h"
#include "input/linux/FetchNoticingMimeData.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

std::optional<QList<PasteboardItem>> QtPasteboard::items()
{
    const QMimeData* mime = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
    if (!mime)
        return std::nullopt;
    PasteboardItem item;
    for (const QString& format : mime->formats()) {
        const QByteArray data = mime->data(format);
        if (!data.isNull())
            item.append({format, data});
    }
    // No mime data gives nullopt, while a clipboard with no readable format gives an empty list.
    if (item.isEmpty())
        return QList<PasteboardItem>{};
    return QList<PasteboardItem>{item};
}

void QtPasteboard::setString(const QString& text, std::function<void()> fetched)
{
    auto* mime = new FetchNoticingMimeData(std::move(fetched));
    mime->setText(text);
    QGuiApplication::clipboard()->setMimeData(mime, QClipboard::Clipboard);
}

void QtPasteboard::writeItems(const QList<PasteboardItem>& items)
{
    auto* mime = new QMimeData;
    for (const PasteboardItem& item : items) {
        for (const PasteboardRepresentation& representation : item) {
            // The items are merged into one, so the first representation of a type wins and later
            // ones are dropped.
            if (!mime->hasFormat(representation.type))
                mime->setData(representation.type, representation.data);
        }
    }
    QGuiApplication::clipboard()->setMimeData(mime, QClipboard::Clipboard);
}

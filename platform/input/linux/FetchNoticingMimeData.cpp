#include "FetchNoticingMimeData.h"

#include <QCoreApplication>

FetchNoticingMimeData::FetchNoticingMimeData(std::function<void()> fetched)
    : m_fetched(std::move(fetched))
{
}

QVariant FetchNoticingMimeData::retrieveData(const QString& mimeType, QMetaType type) const
{
    // Posted: whoever it calls may replace the clipboard, which deletes this object.
    if (auto fetched = std::exchange(m_fetched, {}))
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fetched), Qt::QueuedConnection);
    return QMimeData::retrieveData(mimeType, type);
}

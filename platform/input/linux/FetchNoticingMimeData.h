#pragma once

#include <QMimeData>

#include <functional>

// Clipboard contents that tell when another application first reads them: Qt serves a paste
// request from the owner's mime data, through retrieveData.
class FetchNoticingMimeData : public QMimeData {
public:
    // `fetched` (may be empty) runs once, posted to the main thread's event loop.
    explicit FetchNoticingMimeData(std::function<void()> fetched);

protected:
    QVariant retrieveData(const QString& mimeType, QMetaType type) const override;

private:
    mutable std::function<void()> m_fetched;
};

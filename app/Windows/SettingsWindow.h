#pragma once

#include <QQuickView>

// A settings window's frame, "Murlo Settings", 450 × 400: titled, closable and minimizable,
// centred. Any number may be open; each one is deleted when the user closes it.
class SettingsWindow : public QQuickView {
    Q_OBJECT

public:
    SettingsWindow();

    void bringToFront();

protected:
    void closeEvent(QCloseEvent* event) override;
};

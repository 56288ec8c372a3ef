#pragma once

#include <QQuickView>

// The floating recording indicator's frame: 250 × 80, frameless, above other windows, on every
// workspace, translucent where a compositor runs, and never taking the keyboard focus from the
// application the text goes to.
class RecordingIndicatorWindow : public QQuickView {
    Q_OBJECT

public:
    static constexpr QSize size{250, 80};
    static constexpr int gapAbovePointer = 20;

    RecordingIndicatorWindow();

    // Shows it centred 20 pixels above where the pointer is now; it stays there.
    void showAbovePointer();
};

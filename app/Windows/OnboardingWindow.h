#pragma once

#include <QQuickView>

// The setup window's frame, "Welcome to Murlo": titled and closable, centred on the screen.
// Closing only hides it: the same window, with its state, comes back on the next demand.
class OnboardingWindow : public QQuickView {
    Q_OBJECT

public:
    OnboardingWindow();

    // Shows it in front with the keyboard focus.
    void bringToFront();
};

#pragma once

#include <QQuickView>

class PermissionsModel;
class TranscriptionService;

// The setup window, "Welcome to Murlo": titled and closable, centred on the screen, sized by its
// content. Closing only hides it: the same window, with its state, comes back on the next demand.
class OnboardingWindow : public QQuickView {
    Q_OBJECT

public:
    OnboardingWindow(PermissionsModel& permissions, TranscriptionService& transcription);

    // Shows it in front with the keyboard focus.
    void bringToFront();

signals:
    // The user pressed "Start Using Murlo": the host closes and forgets the window.
    void completed();
};

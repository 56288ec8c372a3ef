#pragma once

#include <QQuickView>

class AudioRecorderService;
class DictationController;

// The floating recording indicator: 250 pixels wide and at least 80 high (taller while a
// two-line caption shows), frameless, above other windows, on every workspace, translucent
// where a compositor runs, and never taking the keyboard focus from the application the text
// goes to. A click on it stops the recording.
class RecordingIndicatorWindow : public QQuickView {
    Q_OBJECT

public:
    static constexpr QSize size{250, 80};
    static constexpr int gapAbovePointer = 20;

    RecordingIndicatorWindow(AudioRecorderService& recorder, DictationController& dictation);

    // Shows it centred 20 pixels above where the pointer is now; it stays there.
    void showAbovePointer();

private:
    void fitContent();
    void maskToContent();

    bool m_growsUpward = true;
};

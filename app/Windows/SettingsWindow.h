#pragma once

#include <QQuickView>

#include <memory>

class AppSettings;
class AutostartEntry;
class HotkeyCapture;
class SettingsLinks;
class TextInsertionService;
class TranscriptionSelfTest;
class TranscriptionService;

// A settings window, "Murlo Settings", 450 × 400: titled, closable and minimizable, centred.
// Any number may be open; each has its own text insertion service, hotkey capture and self-test,
// and is deleted when the user closes it.
class SettingsWindow : public QQuickView {
    Q_OBJECT

public:
    struct Content {
        AppSettings& settings;
        TranscriptionService& transcription;
        std::unique_ptr<TextInsertionService> textInsertion;
        std::unique_ptr<HotkeyCapture> capture;
        std::unique_ptr<TranscriptionSelfTest> selfTest;
        std::unique_ptr<SettingsLinks> links;
        std::unique_ptr<AutostartEntry> autostart;
    };

    explicit SettingsWindow(Content content);

    void bringToFront();

protected:
    void closeEvent(QCloseEvent* event) override;
};

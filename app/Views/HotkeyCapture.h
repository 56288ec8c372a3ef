#pragma once

#include <QObject>
#include <QString>

#include <optional>

class HotkeyManager;

// "Change Hotkey" in the settings window: while it listens, the next key press of an accepted key
// with at least one modifier (a function key may go without) becomes the hotkey at once; Escape or
// "Cancel" ends it with nothing changed. The current hotkey is let go while listening, so every
// combination reaches the window, and comes back unless a new one took its place.
class HotkeyCapture : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isRecordingHotkey READ isRecordingHotkey NOTIFY isRecordingHotkeyChanged)
    Q_PROPERTY(QString refusal READ refusal NOTIFY refusalChanged)

public:
    explicit HotkeyCapture(HotkeyManager& hotkeys, QObject* parent = nullptr);
    ~HotkeyCapture() override;

    bool isRecordingHotkey() const { return m_isRecordingHotkey; }
    // Why the last combination was not taken; empty when nothing was refused.
    QString refusal() const { return m_refusal; }

    // The button: starts listening, or cancels.
    Q_INVOKABLE void toggle();
    // A key press in the window, `key` and `modifiers` as Qt gives them. True when it was taken.
    Q_INVOKABLE bool keyPressed(int key, int modifiers);

    // The stored forms of a key and of modifiers: a virtual key code, Command/Shift/Option/Control
    // bits for Ctrl/Shift/Alt/Super.
    static std::optional<qint64> keyCodeForQtKey(int key);
    static qint64 carbonModifiers(Qt::KeyboardModifiers modifiers);

signals:
    void isRecordingHotkeyChanged();
    void refusalChanged();

private:
    void stopListening(bool restoreOldHotkey);
    void setRefusal(const QString& value);

    HotkeyManager& m_hotkeys;
    bool m_isRecordingHotkey = false;
    QString m_refusal;
};

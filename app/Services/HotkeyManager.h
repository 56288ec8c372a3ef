#pragma once

#include "input/HotKeyFacility.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

#include <QString>

// Turns the stored hotkey preference into a system-wide key combination and reports its presses
// and releases on the main thread.
class HotkeyManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isHotkeyPressed READ isHotkeyPressed NOTIFY isHotkeyPressedChanged)

public:
    explicit HotkeyManager(QObject* parent = nullptr);  // the desktop's hot-key facility
    explicit HotkeyManager(HotKeyFacility& facility, QObject* parent = nullptr);
    ~HotkeyManager() override;

    std::function<void()> onHotkeyPressed;
    std::function<void()> onHotkeyReleased;

    bool isHotkeyPressed() const { return m_isHotkeyPressed; }

    // A combination another client holds is tried again for 2 s before the failure is logged: at a
    // relaunch the old instance may still be ending.
    void registerHotkey();
    void unregisterHotkey();
    // Grabs this combination and, once it holds, stores it as the hotkey in place of the old
    // one. The reason when it cannot be grabbed (another application holds it); the stored
    // hotkey is then unchanged.
    std::optional<QString> changeHotkey(qint64 keyCode, qint64 modifiers);

    // The accepted Carbon key codes (ANSI keyboard): letters, digits, Return, Tab, Space,
    // Delete, Escape, F1-F12 and the arrows.
    static std::optional<Key> carbonKeyCodeToKey(qint64 keyCode);
    // Command, Shift, Option and Control bits; any other bit is dropped.
    static ModifierFlags carbonModifiersToFlags(qint64 carbonModifiers);

signals:
    void isHotkeyPressedChanged();

private:
    void tryToRegister(Key key, ModifierFlags modifiers);
    void adopt(std::unique_ptr<HotKeyRegistration> registration, Key key, ModifierFlags modifiers);
    void handleKeyDown();
    void handleKeyUp();
    void setHotkeyPressed(bool pressed);

    HotKeyFacility& m_facility;
    std::unique_ptr<HotKeyRegistration> m_hotKey;
    QTimer m_retry;
    QElapsedTimer m_sinceFirstTry;
    bool m_isHotkeyPressed = false;
};

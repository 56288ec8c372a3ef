/*
 * Captures a new global hotkey from key presses in the settings window. toggle lets go of the
 * current hotkey and starts listening. keyPressed turns each press into a virtual key code and
 * modifier bits, ignores presses that cannot be a hotkey, and hands the first acceptable one to
 * the hotkey manager. stopListening ends the capture and registers the old hotkey again unless a
 * new one was taken. The refusal text is cleared whenever listening starts again.
 */
#include "HotkeyCapture.h"

#include "Models/AppSettings.h"
#include "Services/HotkeyManager.h"

#include "input/VirtualKeys.h"

#include <QHash>

#include <X11/keysym.h>

namespace {

// Only F1 to F12 may be used without a modifier.
bool isFunctionKey(Key key)
{
    switch (key) {
    case Key::f1:
    case Key::f2:
    case Key::f3:
    case Key::f4:
    case Key::f5:
    case Key::f6:
    case Key::f7:
    case Key::f8:
    case Key::f9:
    case Key::f10:
    case Key::f11:
    case Key::f12: return true;
    default: return false;
    }
}

}  // namespace

HotkeyCapture::HotkeyCapture(HotkeyManager& hotkeys, QObject* parent)
    : QObject(parent)
    , m_hotkeys(hotkeys)
{
}

// Without this, destroying the capture while it listens would leave the old hotkey unregistered.
HotkeyCapture::~HotkeyCapture()
{
    if (m_isRecordingHotkey)
        m_hotkeys.registerHotkey();
}

void HotkeyCapture::toggle()
{
    if (m_isRecordingHotkey) {
        stopListening(true);
        return;
    }
    // Clears the last refusal before a new attempt.
    setRefusal(QString());
    m_hotkeys.unregisterHotkey();
    m_isRecordingHotkey = true;
    emit isRecordingHotkeyChanged();
}

bool HotkeyCapture::keyPressed(int key, int modifiers)
{
    // While not listening, returning false lets the window handle the key itself.
    if (!m_isRecordingHotkey)
        return false;
    if (key == Qt::Key_Escape) {
        stopListening(true);
        return true;
    }
    const std::optional<qint64> keyCode = keyCodeForQtKey(key);
    const std::optional<Key> accepted = keyCode ? HotkeyManager::carbonKeyCodeToKey(*keyCode) : std::nullopt;
    const qint64 carbon = carbonModifiers(Qt::KeyboardModifiers(modifiers));
    // A modifier alone, or a key that needs one, keeps the capture waiting.
    if (!accepted || (carbon == 0 && !isFunctionKey(*accepted)))
        return true;

    // Described before the change, for the refusal text. After a refusal, hotkeyDescription()
    // still names the old combination.
    const QString wanted = AppSettings::describeHotkey(*keyCode, carbon);
    if (const std::optional<QString> error = m_hotkeys.changeHotkey(*keyCode, carbon)) {
        stopListening(true);
        setRefusal(QStringLiteral("%1 is taken by another application (%2). Your hotkey is still %3.")
                       .arg(wanted, *error, AppSettings::shared().hotkeyDescription()));
        return true;
    }
    // The new combination replaced the old one, so the old one is not registered again.
    stopListening(false);
    return true;
}

void HotkeyCapture::stopListening(bool restoreOldHotkey)
{
    m_isRecordingHotkey = false;
    emit isRecordingHotkeyChanged();
    if (restoreOldHotkey)
        m_hotkeys.registerHotkey();
}

void HotkeyCapture::setRefusal(const QString& value)
{
    m_refusal = value;
    emit refusalChanged();
}

std::optional<qint64> HotkeyCapture::keyCodeForQtKey(int key)
{
    std::optional<quint32> keysym;
    // Letters, digits and F-keys map by offset: Qt::Key_C is Qt::Key_A + 2, giving XK_a + 2, the
    // keysym for lowercase c. Keypad Enter and Return share one keysym.
    if (key >= Qt::Key_A && key <= Qt::Key_Z)
        keysym = XK_a + quint32(key - Qt::Key_A);
    else if (key >= Qt::Key_0 && key <= Qt::Key_9)
        keysym = XK_0 + quint32(key - Qt::Key_0);
    else if (key >= Qt::Key_F1 && key <= Qt::Key_F12)
        keysym = XK_F1 + quint32(key - Qt::Key_F1);
    else {
        static const QHash<int, quint32> others{
            {Qt::Key_Space, XK_space},         {Qt::Key_Return, XK_Return},
            {Qt::Key_Enter, XK_Return},        {Qt::Key_Tab, XK_Tab},
            {Qt::Key_Backspace, XK_BackSpace}, {Qt::Key_Left, XK_Left},
            {Qt::Key_Right, XK_Right},         {Qt::Key_Up, XK_Up},
            {Qt::Key_Down, XK_Down},
        };
        if (others.contains(key))
            keysym = others.value(key);
    }
    // Keys outside these ranges and the table are refused, as is any keysym that
    // virtualKeyForKeysym does not know.
    if (!keysym)
        return std::nullopt;
    if (const std::optional<VirtualKey> virtualKey = virtualKeyForKeysym(*keysym))
        return virtualKey->code;
    return std::nullopt;
}

qint64 HotkeyCapture::carbonModifiers(Qt::KeyboardModifiers modifiers)
{
    // The bits combine: Ctrl+Shift gives 0x0100 | 0x0200 = 0x0300. No modifier gives 0, which
    // keyPressed treats as none.
    qint64 carbon = 0;
    if (modifiers & Qt::ControlModifier)
        carbon |= 0x0100;
    if (modifiers & Qt::ShiftModifier)
        carbon |= 0x0200;
    if (modifiers & Qt::AltModifier)
        carbon |= 0x0800;
    if (modifiers & Qt::MetaModifier)
        carbon |= 0x1000;
    return carbon;
}

/*
 * Registers one global key combination through a hot-key facility and turns its callbacks into a
 * pressed property and two callbacks on the manager's thread. registerHotkey reads the stored key
 * code and modifiers and converts them. It then retries a refused grab on a single-shot timer
 * until 2 s have passed since the first try. changeHotkey grabs a new combination and saves it
 * only after the grab succeeds. m_hotKey holds the single live registration, so replacing it
 * releases the previous grab.
 */
#include "HotkeyManager.h"

#include "Core/Log.h"
#include "Models/AppSettings.h"
#include "Services/SystemFacilities.h"

#include <QPointer>

namespace {
// With the 100 ms interval this allows roughly twenty attempts after the first.
constexpr int kRetryForMs = 2000;
constexpr int kRetryIntervalMs = 100;
}  // namespace

HotkeyManager::HotkeyManager(QObject* parent)
    : HotkeyManager(SystemFacilities::hotKeys(), parent)
{
}

HotkeyManager::HotkeyManager(HotKeyFacility& facility, QObject* parent)
    : QObject(parent)
    , m_facility(facility)
{
    m_retry.setSingleShot(true);
    m_retry.setInterval(kRetryIntervalMs);
}

HotkeyManager::~HotkeyManager()
{
    unregisterHotkey();
}

std::optional<Key> HotkeyManager::carbonKeyCodeToKey(qint64 keyCode)
{
    // clang-format off
    static constexpr Key kAccepted[] = {
        Key::a, Key::s, Key::d, Key::f, Key::h, Key::g, Key::z, Key::x, Key::c, Key::v, Key::b,
        Key::q, Key::w, Key::e, Key::r, Key::y, Key::t, Key::o, Key::u, Key::i, Key::p, Key::l,
        Key::j, Key::k, Key::n, Key::m,
        Key::one, Key::two, Key::three, Key::four, Key::six, Key::five, Key::nine, Key::seven,
        Key::eight, Key::zero,
        Key::returnKey, Key::tab, Key::space, Key::deleteKey, Key::escape,
        Key::f5, Key::f6, Key::f7, Key::f3, Key::f8, Key::f9, Key::f11, Key::f10, Key::f12,
        Key::f4, Key::f2, Key::f1,
        Key::leftArrow, Key::rightArrow, Key::downArrow, Key::upArrow,
    };
    // clang-format on
    for (Key key : kAccepted) {
        // Key values equal the accepted codes, so the match is a cast and compare; a code not in
        // the list yields none.
        if (static_cast<qint64>(key) == keyCode)
            return key;
    }
    return std::nullopt;
}

ModifierFlags HotkeyManager::carbonModifiersToFlags(qint64 carbonModifiers)
{
    ModifierFlags flags = 0;
    // Each bit is tested on its own: 0x300 gives command and shift, and 0x400 alone gives no
    // flags.
    if (carbonModifiers & 0x100)
        flags |= ModifierFlag::command;
    if (carbonModifiers & 0x200)
        flags |= ModifierFlag::shift;
    if (carbonModifiers & 0x800)
        flags |= ModifierFlag::option;
    if (carbonModifiers & 0x1000)
        flags |= ModifierFlag::control;
    return flags;
}

void HotkeyManager::registerHotkey()
{
    // Dropping any current grab and pending retry first means a failed conversion leaves nothing
    // registered.
    unregisterHotkey();
    const qint64 keyCode = AppSettings::shared().hotkeyKeyCode();
    const auto key = carbonKeyCodeToKey(keyCode);
    if (!key) {
        logLine(QStringLiteral("Failed to convert key code: ") + QString::number(keyCode));
        return;
    }
    const ModifierFlags modifiers = carbonModifiersToFlags(AppSettings::shared().hotkeyModifiers());
    // Removes the lambda of an earlier call; otherwise each call would add a connection, and one
    // timeout would also retry old combinations.
    m_retry.disconnect();
    connect(&m_retry, &QTimer::timeout, this, [this, key = *key, modifiers] { tryToRegister(key, modifiers); });
    m_sinceFirstTry.start();
    tryToRegister(*key, modifiers);
}

void HotkeyManager::tryToRegister(Key key, ModifierFlags modifiers)
{
    try {
        adopt(m_facility.registerHotKey(key, modifiers), key, modifiers);
    } catch (const HotKeyError& error) {
        // Elapsed time counts from the start set in registerHotkey, so each refusal inside the
        // window schedules one more attempt. After the window the error is only logged, and no
        // grab remains.
        if (m_sinceFirstTry.elapsed() < kRetryForMs) {
            m_retry.start();
            return;
        }
        logLine(QStringLiteral("❌ Failed to register hotkey: ") + QString::fromUtf8(error.what()));
    }
}

std::optional<QString> HotkeyManager::changeHotkey(qint64 keyCode, qint64 carbonModifiers)
{
    const auto key = carbonKeyCodeToKey(keyCode);
    if (!key)
        return QStringLiteral("This key cannot be a hotkey.");
    if (m_hotKey && keyCode == AppSettings::shared().hotkeyKeyCode()
        && carbonModifiers == AppSettings::shared().hotkeyModifiers())
        return std::nullopt;  // already ours: a second grab would be let go with the first
    const ModifierFlags modifiers = carbonModifiersToFlags(carbonModifiers);
    try {
        // The new grab is taken before the old one goes, so a refusal leaves the old one working.
        adopt(m_facility.registerHotKey(*key, modifiers), *key, modifiers);
    } catch (const HotKeyError& error) {
        return QString::fromUtf8(error.what());
    }
    // A retry still pending from registerHotkey would otherwise grab the old combination later and
    // replace the new one.
    m_retry.stop();
    AppSettings::shared().setHotkeyKeyCode(keyCode);
    AppSettings::shared().setHotkeyModifiers(carbonModifiers);
    return std::nullopt;
}

void HotkeyManager::adopt(std::unique_ptr<HotKeyRegistration> registration, Key key, ModifierFlags modifiers)
{
    // Assigning destroys the previous registration only after the new one exists, which lets
    // changeHotkey keep the old grab when the new one is refused.
    m_hotKey = std::move(registration);
    // The handlers live inside the registration and may outlast the manager, so they hold a
    // guarded pointer and do nothing once it is destroyed.
    QPointer<HotkeyManager> self(this);
    m_hotKey->setKeyDownHandler([self] {
        if (self)
            self->handleKeyDown();
    });
    m_hotKey->setKeyUpHandler([self] {
        if (self)
            self->handleKeyUp();
    });
    logLine(QStringLiteral("Hotkey registered: %1 with modifiers: %2")
                .arg(m_facility.keyName(key), m_facility.modifierSymbols(modifiers)));
}

void HotkeyManager::unregisterHotkey()
{
    m_retry.stop();
    m_hotKey.reset();
}

// Queued with this object as context: dropped once the manager is gone, run in arrival order.
void HotkeyManager::handleKeyDown()
{
    QMetaObject::invokeMethod(
        this,
        [this] {
            setHotkeyPressed(true);
            if (onHotkeyPressed)
                onHotkeyPressed();
        },
        Qt::QueuedConnection);
}

void HotkeyManager::handleKeyUp()
{
    QMetaObject::invokeMethod(
        this,
        [this] {
            setHotkeyPressed(false);
            if (onHotkeyReleased)
                onHotkeyReleased();
        },
        Qt::QueuedConnection);
}

void HotkeyManager::setHotkeyPressed(bool pressed)
{
    // Emits on every call, even when the value is unchanged, such as two key-downs without a
    // release.
    m_isHotkeyPressed = pressed;
    emit isHotkeyPressedChanged();
}

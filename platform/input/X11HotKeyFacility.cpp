#include "X11HotKeyFacility.h"
#include "VirtualKeys.h"
#include "X11ErrorTrap.h"

#include <QSocketNotifier>
#include <QTimer>

#include <vector>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace {

// How soon a release is noticed once the grab has been let go.
constexpr int kReleasePollMs = 15;

unsigned int x11Modifiers(ModifierFlags flags)
{
    unsigned int mask = 0;
    if (flags & ModifierFlag::command)
        mask |= ControlMask;
    if (flags & ModifierFlag::shift)
        mask |= ShiftMask;
    if (flags & ModifierFlag::option)
        mask |= Mod1Mask;
    if (flags & ModifierFlag::control)
        mask |= Mod4Mask;
    return mask;
}

unsigned int modifierMaskOf(Display* display, KeySym keysym)
{
    const KeyCode keycode = XKeysymToKeycode(display, keysym);
    if (keycode == 0)
        return 0;
    unsigned int mask = 0;
    XModifierKeymap* map = XGetModifierMapping(display);
    for (int modifier = 0; modifier < 8; ++modifier) {
        for (int i = 0; i < map->max_keypermod; ++i) {
            if (map->modifiermap[modifier * map->max_keypermod + i] == keycode)
                mask |= 1u << modifier;
        }
    }
    XFreeModifiermap(map);
    return mask;
}

}  // namespace

class X11HotKeyFacility::Connection {
public:
    struct Grab {
        KeyCode keycode;
        unsigned int modifiers;
        bool pressed = false;
        std::function<void()> onDown;
        std::function<void()> onUp;
    };

    Connection()
        : m_display(XOpenDisplay(nullptr))
    {
        if (!m_display)
            return;
        Bool supported = False;
        // Without it a held key arrives as a stream of release/press pairs.
        XkbSetDetectableAutoRepeat(m_display, True, &supported);
        m_root = DefaultRootWindow(m_display);
        m_notifier = std::make_unique<QSocketNotifier>(ConnectionNumber(m_display), QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { dispatch(); });
        m_releaseWatch.setInterval(kReleasePollMs);
        QObject::connect(&m_releaseWatch, &QTimer::timeout, [this] { watchForReleases(); });
    }

    ~Connection()
    {
        for (const auto& grab : m_grabs) {
            if (grab->pressed)
                setAutoRepeat(grab->keycode, true);
        }
        m_notifier.reset();
        if (m_display)
            XCloseDisplay(m_display);
    }

    Display* display() const { return m_display; }

    std::vector<unsigned int> lockVariants() const
    {
        const unsigned int locks[] = {LockMask, modifierMaskOf(m_display, XK_Num_Lock),
                                      modifierMaskOf(m_display, XK_Scroll_Lock)};
        std::vector<unsigned int> variants{0};
        for (unsigned int lock : locks) {
            if (lock == 0)
                continue;
            const size_t count = variants.size();
            for (size_t i = 0; i < count; ++i)
                variants.push_back(variants[i] | lock);
        }
        return variants;
    }

    // Throws HotKeyError; on success the grab is live until ungrab().
    Grab* grab(KeyCode keycode, unsigned int modifiers, const QString& description)
    {
        const auto variants = lockVariants();
        int error = 0;
        {
            X11ErrorTrap trap(m_display);
            for (unsigned int lock : variants)
                XGrabKey(m_display, keycode, modifiers | lock, m_root, False, GrabModeAsync, GrabModeAsync);
            error = trap.sync();
        }
        if (error != 0) {
            X11ErrorTrap trap(m_display);
            for (unsigned int lock : variants)
                XUngrabKey(m_display, keycode, modifiers | lock, m_root);
            trap.sync();
            dispatch();
            if (error == BadAccess)
                throw HotKeyError(description.toStdString() + " is already grabbed by another client");
            char text[256] = {};
            XGetErrorText(m_display, error, text, sizeof text);
            throw HotKeyError("Could not grab " + description.toStdString() + ": " + text);
        }
        auto grab = std::make_unique<Grab>();
        grab->keycode = keycode;
        grab->modifiers = modifiers;
        m_grabs.push_back(std::move(grab));
        // An instance that died while the key was held left its auto-repeat off in the server.
        setAutoRepeat(keycode, true);
        dispatch();  // XSync may have queued events the socket notifier will not see
        return m_grabs.back().get();
    }

    void ungrab(Grab* grab)
    {
        if (grab->pressed)
            setAutoRepeat(grab->keycode, true);
        X11ErrorTrap trap(m_display);
        for (unsigned int lock : lockVariants())
            XUngrabKey(m_display, grab->keycode, grab->modifiers | lock, m_root);
        trap.sync();
        std::erase_if(m_grabs, [grab](const auto& g) { return g.get() == grab; });
        dispatch();
    }

private:
    void dispatch()
    {
        while (XPending(m_display) > 0) {
            XEvent event;
            XNextEvent(m_display, &event);
            if (event.type == KeyPress)
                keyPressed(event.xkey);
            else if (event.type == KeyRelease)
                keyReleased(event.xkey);
        }
    }

    void keyPressed(const XKeyEvent& event)
    {
        const unsigned int relevant = ControlMask | ShiftMask | Mod1Mask | Mod4Mask;
        for (const auto& grab : m_grabs) {
            if (grab->keycode != event.keycode || (event.state & relevant) != grab->modifiers)
                continue;
            if (grab->pressed)
                return;  // auto-repeat
            grab->pressed = true;
            // The grab would take every key event, also the ones Murlo types while the
            // combination is held: let go of it, keep the key from repeating into the focused
            // application, and watch for the release instead.
            XUngrabKeyboard(m_display, CurrentTime);
            setAutoRepeat(grab->keycode, false);
            XFlush(m_display);
            m_releaseWatch.start();
            if (grab->onDown)
                grab->onDown();
            return;
        }
    }

    void keyReleased(const XKeyEvent& event)
    {
        // The modifiers may already be up: match the key alone.
        for (const auto& grab : m_grabs) {
            if (grab->keycode == event.keycode && grab->pressed) {
                released(*grab);
                return;
            }
        }
    }

    void watchForReleases()
    {
        char keys[32];
        XQueryKeymap(m_display, keys);
        bool anyPressed = false;
        for (const auto& grab : m_grabs) {
            if (!grab->pressed)
                continue;
            if (!(keys[grab->keycode / 8] & (1 << (grab->keycode % 8)))) {
                released(*grab);
                return;  // the handler may have changed the grabs; the next tick goes on
            }
            anyPressed = true;
        }
        if (!anyPressed)
            m_releaseWatch.stop();
    }

    void released(Grab& grab)
    {
        grab.pressed = false;
        setAutoRepeat(grab.keycode, true);
        XFlush(m_display);
        if (grab.onUp)
            grab.onUp();
    }

    void setAutoRepeat(KeyCode keycode, bool on)
    {
        XKeyboardControl control{};
        control.key = keycode;
        control.auto_repeat_mode = on ? AutoRepeatModeDefault : AutoRepeatModeOff;
        XChangeKeyboardControl(m_display, KBKey | KBAutoRepeatMode, &control);
    }

    Display* m_display = nullptr;
    Window m_root = 0;
    std::unique_ptr<QSocketNotifier> m_notifier;
    QTimer m_releaseWatch;
    std::vector<std::unique_ptr<Grab>> m_grabs;
};

namespace {

class X11HotKeyRegistration : public HotKeyRegistration {
public:
    X11HotKeyRegistration(std::shared_ptr<X11HotKeyFacility::Connection> connection,
                          X11HotKeyFacility::Connection::Grab* grab)
        : m_connection(std::move(connection))
        , m_grab(grab)
    {
    }
    ~X11HotKeyRegistration() override { m_connection->ungrab(m_grab); }

    void setKeyDownHandler(std::function<void()> handler) override { m_grab->onDown = std::move(handler); }
    void setKeyUpHandler(std::function<void()> handler) override { m_grab->onUp = std::move(handler); }

private:
    std::shared_ptr<X11HotKeyFacility::Connection> m_connection;
    X11HotKeyFacility::Connection::Grab* m_grab;
};

}  // namespace

X11HotKeyFacility::X11HotKeyFacility()
    : m_connection(std::make_shared<Connection>())
{
}

X11HotKeyFacility::~X11HotKeyFacility() = default;

std::unique_ptr<HotKeyRegistration> X11HotKeyFacility::registerHotKey(Key key, ModifierFlags modifiers)
{
    const QString description = modifierSymbols(modifiers) + QLatin1Char('+') + keyName(key);
    Display* display = m_connection->display();
    if (!display)
        throw HotKeyError("Cannot open the X display for " + description.toStdString());
    const auto entry = virtualKey(static_cast<quint16>(key));
    const KeyCode keycode = entry ? XKeysymToKeycode(display, entry->keysym) : 0;
    if (keycode == 0)
        throw HotKeyError("No key of this keyboard produces " + keyName(key).toStdString());
    auto* grab = m_connection->grab(keycode, x11Modifiers(modifiers), description);
    return std::make_unique<X11HotKeyRegistration>(m_connection, grab);
}

QString X11HotKeyFacility::keyName(Key key) const
{
    const auto entry = virtualKey(static_cast<quint16>(key));
    return entry ? QString::fromLatin1(entry->name) : QString::number(static_cast<int>(key));
}

QString X11HotKeyFacility::modifierSymbols(ModifierFlags modifiers) const
{
    return modifierNames(modifiers);
}

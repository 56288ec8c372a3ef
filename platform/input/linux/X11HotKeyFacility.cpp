#include "X11HotKeyFacility.h"
#include "input/VirtualKeys.h"
#include "input/linux/X11ErrorTrap.h"

#include <QObject>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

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

// The grabs live on a thread of their own: a passive grab turns into a grab of the whole keyboard
// when the combination goes down, and until it is let go every key event (the text Murlo types
// included) goes to this connection. The main thread may be busy typing; this thread lets go at
// once and posts the press and the release to the thread that created the facility.
class X11HotKeyFacility::Connection {
public:
    struct Handlers {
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
        m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        m_thread = std::thread([this] { loop(); });
    }

    ~Connection()
    {
        if (!m_display)
            return;
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        wake();
        m_thread.join();
        close(m_wake);
        for (const Grab& grab : m_grabs) {
            if (grab.pressed)
                setAutoRepeat(grab.keycode, true);
        }
        XCloseDisplay(m_display);
    }

    bool isOpen() const { return m_display != nullptr; }

    KeyCode keycodeFor(KeySym keysym)
    {
        return run([this, keysym] { return XKeysymToKeycode(m_display, keysym); });
    }

    // Throws HotKeyError; on success the grab is live until ungrab().
    int grab(KeyCode keycode, unsigned int modifiers, const QString& description)
    {
        const int id = run([&] { return grabOnThread(keycode, modifiers, description); });
        m_handlers[id] = {};
        return id;
    }

    void ungrab(int id)
    {
        m_handlers.erase(id);
        try {
            run([this, id] {
                ungrabOnThread(id);
                return 0;
            });
        } catch (const HotKeyError&) {
            // the server went away, and the grab with it
        }
    }

    Handlers& handlers(int id) { return m_handlers[id]; }

private:
    struct Grab {
        int id;
        KeyCode keycode;
        unsigned int modifiers;
        bool pressed = false;
    };

    // Runs `work` on the connection's thread and returns its result (or throws its exception).
    template <class Work>
    auto run(Work work) -> decltype(work())
    {
        using Result = decltype(work());
        auto task = std::make_shared<std::packaged_task<Result()>>(std::move(work));
        auto result = task->get_future();
        {
            std::lock_guard lock(m_mutex);
            if (!m_lost)
                m_work.emplace_back([task] { (*task)(); });
        }
        task.reset();  // work dropped unrun breaks the promise
        wake();
        try {
            return result.get();
        } catch (const std::future_error&) {
            throw HotKeyError("The connection to the X server is lost");
        }
    }

    void wake()
    {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(m_wake, &one, sizeof one);
    }

    void loop()
    {
        auto nextReleaseCheck = std::chrono::steady_clock::now();
        for (;;) {
            std::vector<std::function<void()>> work;
            {
                std::lock_guard lock(m_mutex);
                if (m_stopping)
                    return;
                work.swap(m_work);
            }
            for (auto& item : work)
                item();
            if (!serverConnected()) {
                std::lock_guard lock(m_mutex);
                m_lost = true;
                m_work.clear();
                return;
            }
            dispatch();
            const bool held = std::any_of(m_grabs.begin(), m_grabs.end(), [](const Grab& g) { return g.pressed; });
            if (held && std::chrono::steady_clock::now() >= nextReleaseCheck) {
                watchForReleases();
                nextReleaseCheck = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReleasePollMs);
            }
            pollfd fds[2] = {{ConnectionNumber(m_display), POLLIN, 0}, {m_wake, POLLIN, 0}};
            poll(fds, 2, held ? kReleasePollMs : -1);
            if (fds[1].revents & POLLIN) {
                uint64_t count;
                [[maybe_unused]] const ssize_t read_ = read(m_wake, &count, sizeof count);
            }
        }
    }

    // Xlib ends the process on a closed connection (the X server went away): look first.
    bool serverConnected() const
    {
        pollfd connection{ConnectionNumber(m_display), POLLIN, 0};
        if (poll(&connection, 1, 0) <= 0)
            return true;
        char byte;
        return !(connection.revents & (POLLHUP | POLLERR))
               && recv(connection.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) != 0;
    }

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

    int grabOnThread(KeyCode keycode, unsigned int modifiers, const QString& description)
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
            if (error == BadAccess)
                throw HotKeyError(description.toStdString() + " is already grabbed by another client");
            char text[256] = {};
            XGetErrorText(m_display, error, text, sizeof text);
            throw HotKeyError("Could not grab " + description.toStdString() + ": " + text);
        }
        // An instance that died while the key was held left its auto-repeat off in the server.
        setAutoRepeat(keycode, true);
        m_grabs.push_back(Grab{++m_lastId, keycode, modifiers});
        return m_lastId;
    }

    void ungrabOnThread(int id)
    {
        const auto grab = std::find_if(m_grabs.begin(), m_grabs.end(), [id](const Grab& g) { return g.id == id; });
        if (grab == m_grabs.end())
            return;
        if (grab->pressed)
            setAutoRepeat(grab->keycode, true);
        X11ErrorTrap trap(m_display);
        for (unsigned int lock : lockVariants())
            XUngrabKey(m_display, grab->keycode, grab->modifiers | lock, m_root);
        trap.sync();
        m_grabs.erase(grab);
    }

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
        for (Grab& grab : m_grabs) {
            if (grab.keycode != event.keycode || (event.state & relevant) != grab.modifiers)
                continue;
            // Every press of the combination, a repeated one too, takes the whole keyboard again.
            XUngrabKeyboard(m_display, CurrentTime);
            XFlush(m_display);
            if (grab.pressed)
                return;  // auto-repeat
            grab.pressed = true;
            // Keep the key from repeating into the focused application (or taking the keyboard
            // again), and watch for the release instead.
            setAutoRepeat(grab.keycode, false);
            XFlush(m_display);
            post(grab.id, true);
            return;
        }
    }

    void keyReleased(const XKeyEvent& event)
    {
        // The modifiers may already be up: match the key alone.
        for (Grab& grab : m_grabs) {
            if (grab.keycode == event.keycode && grab.pressed) {
                released(grab);
                return;
            }
        }
    }

    void watchForReleases()
    {
        char keys[32];
        XQueryKeymap(m_display, keys);
        for (Grab& grab : m_grabs) {
            if (grab.pressed && !(keys[grab.keycode / 8] & (1 << (grab.keycode % 8))))
                released(grab);
        }
    }

    void released(Grab& grab)
    {
        grab.pressed = false;
        setAutoRepeat(grab.keycode, true);
        XFlush(m_display);
        post(grab.id, false);
    }

    // Through XKB's per-key repeat control: unlike the core protocol's switch, it also stops the
    // repeat the server armed when the key went down.
    void setAutoRepeat(KeyCode keycode, bool on)
    {
        XkbDescPtr keyboard = XkbAllocKeyboard();
        if (!keyboard)
            return;
        if (XkbGetControls(m_display, XkbPerKeyRepeatMask, keyboard) == Success) {
            unsigned char& bits = keyboard->ctrls->per_key_repeat[keycode / 8];
            const unsigned char bit = static_cast<unsigned char>(1u << (keycode % 8));
            bits = on ? (bits | bit) : (bits & ~bit);
            XkbSetControls(m_display, XkbPerKeyRepeatMask, keyboard);
        }
        XkbFreeKeyboard(keyboard, 0, True);
    }

    // Queued to the creating thread in order; dropped when the grab or the connection is gone.
    void post(int id, bool down)
    {
        QMetaObject::invokeMethod(
            &m_context,
            [this, id, down] {
                const auto handlers = m_handlers.find(id);
                if (handlers == m_handlers.end())
                    return;
                const auto handler = down ? handlers->second.onDown : handlers->second.onUp;
                if (handler)
                    handler();
            },
            Qt::QueuedConnection);
    }

    // The creating thread's side.
    QObject m_context;
    std::map<int, Handlers> m_handlers;

    // The connection's thread's side (and the constructor's and destructor's, when it is not running).
    Display* m_display = nullptr;
    Window m_root = 0;
    std::vector<Grab> m_grabs;
    int m_lastId = 0;

    std::thread m_thread;
    int m_wake = -1;
    std::mutex m_mutex;
    bool m_stopping = false;
    bool m_lost = false;
    std::vector<std::function<void()>> m_work;
};

namespace {

class X11HotKeyRegistration : public HotKeyRegistration {
public:
    X11HotKeyRegistration(std::shared_ptr<X11HotKeyFacility::Connection> connection, int grab)
        : m_connection(std::move(connection))
        , m_grab(grab)
    {
    }
    ~X11HotKeyRegistration() override { m_connection->ungrab(m_grab); }

    void setKeyDownHandler(std::function<void()> handler) override
    {
        m_connection->handlers(m_grab).onDown = std::move(handler);
    }
    void setKeyUpHandler(std::function<void()> handler) override
    {
        m_connection->handlers(m_grab).onUp = std::move(handler);
    }

private:
    std::shared_ptr<X11HotKeyFacility::Connection> m_connection;
    int m_grab;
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
    if (!m_connection->isOpen())
        throw HotKeyError("Cannot open the X display for " + description.toStdString());
    const auto entry = virtualKey(static_cast<quint16>(key));
    const KeyCode keycode = entry ? m_connection->keycodeFor(entry->keysym) : 0;
    if (keycode == 0)
        throw HotKeyError("No key of this keyboard produces " + keyName(key).toStdString());
    const int grab = m_connection->grab(keycode, x11Modifiers(modifiers), description);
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

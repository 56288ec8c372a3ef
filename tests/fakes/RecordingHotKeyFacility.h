/*
 * Stands in for the platform hot-key service: registerHotKey appends a shared Registration to live
 * and returns a Handle whose setters fill that record's handlers and whose destructor removes it,
 * and press and release call the handlers of the first live registration. Setting failWith makes
 * registration throw, for every key or only for takenKey.
 */
#pragma once

#include "input/HotKeyFacility.h"

#include <QStringList>

#include <optional>
#include <vector>

// Hot keys that exist only here: records what is registered and lets a test press and release.
class RecordingHotKeyFacility : public HotKeyFacility {
public:
    struct Registration {
        Key key;
        ModifierFlags modifiers;
        std::function<void()> onDown;
        std::function<void()> onUp;
    };

    std::unique_ptr<HotKeyRegistration> registerHotKey(Key key, ModifierFlags modifiers) override
    {
        // failWith alone fails every key; with takenKey also set, other keys still register.
        if (failWith && (!takenKey || *takenKey == key))
            throw HotKeyError(failWith);
        live.push_back(std::make_shared<Registration>(Registration{key, modifiers, {}, {}}));
        ++registrationsMade;
        return std::make_unique<Handle>(*this, live.back());
    }
    QString keyName(Key key) const override { return QStringLiteral("key%1").arg(static_cast<int>(key)); }
    QString modifierSymbols(ModifierFlags modifiers) const override
    {
        return QStringLiteral("mods0x%1").arg(modifiers, 0, 16);
    }

    // at throws when nothing is registered, and calling a handler that was never set throws
    // std::bad_function_call.
    void press() { live.at(0)->onDown(); }
    void release() { live.at(0)->onUp(); }

    std::vector<std::shared_ptr<Registration>> live;
    int registrationsMade = 0;
    const char* failWith = nullptr;
    std::optional<Key> takenKey;  // with failWith: only this key fails, as one another client holds

private:
    class Handle : public HotKeyRegistration {
    public:
        Handle(RecordingHotKeyFacility& facility, std::shared_ptr<Registration> registration)
            : m_facility(facility)
            , m_registration(std::move(registration))
        {
        }
        // std::erase matches by pointer, so only this handle's own registration leaves live, even
        // when several share the same key.
        ~Handle() override { std::erase(m_facility.live, m_registration); }
        void setKeyDownHandler(std::function<void()> handler) override { m_registration->onDown = std::move(handler); }
        void setKeyUpHandler(std::function<void()> handler) override { m_registration->onUp = std::move(handler); }

    private:
        RecordingHotKeyFacility& m_facility;
        std::shared_ptr<Registration> m_registration;
    };
};

#pragma once

#include "input/Key.h"
#include "input/ModifierFlags.h"

#include <QString>

#include <functional>
#include <memory>
#include <stdexcept>

// A system-wide key combination reserved for this process; releasing it ends the reservation.
class HotKeyRegistration {
public:
    virtual ~HotKeyRegistration() = default;
    virtual void setKeyDownHandler(std::function<void()> handler) = 0;
    virtual void setKeyUpHandler(std::function<void()> handler) = 0;
};

// The combination could not be reserved (no display, no such key, grabbed by another client).
class HotKeyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class HotKeyFacility {
public:
    virtual ~HotKeyFacility() = default;
    // Throws HotKeyError. Handlers are called on the thread that created the facility, once per
    // press and once per release of the combination.
    virtual std::unique_ptr<HotKeyRegistration> registerHotKey(Key key, ModifierFlags modifiers) = 0;
    virtual QString keyName(Key key) const = 0;
    virtual QString modifierSymbols(ModifierFlags modifiers) const = 0;
};

#pragma once

#include "input/HotKeyFacility.h"

#include <memory>

// Hot keys as passive key grabs on the X root window, on a connection of their own read by a
// thread of its own. Presses and releases reach the handlers through the event loop of the thread
// that creates the facility.
class X11HotKeyFacility : public HotKeyFacility {
public:
    X11HotKeyFacility();
    ~X11HotKeyFacility() override;

    std::unique_ptr<HotKeyRegistration> registerHotKey(Key key, ModifierFlags modifiers) override;
    QString keyName(Key key) const override;
    QString modifierSymbols(ModifierFlags modifiers) const override;

    class Connection;

private:
    std::shared_ptr<Connection> m_connection;
};

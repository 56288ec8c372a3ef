#pragma once

#include "HotKeyFacility.h"

#include <memory>

// Hot keys as passive key grabs on the X root window, on a connection of their own. Events are
// read on the thread that creates the facility (it needs a running Qt event loop).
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

#pragma once

#include "system/AlertSound.h"

typedef struct ca_context ca_context;

// The desktop's "bell" event sound from the freedesktop sound theme.
class CanberraAlertSound : public AlertSound {
public:
    CanberraAlertSound();
    ~CanberraAlertSound() override;
    CanberraAlertSound(const CanberraAlertSound&) = delete;
    CanberraAlertSound& operator=(const CanberraAlertSound&) = delete;

    void play() override;

private:
    ca_context* m_context = nullptr;
};

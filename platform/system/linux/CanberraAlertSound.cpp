/*
 * Plays the sound theme's bell event through a libcanberra context that the constructor creates
 * and the destructor destroys.
 */
#include "CanberraAlertSound.h"

#include <canberra.h>

#include <QDebug>

CanberraAlertSound::CanberraAlertSound()
{
    // On failure the context stays null and play does nothing.
    if (ca_context_create(&m_context) != CA_SUCCESS)
        m_context = nullptr;
}

CanberraAlertSound::~CanberraAlertSound()
{
    if (m_context)
        ca_context_destroy(m_context);
}

void CanberraAlertSound::play()
{
    if (!m_context)
        return;
    const int result =
        ca_context_play(m_context, 0, CA_PROP_EVENT_ID, "bell", CA_PROP_EVENT_DESCRIPTION, "Murlo alert", nullptr);
    // Failures are only logged, never reported to the caller.
    if (result != CA_SUCCESS)
        qWarning("Alert sound: %s", ca_strerror(result));
}

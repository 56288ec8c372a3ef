/*
 * Checks for a usable capture source by connecting to the PulseAudio server on a private main loop
 * and following a chain of callbacks: connection ready, then server info, then the info of the
 * named default source. Check holds the loop, the context and the result flags for one such run.
 * status runs a check on the caller's thread and requestAccess runs one on a detached thread. A
 * failure, a missing default source or no answer before the deadline all read as not authorized.
 */
#include "PulseCaptureAuthorization.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

// A server that does not answer by then counts as absent; the check blocks its caller meanwhile.
constexpr auto kDeadline = std::chrono::milliseconds(1000);

struct Check {
    pa_mainloop* loop = pa_mainloop_new();
    pa_context* context = nullptr;
    bool done = false;
    bool hasDefaultSource = false;

    ~Check()
    {
        if (context) {
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        pa_mainloop_free(loop);
    }

    bool run()
    {
        context = pa_context_new(pa_mainloop_get_api(loop), "Murlo");
        // NOAUTOSPAWN means the check never starts a sound server; if none is running, connect
        // fails and the answer is false.
        if (!context || pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return false;
        pa_context_set_state_callback(context, &Check::stateChanged, this);
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (!done && std::chrono::steady_clock::now() < deadline) {
            // Each pass waits at most 50 ms (the argument is in microseconds), so the deadline is
            // checked about every 50 ms even when nothing arrives.
            pa_mainloop_prepare(loop, 50 * 1000);
            pa_mainloop_poll(loop);
            pa_mainloop_dispatch(loop);
        }
        // On timeout the flag stays false; the destructor then disconnects whatever is still
        // pending.
        return hasDefaultSource;
    }

    static void stateChanged(pa_context* context, void* data)
    {
        auto* self = static_cast<Check*>(data);
        switch (pa_context_get_state(context)) {
        // The operation is released at once; its callback still runs from the loop.
        case PA_CONTEXT_READY: pa_operation_unref(pa_context_get_server_info(context, &Check::serverInfo, self)); break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED: self->done = true; break;
        default: break;
        }
    }

    static void serverInfo(pa_context* context, const pa_server_info* info, void* data)
    {
        auto* self = static_cast<Check*>(data);
        // A server that names no default source ends the check as unauthorized.
        if (!info || !info->default_source_name) {
            self->done = true;
            return;
        }
        pa_operation_unref(
            pa_context_get_source_info_by_name(context, info->default_source_name, &Check::sourceInfo, self));
    }

    static void sourceInfo(pa_context*, const pa_source_info* info, int eol, void* data)
    {
        auto* self = static_cast<Check*>(data);
        // eol marks the end of the answer. An unknown source name gives only eol, which leaves the
        // flag false.
        if (info)
            self->hasDefaultSource = true;
        if (eol != 0)
            self->done = true;
    }
};

}  // namespace

CaptureAuthorizationStatus PulseCaptureAuthorization::status()
{
    Check check;
    // The answer is only ever authorized or denied, never notDetermined or restricted.
    return check.run() ? CaptureAuthorizationStatus::authorized : CaptureAuthorizationStatus::denied;
}

void PulseCaptureAuthorization::requestAccess(std::function<void(bool granted)> completion)
{
    // The server may take the whole deadline to answer: not on the caller's thread.
    std::thread([completion = std::move(completion)] {
        Check check;
        completion(check.run());
    }).detach();
}

#include "PulseSourceFormat.h"

#include <algorithm>
#include <chrono>
#include <pulse/pulseaudio.h>

namespace {

struct Query {
    AudioFormat format;
    bool done = false;
};

void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* userdata)
{
    auto* query = static_cast<Query*>(userdata);
    if (eol != 0) {
        query->done = true;
        return;
    }
    if (info)
        query->format = {double(info->sample_spec.rate), uint32_t(info->sample_spec.channels), SampleFormat::float32};
}

}  // namespace

AudioFormat defaultSourceFormat()
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(1);

    pa_mainloop* loop = pa_mainloop_new();
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "Murlo");
    Query query;
    pa_operation* operation = nullptr;

    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        while (!query.done && Clock::now() < deadline) {
            const pa_context_state_t state = pa_context_get_state(context);
            if (!PA_CONTEXT_IS_GOOD(state))
                break;
            if (state == PA_CONTEXT_READY && !operation)
                operation = pa_context_get_source_info_by_name(context, "@DEFAULT_SOURCE@", onSourceInfo, &query);
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
            if (pa_mainloop_prepare(loop, int(std::max<int64_t>(left.count(), 0))) < 0 || pa_mainloop_poll(loop) < 0
                || pa_mainloop_dispatch(loop) < 0)
                break;
        }
    }
    if (operation) {
        if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING)
            pa_operation_cancel(operation);
        pa_operation_unref(operation);
    }
    pa_context_disconnect(context);
    pa_context_unref(context);
    pa_mainloop_free(loop);
    return query.done ? query.format : AudioFormat{};
}

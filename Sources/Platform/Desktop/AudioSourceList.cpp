/*
 * Lists the sound server's capture sources by driving PulseAudio's asynchronous client from one
 * blocking call. listAudioSources connects, turns a private main loop until the context is ready,
 * then starts the query and turns the loop again until onSourceInfo marks the shared Query as
 * done. The callbacks run inside that loop, on the calling thread, so Query needs no lock. One
 * deadline covers both waits, and failures leave as AudioSourceListError.
 */
#include "Desktop/AudioSourceList.hpp"

#include <memory>

#include <pulse/pulseaudio.h>

namespace sayloom::platform {

namespace {

std::string codeText(AudioSourceListError::Code code) {
    switch (code) {
        case AudioSourceListError::Code::connectionFailed: return "Could not connect to the sound server";
        case AudioSourceListError::Code::timedOut: return "The sound server did not answer in time";
        case AudioSourceListError::Code::queryFailed: return "The sound server could not list its capture sources";
    }
    // Reached only by a value that is none of the enumerators; the switch has no default.
    return "Sound server error";
}

struct Query {
    std::vector<AudioSource> sources;
    bool done = false;
    bool failed = false;
};

// Called once per source with eol at 0, then once more with a positive eol at the end of the list
// or a negative one on failure. Both endings set done, otherwise the waiting loop would run on to
// its deadline.
void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* query = static_cast<Query*>(userdata);
    if (eol < 0) {
        query->failed = true;
        query->done = true;
        return;
    }
    if (eol > 0) {
        query->done = true;
        return;
    }
    // The server's record is valid only during this callback, so its strings are copied. A source
    // without a description shows its name instead.
    AudioSource source;
    source.name = info->name ? info->name : "";
    source.description = info->description ? info->description : source.name;
    // The lookup gives null when the property is absent, and a string_view must not be built from
    // null, hence the test before the comparison.
    const char* deviceClass = pa_proplist_gets(info->proplist, PA_PROP_DEVICE_CLASS);
    source.isMonitor =
        info->monitor_of_sink != PA_INVALID_INDEX || (deviceClass && std::string_view(deviceClass) == "monitor");
    query->sources.push_back(std::move(source));
}

struct MainloopDeleter {
    void operator()(pa_mainloop* m) const { pa_mainloop_free(m); }
};
struct ContextDeleter {
    void operator()(pa_context* c) const {
        // Disconnecting comes first, while this reference still keeps the context alive.
        pa_context_disconnect(c);
        pa_context_unref(c);
    }
};
struct ProplistDeleter {
    void operator()(pa_proplist* p) const { pa_proplist_free(p); }
};

}  // namespace

AudioSourceListError::AudioSourceListError(Code code, const std::string& detail)
    : std::runtime_error(detail.empty() ? codeText(code) : codeText(code) + ": " + detail), code_(code) {}

std::vector<AudioSource> listAudioSources(std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    // Fixed once, so time spent connecting is taken from the query: with 3 s allowed and 2 s used
    // to connect, 1 s is left.
    const auto deadline = Clock::now() + timeout;

    std::unique_ptr<pa_mainloop, MainloopDeleter> mainloop(pa_mainloop_new());
    if (!mainloop) throw AudioSourceListError(AudioSourceListError::Code::connectionFailed, "out of memory");

    std::unique_ptr<pa_proplist, ProplistDeleter> props(pa_proplist_new());
    pa_proplist_sets(props.get(), PA_PROP_APPLICATION_NAME, "Sayloom");
    pa_proplist_sets(props.get(), PA_PROP_APPLICATION_ID, "com.tollivar.Sayloom");
    pa_proplist_sets(props.get(), PA_PROP_MEDIA_ROLE, "production");

    pa_context* rawContext =
        pa_context_new_with_proplist(pa_mainloop_get_api(mainloop.get()), "Sayloom device list", props.get());
    if (!rawContext) throw AudioSourceListError(AudioSourceListError::Code::connectionFailed, "out of memory");
    // Declared after the main loop and so destroyed before it: the context uses that loop's API
    // while it disconnects.
    std::unique_ptr<pa_context, ContextDeleter> context(rawContext);

    // Success here only means that the attempt has begun; the loop below waits for its result.
    if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        throw AudioSourceListError(AudioSourceListError::Code::connectionFailed,
                                   pa_strerror(pa_context_errno(context.get())));

    // Runs the loop once, waiting at most until the deadline.
    auto step = [&]() {
        // The prepare call takes microseconds. Time is checked before each turn and not after it,
        // so an answer dispatched in the last turn still counts.
        auto remaining = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
        if (remaining.count() <= 0) throw AudioSourceListError(AudioSourceListError::Code::timedOut, "");
        if (pa_mainloop_prepare(mainloop.get(), static_cast<int>(remaining.count())) < 0 ||
            pa_mainloop_poll(mainloop.get()) < 0 || pa_mainloop_dispatch(mainloop.get()) < 0)
            throw AudioSourceListError(AudioSourceListError::Code::connectionFailed, "main loop failed");
    };

    for (;;) {
        pa_context_state_t state = pa_context_get_state(context.get());
        if (state == PA_CONTEXT_READY) break;
        if (!PA_CONTEXT_IS_GOOD(state))
            throw AudioSourceListError(AudioSourceListError::Code::connectionFailed,
                                       pa_strerror(pa_context_errno(context.get())));
        step();
    }

    Query query;
    pa_operation* operation = pa_context_get_source_info_list(context.get(), onSourceInfo, &query);
    if (!operation)
        throw AudioSourceListError(AudioSourceListError::Code::queryFailed,
                                   pa_strerror(pa_context_errno(context.get())));
    // step may throw while the operation is pending, and the raw operation pointer has no owner to
    // release it.
    try {
        while (!query.done) {
            // A lost connection may never deliver the end of the list, so the state is checked
            // before each turn instead of waiting for the timeout.
            if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context.get())))
                throw AudioSourceListError(AudioSourceListError::Code::queryFailed,
                                           pa_strerror(pa_context_errno(context.get())));
            step();
        }
    } catch (...) {
        // Cancelling keeps the callback from being run later with a pointer to query, which is
        // about to leave the stack.
        pa_operation_cancel(operation);
        pa_operation_unref(operation);
        throw;
    }
    pa_operation_unref(operation);
    if (query.failed)
        throw AudioSourceListError(AudioSourceListError::Code::queryFailed,
                                   pa_strerror(pa_context_errno(context.get())));
    // sources is a member of a local, which a plain return would copy, so the move is spelled out.
    return std::move(query.sources);
}

}  // namespace sayloom::platform

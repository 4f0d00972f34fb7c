#pragma once

#include <QMetaObject>
#include <QObject>

#include <functional>
#include <utility>

namespace sayloom {

/// Queues `call` on `context`'s thread after the events already posted,
/// unless one queued this way is still waiting (`pending` says so): many
/// store changes in one turn of the event loop give one refresh. `pending`
/// must belong to `context`; the call is dropped, never run, if `context` is
/// deleted first. On `context`'s thread only.
inline void postCoalesced(QObject* context, bool& pending, std::function<void()> call) {
    if (pending) return;
    pending = true;
    QMetaObject::invokeMethod(
        context,
        [&pending, call = std::move(call)] {
            pending = false;
            call();
        },
        Qt::QueuedConnection);
}

}  // namespace sayloom

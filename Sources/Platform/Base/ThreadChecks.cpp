/*
 * Aborts with the caller's location unless the calling thread is the main one.
 */
#include "Base/ThreadChecks.hpp"

namespace sayloom::platform {

void checkOnMainThread(const std::source_location& location) {
    if (!isMainThread()) threadCheckFailed("not on the main thread", location);
}

}  // namespace sayloom::platform

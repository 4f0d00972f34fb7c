#pragma once

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <source_location>

#include "Base/DispatchQueue.hpp"

namespace sayloom::platform {

/// The threading rules of a method ("only on the watcher queue", "caller holds
/// the lock") as checks. They are compiled in where `SAYLOOM_THREAD_CHECKS` is
/// defined (the sanitizer build) and cost nothing elsewhere; a broken rule ends
/// the process with the place that broke it.
[[noreturn]] inline void threadCheckFailed(const char* what, const std::source_location& location) {
    std::fprintf(stderr, "Threading rule broken at %s:%u (%s): %s\n", location.file_name(),
                 static_cast<unsigned>(location.line()), location.function_name(), what);
    std::abort();
}

inline void checkOnExecutor(const Executor& executor,
                            const std::source_location& location = std::source_location::current()) {
    if (!executor.isCurrent()) threadCheckFailed("not on the queue that owns this state", location);
}

/// For state that only the main thread touches.
void checkOnMainThread(const std::source_location& location = std::source_location::current());

/// `std::unique_lock::owns_lock` is the only ownership a standard mutex can
/// show, so functions that need their caller to hold a lock take the caller's
/// lock as a parameter and check it here.
template <typename Lock>
void checkHolds(const Lock& lock, const void* mutex,
                const std::source_location& location = std::source_location::current()) {
    if (!lock.owns_lock() || static_cast<const void*>(lock.mutex()) != mutex)
        threadCheckFailed("the required lock is not held", location);
}

}  // namespace sayloom::platform

#ifdef SAYLOOM_THREAD_CHECKS
/// At the top of a method whose state belongs to one queue.
#define SAYLOOM_ASSERT_ON(executor) ::sayloom::platform::checkOnExecutor(executor)
#define SAYLOOM_ASSERT_MAIN_THREAD() ::sayloom::platform::checkOnMainThread()
/// In a function that takes its caller's `std::unique_lock` as proof.
#define SAYLOOM_ASSERT_HOLDS(lock, mutex) ::sayloom::platform::checkHolds(lock, &(mutex))
#else
#define SAYLOOM_ASSERT_ON(executor) ((void)0)
#define SAYLOOM_ASSERT_MAIN_THREAD() ((void)0)
// The lock stays named, so that a function taking it only as proof has no
// unused parameter in a build without the checks.
#define SAYLOOM_ASSERT_HOLDS(lock, mutex) ((void)(lock))
#endif

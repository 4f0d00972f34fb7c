#pragma once

#include <functional>

namespace sayloom::test {

/// Runs `setUp`, then ends the process with `std::exit(0)` while `work` runs
/// on a thread of its own: the thread is let go only once `exit` has destroyed
/// every function-local static and `atexit` registration made from `setUp` on,
/// and the process waits for it before it is gone. What `work` uses of such a
/// static is then used after its end, which AddressSanitizer reports every
/// time; code that keeps what a late thread needs lets the process end with
/// status 0.
///
/// The statement of a death test in the "threadsafe" style, which runs it in a
/// fresh process: the statics `setUp` reaches are made there for the first
/// time, after this call has registered its own exit handler.
[[noreturn]] void exitWhileAThreadWorks(const std::function<void()>& setUp, std::function<void()> work);

}  // namespace sayloom::test

#pragma once

#include <functional>

namespace sayloom {

/// Whether a processor runs the MLX engines. They need Apple silicon, so on
/// Linux the answer is always false. Components that act on it take the check
/// as a value (a `ProcessorCheck` in their options), so that a test can hand one
/// component a check that answers true without touching any other.
class ProcessorCheck {
public:
    /// The check of this machine.
    ProcessorCheck();
    /// A check that gives `answer`'s result instead: for tests.
    explicit ProcessorCheck(std::function<bool()> answer);

    /// True when the processor is Apple silicon. Cheap, safe on any thread.
    bool isAppleSilicon() const;

    /// The answer for this machine: true only for a build for an ARM Mac.
    static bool hostIsAppleSilicon();

private:
    std::function<bool()> answer_;
};

}  // namespace sayloom

/*
 * Asks a stored function whether the processor is Apple silicon; the default function's answer is
 * fixed at compile time, and an empty function counts as no.
 */
#include "Local/ProcessorCheck.hpp"

#include <utility>

namespace sayloom {

ProcessorCheck::ProcessorCheck() : answer_(&ProcessorCheck::hostIsAppleSilicon) {}

ProcessorCheck::ProcessorCheck(std::function<bool()> answer) : answer_(std::move(answer)) {}

bool ProcessorCheck::isAppleSilicon() const { return answer_ ? answer_() : false; }

bool ProcessorCheck::hostIsAppleSilicon() {
#if defined(__APPLE__) && defined(__aarch64__)
    return true;
#else
    return false;
#endif
}

}  // namespace sayloom

#pragma once

#include <chrono>
#include <string>

namespace sayloom {

/// Seconds as the hosted client's log lines show them: one decimal ("2.5").
std::string oneDecimal(std::chrono::duration<double> seconds);

}  // namespace sayloom

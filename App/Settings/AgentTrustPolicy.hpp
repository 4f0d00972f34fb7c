#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "RawValueEnum.hpp"

namespace sayloom {

/// How rule proposals from coding assistants are handled; the raw values are
/// those of the core's proposal policy.
enum class AgentTrustPolicy { ask, autoAddWithUndo };

template <>
struct RawValues<AgentTrustPolicy> {
    static constexpr std::array cases{std::pair{AgentTrustPolicy::ask, std::string_view("ask")},
                                      std::pair{AgentTrustPolicy::autoAddWithUndo, std::string_view("auto-apply")}};
};

}  // namespace sayloom

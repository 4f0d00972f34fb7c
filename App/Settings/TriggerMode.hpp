/*
 * Gives the two modes of the record hotkey and the text that stands for each.
 */
#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "RawValueEnum.hpp"

namespace sayloom {

/// How the record hotkey behaves.
enum class TriggerMode { toggle, hold };

template <>
struct RawValues<TriggerMode> {
    // A mode added to the enum needs its pair here too.
    static constexpr std::array cases{std::pair{TriggerMode::toggle, std::string_view("toggle")},
                                      std::pair{TriggerMode::hold, std::string_view("hold")}};
};

}  // namespace sayloom

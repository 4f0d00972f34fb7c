#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "RawValueEnum.hpp"

namespace sayloom {

/// The quality preset sent to the makers' cloud transcription API.
enum class CloudPreset { balanced, maxAccuracy };

template <>
struct RawValues<CloudPreset> {
    static constexpr std::array cases{std::pair{CloudPreset::balanced, std::string_view("balanced")},
                                      std::pair{CloudPreset::maxAccuracy, std::string_view("max_accuracy")}};
};

}  // namespace sayloom

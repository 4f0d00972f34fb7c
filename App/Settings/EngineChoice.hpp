#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "RawValueEnum.hpp"

namespace sayloom {

/// The engine family the user chose; also carried by re-transcription requests.
enum class EngineChoice { thisMac, proCloud };

template <>
struct RawValues<EngineChoice> {
    static constexpr std::array cases{std::pair{EngineChoice::thisMac, std::string_view("thisMac")},
                                      std::pair{EngineChoice::proCloud, std::string_view("proCloud")}};
};

}  // namespace sayloom

#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "RawValueEnum.hpp"

namespace sayloom {

/// The local Whisper model; the raw value is the model id.
enum class LocalModelSize { turbo, base, largeV3 };

template <>
struct RawValues<LocalModelSize> {
    static constexpr std::array cases{std::pair{LocalModelSize::turbo, std::string_view("whisper-large-v3-turbo")},
                                      std::pair{LocalModelSize::base, std::string_view("whisper-base")},
                                      std::pair{LocalModelSize::largeV3, std::string_view("whisper-large-v3")}};
};

}  // namespace sayloom

#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "JSON/JSONCoding.hpp"

namespace sayloom {

/// The raw values of an enumeration that is stored and coded by text. A
/// specialisation lists every case with its raw value, in the order of the
/// list of all cases:
///
///     template <> struct RawValues<TriggerMode> {
///         static constexpr std::array cases{std::pair{TriggerMode::toggle, std::string_view("toggle")}, ...};
///     };
template <typename E>
struct RawValues;

template <typename E>
concept RawValueEnum = requires {
    RawValues<E>::cases;
};

/// The case's raw value.
template <RawValueEnum E>
constexpr std::string_view rawValue(E value) {
    for (const auto& [c, raw] : RawValues<E>::cases)
        if (c == value) return raw;
    return {};
}

/// The case whose raw value is exactly `text`; nothing for any other text.
template <RawValueEnum E>
constexpr std::optional<E> fromRawValue(std::string_view text) {
    for (const auto& [c, raw] : RawValues<E>::cases)
        if (raw == text) return c;
    return std::nullopt;
}

/// Every case, in declaration order.
template <RawValueEnum E>
constexpr auto allCases() {
    std::array<E, RawValues<E>::cases.size()> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = RawValues<E>::cases[i].first;
    return out;
}

/// JSON coding by raw value (nlohmann finds these by argument-dependent lookup).
template <RawValueEnum E>
void to_json(Json& json, const E& value) {
    json = std::string(rawValue(value));
}

/// Reading a value that is not a text, or a text that is no raw value, throws
/// `DecodingError`.
template <RawValueEnum E>
void from_json(const Json& json, E& value) {
    if (!json.is_string())
        throw DecodingError(DecodingError::Kind::typeMismatch, "Expected to decode String but found another value.");
    const auto& text = json.get_ref<const std::string&>();
    auto decoded = fromRawValue<E>(text);
    if (!decoded)
        throw DecodingError(DecodingError::Kind::dataCorrupted, "Cannot initialize from invalid String value " + text);
    value = *decoded;
}

}  // namespace sayloom

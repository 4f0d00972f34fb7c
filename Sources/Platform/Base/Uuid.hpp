#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sayloom::platform {

/// A 128-bit identifier. Written as 8-4-4-4-12 upper-case hexadecimal, read in
/// either case.
class Uuid {
public:
    Uuid() = default;  // all zeros
    explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

    /// A random (version 4) identifier.
    static Uuid random();
    static std::optional<Uuid> parse(std::string_view text);

    std::string string() const;
    /// Appends the text form to `out`: lines built of many identifiers need
    /// no string of each.
    void appendTo(std::string& out) const;
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

    friend bool operator==(const Uuid&, const Uuid&) = default;
    friend auto operator<=>(const Uuid&, const Uuid&) = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace sayloom::platform

#include "Base/Uuid.hpp"

#include <sys/random.h>
#include <cstdint>
#include <random>

namespace sayloom::platform {

Uuid Uuid::random() {
    std::array<std::uint8_t, 16> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        auto n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n > 0) {
            filled += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            // No kernel randomness: fall back to the library's device so ids stay unique.
            std::random_device device;
            for (auto& b : bytes) b = static_cast<std::uint8_t>(device());
            break;
        }
    }
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return Uuid(bytes);
}

namespace {

// The value of each hexadecimal digit, either case; -1 for every other byte.
constexpr std::array<std::int8_t, 256> hexValues = [] {
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    for (int i = 0; i < 10; ++i) table['0' + i] = static_cast<std::int8_t>(i);
    for (int i = 0; i < 6; ++i) {
        table['a' + i] = static_cast<std::int8_t>(10 + i);
        table['A' + i] = static_cast<std::int8_t>(10 + i);
    }
    return table;
}();

}  // namespace

// Stored files hold one identifier per rule; a table read is cheaper than the
// comparisons per character.
std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
        return std::nullopt;
    // Where each byte's two digits begin.
    static constexpr std::array<std::uint8_t, 16> starts{0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
    std::array<std::uint8_t, 16> bytes{};
    int invalid = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        int high = hexValues[static_cast<unsigned char>(text[starts[i]])];
        int low = hexValues[static_cast<unsigned char>(text[starts[i] + 1])];
        invalid |= high | low;  // negative when either is not a digit
        bytes[i] = static_cast<std::uint8_t>(static_cast<unsigned>(high) << 4 | static_cast<unsigned>(low));
    }
    if (invalid < 0) return std::nullopt;
    return Uuid(bytes);
}

std::string Uuid::string() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    char text[36];
    std::size_t n = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text[n++] = '-';
        text[n++] = digits[bytes_[i] >> 4];
        text[n++] = digits[bytes_[i] & 0x0F];
    }
    return std::string(text, sizeof text);
}

}  // namespace sayloom::platform

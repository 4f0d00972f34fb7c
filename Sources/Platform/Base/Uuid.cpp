/*
 * Makes, reads and writes 16-byte identifiers. Both random and parse fill a local array and wrap
 * it only once it is complete, so a rejected text gives nothing rather than a partial value.
 * Writing goes through appendTo, which string calls on an empty buffer.
 */
#include "Base/Uuid.hpp"

#include <sys/random.h>
#include <cstdint>
#include <random>

#include "Base/PackedBytes.hpp"

namespace sayloom::platform {

Uuid Uuid::random() {
    std::array<std::uint8_t, 16> bytes{};
    std::size_t filled = 0;
    // getrandom may return fewer bytes than asked, or be interrupted, so the loop asks for the
    // rest: after 10 bytes it requests 6 more at offset 10.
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
    // Byte 6 carries the version in its high digit and byte 8 the variant in its top two bits:
    // 0xB7 becomes 0x47, and 0xFF becomes 0xBF. This follows the loop so that fallback bytes are
    // marked too.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return Uuid(bytes);
}

// Stored files hold one identifier per rule: its 32 digits are read as four
// words of eight.
std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
        return std::nullopt;
    const char* p = text.data();
    // The offsets step over the hyphens: digits 9 to 12 and 14 to 17 share one word, the earlier
    // four in its low half.
    const std::uint64_t groups[4] = {packed::load(p), packed::load4(p + 9) | packed::load4(p + 14) << 32,
                                     packed::load4(p + 19) | packed::load4(p + 24) << 32, packed::load(p + 28)};
    std::uint64_t fault = 0;
    for (std::uint64_t group : groups) fault |= packed::hexFault(group);
    if (fault != 0) return std::nullopt;
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t g = 0; g < 4; ++g) packed::store4(packed::hexBytes(groups[g]), bytes.data() + 4 * g);
    return Uuid(bytes);
}

void Uuid::appendTo(std::string& out) const {
    static constexpr char digits[] = "0123456789ABCDEF";
    char text[36];
    std::size_t n = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text[n++] = '-';
        text[n++] = digits[bytes_[i] >> 4];
        text[n++] = digits[bytes_[i] & 0x0F];
    }
    // The buffer has no terminator, 32 digits and four hyphens fill it exactly, so the length is
    // passed.
    out.append(text, sizeof text);
}

std::string Uuid::string() const {
    std::string out;
    appendTo(out);
    return out;
}

}  // namespace sayloom::platform

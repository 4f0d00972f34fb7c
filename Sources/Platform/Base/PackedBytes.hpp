#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

// Eight bytes of text checked and converted at once in a 64-bit word: the
// readers of stored files meet an identifier and a date in every record, and a
// check per character costs several times more. Byte i of a word is the i-th
// character of its text, on any byte order.
namespace sayloom::platform::packed {

/// `b` in every byte.
constexpr std::uint64_t eachByte(std::uint8_t b) { return 0x0101010101010101ull * b; }

/// The eight characters at `text`, the first in the lowest byte.
inline std::uint64_t load(const char* text) {
    std::uint64_t word;
    std::memcpy(&word, text, sizeof word);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    return word;
}

/// The four characters at `text`, the first in the lowest byte.
inline std::uint64_t load4(const char* text) {
    std::uint32_t word;
    std::memcpy(&word, text, sizeof word);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap32(word);
    return word;
}

/// Writes the four bytes of `word` to `out`, the lowest first.
inline void store4(std::uint32_t word, std::uint8_t* out) {
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap32(word);
    std::memcpy(out, &word, sizeof word);
}

/// The top bit of each byte of an ASCII `word` that lies in [lo, hi], the
/// others clear. No carry crosses a byte: each sum stays below 0x100.
constexpr std::uint64_t within(std::uint64_t word, std::uint8_t lo, std::uint8_t hi) {
    return (word + eachByte(static_cast<std::uint8_t>(0x80 - lo))) &
           ~(word + eachByte(static_cast<std::uint8_t>(0x7F - hi))) & eachByte(0x80);
}

/// Nonzero unless every byte of `word` is a hexadecimal digit of either case.
constexpr std::uint64_t hexFault(std::uint64_t word) {
    // A byte past ASCII is a fault of its own, whatever the sums make of it.
    return (word & eachByte(0x80)) |
           ((within(word, '0', '9') | within(word | eachByte(0x20), 'a', 'f')) ^ eachByte(0x80));
}

/// Eight hexadecimal digits (`hexFault` is zero) as four bytes, the first two
/// digits in the lowest byte.
constexpr std::uint32_t hexBytes(std::uint64_t word) {
    // A digit's low four bits are its value; a letter's are 1 to 6 for 10 to 15.
    std::uint64_t v = (word & eachByte(0x0F)) + (within(word | eachByte(0x20), 'a', 'f') >> 7) * 9;
    v = ((v << 4) | (v >> 8)) & 0x00FF00FF00FF00FFull;  // the even bytes hold the pairs
    v = (v | (v >> 8)) & 0x0000FFFF0000FFFFull;
    return static_cast<std::uint32_t>(v | (v >> 16));
}

}  // namespace sayloom::platform::packed

#include "Local/LocalEngine.hpp"

#include <charconv>
#include <string_view>
#include <vector>

namespace sayloom {

namespace {

// A piece that reads as a whole decimal number: an optional sign and digits,
// nothing else. A number beyond `int` reads as nothing.
std::optional<int> decimalInteger(std::string_view piece) {
    if (piece.starts_with('+')) {
        piece.remove_prefix(1);
        if (piece.starts_with('-')) return std::nullopt;
    }
    int value = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    return value;
}

}  // namespace

std::pair<int, int> LocalEngine::minimumPythonVersion() const {
    std::vector<int> numbers;
    std::string_view rest = minimumPython;
    while (!rest.empty() && numbers.size() < 2) {
        const auto dot = rest.find('.');
        const std::string_view piece = rest.substr(0, dot);
        rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
        if (piece.empty()) continue;
        if (auto number = decimalInteger(piece)) numbers.push_back(*number);
    }
    if (numbers.empty()) return {3, 0};
    if (numbers.size() == 1) return {numbers[0], 0};
    return {numbers[0], numbers[1]};
}

}  // namespace sayloom

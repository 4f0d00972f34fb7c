/*
 * Looks up texts by key and fills in their printf-style placeholders. format walks the pattern
 * once: parsePlaceholder splits a candidate into its parts, render rebuilds from them a C format
 * that suits the argument's type, and the result, or the untouched placeholder, goes to the
 * output. The pattern's own length modifiers do not reach snprintf, so a text cannot make it read
 * an argument of the wrong size. Inserted text is not scanned again, so a "%d" inside an argument
 * stays as it is.
 */
#include "Localization/SLLocalization.hpp"

#include <cctype>
#include <cstdio>
#include <optional>

namespace sayloom {

std::string StringBundle::localizedString(std::string_view key, std::string_view fallback) const {
    if (auto it = table_.find(key); it != table_.end()) return it->second;
    return std::string(fallback);
}

const StringBundle& SLLocalization::bundle() {
    static const StringBundle instance(englishStringTable());
    return instance;
}

std::string SLLocalization::text(std::string_view key) { return bundle().localizedString(key, key); }

namespace {

struct Placeholder {
    std::optional<std::size_t> position;  // 1-based, from "%n$"
    std::string flags;
    std::string width;
    std::string precision;  // with its leading "."
    char conversion = 0;
    std::size_t length = 0;  // bytes of the whole placeholder in the pattern
};

// Reads one placeholder starting at the "%" at `start`; nothing when it is not
// one that the formatter understands.
std::optional<Placeholder> parsePlaceholder(std::string_view pattern, std::size_t start) {
    Placeholder p;
    std::size_t i = start + 1;
    auto digitsAt = [&](std::size_t from) {
        std::size_t j = from;
        while (j < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[j]))) ++j;
        return j;
    };
    // Position "n$".
    if (std::size_t j = digitsAt(i); j > i && j < pattern.size() && pattern[j] == '$') {
        auto digits = pattern.substr(i, j - i);
        // At most six digits, so std::stoul cannot overflow and throw.
        if (digits.size() > 6) return std::nullopt;
        std::size_t n = std::stoul(std::string(digits));
        if (n == 0) return std::nullopt;
        p.position = n;
        i = j + 1;
    }
    // A leading 0 is a flag, not part of the width: "%05d" gives flags "0" and width "5".
    while (i < pattern.size() && std::string_view("-+ #0'").find(pattern[i]) != std::string_view::npos)
        p.flags += pattern[i++];
    if (std::size_t j = digitsAt(i); j > i) {
        // Four digits at most, which limits how far a width can make render grow its buffer.
        if (j - i > 4) return std::nullopt;
        p.width = std::string(pattern.substr(i, j - i));
        i = j;
    }
    if (i < pattern.size() && pattern[i] == '.') {
        std::size_t j = digitsAt(i + 1);
        if (j - (i + 1) > 4) return std::nullopt;
        // A lone "." is kept too; snprintf reads it as precision 0.
        p.precision = std::string(pattern.substr(i, j - i));
        i = j;
    }
    // Length modifiers carry no meaning here: every integer is 64 bits wide and
    // every number a double.
    while (i < pattern.size() && std::string_view("hlqLzjt").find(pattern[i]) != std::string_view::npos) ++i;
    if (i >= pattern.size()) return std::nullopt;
    char c = pattern[i];
    // Refuses "*" and "n" among others: both would make snprintf take arguments that render does
    // not pass.
    if (std::string_view("@sdiuxXocfFeEgGaA").find(c) == std::string_view::npos) return std::nullopt;
    p.conversion = c;
    p.length = i + 1 - start;
    return p;
}

std::string asText(const FormatArgument::Value& value) {
    if (auto s = std::get_if<std::string>(&value)) return *s;
    if (auto n = std::get_if<std::int64_t>(&value)) return std::to_string(*n);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", std::get<double>(value));
    return buf;
}

std::optional<std::string> render(const Placeholder& p, const FormatArgument::Value& value) {
    std::string spec = "%" + p.flags + p.width + p.precision;
    std::vector<char> buf(64);
    auto print = [&](auto number) {
        int n = std::snprintf(buf.data(), buf.size(), spec.c_str(), number);
        if (n < 0) return std::optional<std::string>();
        // n leaves out the closing NUL, so a result of exactly 64 characters does not fit in 64
        // bytes and is printed again into 65.
        if (static_cast<std::size_t>(n) >= buf.size()) {
            buf.resize(static_cast<std::size_t>(n) + 1);
            std::snprintf(buf.data(), buf.size(), spec.c_str(), number);
        }
        return std::optional<std::string>(std::string(buf.data(), static_cast<std::size_t>(n)));
    };
    switch (p.conversion) {
        case '@':
        case 's': return asText(value);
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        case 'o':
        case 'c': {
            long long number = 0;
            if (auto n = std::get_if<std::int64_t>(&value))
                number = *n;
            else if (auto d = std::get_if<double>(&value))
                number = static_cast<long long>(*d);
            else
                return std::nullopt;
            // "%c" takes an int, so it goes without the "ll" that the other integer forms get;
            // "%05d" becomes "%05lld", and 42 prints as 00042.
            if (p.conversion == 'c') {
                spec += 'c';
                return print(static_cast<int>(number));
            }
            spec += "ll";
            spec += p.conversion;
            return print(number);
        }
        // Only the floating-point conversions are left, as parsePlaceholder admits no others. An
        // integer is converted first, so "%.0f" with 3 gives 3.
        default: {
            double number = 0;
            if (auto d = std::get_if<double>(&value))
                number = *d;
            else if (auto n = std::get_if<std::int64_t>(&value))
                number = static_cast<double>(*n);
            else
                return std::nullopt;
            spec += p.conversion;
            return print(number);
        }
    }
}

}  // namespace

std::string SLLocalization::format(std::string_view pattern, const std::vector<FormatArgument>& arguments) {
    std::string out;
    out.reserve(pattern.size());
    std::size_t next = 0;  // the argument of the next placeholder without a position
    for (std::size_t i = 0; i < pattern.size();) {
        if (pattern[i] != '%') {
            out += pattern[i++];
            continue;
        }
        // Tested before parsing. A literal sign has to be doubled even before a space: "100% done"
        // holds the placeholder "% d", and with 7 it gives "100 7one".
        if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
            out += '%';
            i += 2;
            continue;
        }
        auto placeholder = parsePlaceholder(pattern, i);
        // Only the "%" is copied and the scan resumes right after it, so a later "%" can still
        // start a placeholder.
        if (!placeholder) {
            out += pattern[i++];
            continue;
        }
        // Positions do not advance next: in "%2$@ %@" the second placeholder takes the first
        // argument.
        std::size_t index = placeholder->position ? *placeholder->position - 1 : next++;
        std::optional<std::string> rendered;
        if (index < arguments.size()) rendered = render(*placeholder, arguments[index].value());
        // "%d %d" with the single argument 3 gives "3 %d"; a text argument for "%d" also leaves
        // the placeholder standing.
        out += rendered ? *rendered : std::string(pattern.substr(i, placeholder->length));
        i += placeholder->length;
    }
    return out;
}

}  // namespace sayloom

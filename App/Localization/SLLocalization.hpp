#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace sayloom {

/// One string table: keys to texts, as shipped inside the program.
class StringBundle {
public:
    using Table = std::map<std::string, std::string, std::less<>>;

    explicit StringBundle(Table table) : table_(std::move(table)) {}

    /// The table's text for `key`, or `fallback` when the table has none.
    std::string localizedString(std::string_view key, std::string_view fallback) const;

    const Table& table() const { return table_; }

private:
    Table table_;
};

/// A value for a placeholder of a localised text.
class FormatArgument {
public:
    using Value = std::variant<std::string, std::int64_t, double>;

    FormatArgument(const char* text) : value_(std::string(text ? text : "")) {}
    FormatArgument(std::string text) : value_(std::move(text)) {}
    FormatArgument(std::string_view text) : value_(std::string(text)) {}
    template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) FormatArgument(T number)
        : value_(static_cast<std::int64_t>(number)) {}
    template <typename T>
    requires std::is_floating_point_v<T> FormatArgument(T number) : value_(static_cast<double>(number)) {}

    const Value& value() const { return value_; }

private:
    Value value_;
};

/// Look-up of the application's user-facing texts. Keys are lower-case words
/// joined by dots, beginning with the area that uses them ("menu.replacements",
/// "history.window_title"). English is the only language shipped.
struct SLLocalization {
    /// The application's string table, made once on first use.
    static const StringBundle& bundle();

    /// The text of `key`, or the key itself when the table has no entry.
    static std::string text(std::string_view key);

    /// The text of `key` with its printf-style placeholders filled in.
    template <typename... Args>
    requires(sizeof...(Args) > 0) static std::string text(std::string_view key, const Args&... args) {
        return format(text(key), {FormatArgument(args)...});
    }

    /// Fills the placeholders of a string-table text: "%@" and "%s" take any
    /// value as text; "%d", "%i", "%u", "%x", "%X", "%o", "%c" an integer; "%f",
    /// "%e", "%g" (and upper-case forms) a number; "%%" is a percent sign.
    /// Flags, width, precision, length modifiers and positions ("%2$@") are
    /// understood. A placeholder without a matching argument, or one that is not
    /// understood, stays in the text as written. Numbers follow the process's
    /// numeric locale.
    static std::string format(std::string_view pattern, const std::vector<FormatArgument>& arguments);
};

/// The English string table shipped inside the program.
const StringBundle::Table& englishStringTable();

}  // namespace sayloom

/*
 * Makes the program start at login by keeping a desktop entry in the autostart folder. Registering
 * writes the whole entry, unregistering deletes it, and the enabled state is read back from the
 * file each time, so changes made by other programs count. No state is kept besides the options.
 * Failed writes and removals throw LoginItemError, while an unreadable entry just counts as
 * disabled.
 */
#include "XdgAutostartLoginItem.hpp"

#include <system_error>
#include <variant>

#include "Base/AtomicFile.hpp"
#include "Base/FileIO.hpp"

namespace sayloom::platform {

namespace {

// The string escapes of a value: a backslash, the line breaks and a tab.
std::string escapedStringValue(std::string_view text) {
    // One pass over the input, so the backslashes added here are not escaped again.
    std::string out;
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

// A carriage return is cut only at the end, which lets files with CRLF line ends match too.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// Whether the "[Desktop Entry]" group says "Hidden=true".
bool saysHidden(std::string_view text) {
    bool inMainGroup = false;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = trimmed(text.substr(0, end));
        // The last line may lack a line break; the rest then becomes empty and the loop ends.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.starts_with('[')) {
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inMainGroup) continue;
        auto equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        // Blanks around the equals sign are allowed, but case counts. The first match decides, so
        // a later "Hidden=false" changes nothing.
        if (trimmed(line.substr(0, equals)) == "Hidden" && trimmed(line.substr(equals + 1)) == "true") return true;
    }
    return false;
}

}  // namespace

std::shared_ptr<LoginItem> LoginItem::make(Options options) {
    return std::make_shared<XdgAutostartLoginItem>(std::move(options));
}

XdgAutostartLoginItem::XdgAutostartLoginItem(Options options) : options_(std::move(options)) {}

std::filesystem::path XdgAutostartLoginItem::entryPath() const {
    return options_.autostartDirectory / (options_.identifier + ".desktop");
}

std::string XdgAutostartLoginItem::execArgument(std::string_view argument) {
    std::string quoted = "\"";
    for (char c : argument) {
        // The order matters: quoting comes first and string escaping is applied to its result. A
        // '$' becomes "\$" and then "\\$"; a single backslash ends up as four.
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    return escapedStringValue(quoted);
}

std::string XdgAutostartLoginItem::entryText() const {
    // The name is a plain string value and gets one round of escaping; the executable gets the
    // quoting of an Exec argument as well.
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" +
           escapedStringValue(options_.name) +
           "\n"
           "Exec=" +
           execArgument(options_.executable.string()) +
           "\n"
           "X-GNOME-Autostart-enabled=true\n";
}

bool XdgAutostartLoginItem::isEnabled() const {
    auto read = readRegularFile(entryPath());
    if (auto* text = std::get_if<std::string>(&read)) return !saysHidden(*text);
    return false;
}

void XdgAutostartLoginItem::registerItem() {
    std::error_code ec;
    // A folder that already exists is no error.
    std::filesystem::create_directories(options_.autostartDirectory, ec);
    if (ec)
        throw LoginItemError("The autostart folder " + options_.autostartDirectory.string() +
                             " could not be made: " + ec.message());
    // Replaces any entry already there, so one that another program marked as hidden becomes
    // enabled again.
    if (auto failure = writeFileAtomically(entryPath(), entryText(), {.mode = 0644}))
        throw LoginItemError("The autostart entry " + entryPath().string() +
                             " could not be written: " + failure->description());
}

void XdgAutostartLoginItem::unregisterItem() {
    std::error_code ec;
    std::filesystem::remove(entryPath(), ec);
    // An entry that is already gone counts as removed, so calling this twice is fine.
    if (ec && ec != std::errc::no_such_file_or_directory)
        throw LoginItemError("The autostart entry " + entryPath().string() + " could not be removed: " + ec.message());
}

}  // namespace sayloom::platform

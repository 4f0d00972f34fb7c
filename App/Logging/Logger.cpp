#include "Logging/Logger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

#include <unicode/regex.h>

#include "Base/AtomicFile.hpp"
#include "Base/Date.hpp"
#include "Base/RegularExpression.hpp"
#include "Base/Unicode.hpp"
#include "Support/AppDirectories.hpp"

namespace sayloom {

namespace {

struct Redaction {
    platform::RegularExpression expression;
    icu::UnicodeString replacement;
};

// In this order: a URL's credentials first, so that a key used as a password is
// masked as a password; then each vendor's key form; bearer tokens last.
const Redaction (&redactions())[4] {
    static const Redaction list[] = {
        {platform::RegularExpression(R"((?i)(https?://)[^\s/@:]+:[^\s/@]+@)"), u"$1***:***@"},
        {platform::RegularExpression(R"(\bgsk_[A-Za-z0-9_-]+)"), u"gsk_***"},
        {platform::RegularExpression(R"(\bsk-[A-Za-z0-9_-]{12,})"), u"sk-***"},
        {platform::RegularExpression(R"((?i)Bearer\s+[A-Za-z0-9._-]+)"), u"Bearer ***"},
    };
    return list;
}

// The line-break characters: LF, VT, FF, CR, NEL (U+0085), LINE SEPARATOR
// (U+2028) and PARAGRAPH SEPARATOR (U+2029), each one a separator of its own.
// Gives the byte width of the break at `i` of valid UTF-8, or 0.
std::size_t lineBreakWidth(std::string_view text, std::size_t i) {
    auto byte = [&](std::size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
    unsigned c = byte(i);
    if (c >= 0x0A && c <= 0x0D) return 1;
    if (c == 0xC2 && byte(i + 1) == 0x85) return 2;
    if (c == 0xE2 && byte(i + 1) == 0x80 && (byte(i + 2) == 0xA8 || byte(i + 2) == 0xA9)) return 3;
    return 0;
}

std::size_t countPieces(std::string_view text) {
    std::size_t pieces = 1;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t width = lineBreakWidth(text, i);
        pieces += width ? 1 : 0;
        i += width ? width : 1;
    }
    return pieces;
}

std::vector<std::string_view> splitAtLineBreaks(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (std::size_t width = lineBreakWidth(text, i)) {
            pieces.push_back(text.substr(start, i - start));
            i += width;
            start = i;
        } else {
            ++i;
        }
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

class LogFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

void writeToStandardOutput(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

std::string_view Logger::tag(Level level) {
    switch (level) {
        case Level::info: return "INFO";
        case Level::warn: return "WARN";
        case Level::error: return "ERROR";
    }
    return "INFO";
}

std::recursive_mutex& Logger::logLock() {
    static std::recursive_mutex lock;
    return lock;
}

std::string Logger::functionName(std::string_view signature) {
    // Template arguments spelled out after the signature are no part of the name.
    if (auto with = signature.find(" [with "); with != std::string_view::npos) signature = signature.substr(0, with);
    // The name ends where the first parameter list at nesting depth 0 begins.
    int angle = 0;
    std::size_t end = signature.size();
    for (std::size_t i = 0; i < signature.size(); ++i) {
        char c = signature[i];
        if (c == '<') {
            ++angle;
        } else if (c == '>' && angle > 0) {
            --angle;
        } else if (c == '(' && angle == 0) {
            // "operator()" names a call operator whose parameters follow.
            if (signature.substr(0, i).ends_with("operator") && signature.substr(i).starts_with("()(")) {
                end = i + 2;
            } else {
                end = i;
            }
            break;
        }
    }
    std::string_view qualified = signature.substr(0, end);
    // The return type, when there is one, ends at the last space at depth 0.
    angle = 0;
    std::size_t nameStart = 0;
    for (std::size_t i = 0; i < qualified.size(); ++i) {
        char c = qualified[i];
        if (c == '<') ++angle;
        if (c == '>' && angle > 0) --angle;
        if (c == ' ' && angle == 0 && !qualified.substr(0, i).ends_with("operator")) nameStart = i + 1;
    }
    qualified = qualified.substr(nameStart);
    // The last component of the qualified name, outside template arguments.
    angle = 0;
    std::size_t last = 0;
    for (std::size_t i = 0; i + 1 < qualified.size(); ++i) {
        char c = qualified[i];
        if (c == '<') ++angle;
        if (c == '>' && angle > 0) --angle;
        if (c == ':' && qualified[i + 1] == ':' && angle == 0) last = i + 2;
    }
    std::string name(qualified.substr(last));
    return name.empty() ? std::string(signature) : name;
}

std::string Logger::redactSecrets(std::string_view in) {
    icu::UnicodeString text = platform::unicode::toUTF16(in);
    for (const auto& redaction : redactions()) {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::RegexMatcher> matcher(redaction.expression.pattern().matcher(text, status));
        if (U_FAILURE(status)) continue;
        icu::UnicodeString replaced = matcher->replaceAll(redaction.replacement, status);
        if (U_SUCCESS(status)) text = replaced;
    }
    return platform::unicode::toUTF8(text);
}

std::filesystem::path Logger::logFilePath() {
    auto folder = AppDirectories::appSupportDirectory() / "Logs";
    std::error_code ec;
    if (std::filesystem::symlink_status(folder, ec).type() == std::filesystem::file_type::not_found)
        std::filesystem::create_directories(folder, ec);
    return folder / "app.log";
}

void Logger::log(std::string_view message, Level level, std::source_location location) {
    std::lock_guard lock(logLock());
    std::string line = platform::formatLocalTimestamp(platform::Date::now());
    line += " [";
    line += tag(level);
    line += "] [";
    line += std::filesystem::path(location.file_name()).filename().string();
    line += ':';
    line += std::to_string(location.line());
    line += "] ";
    line += functionName(location.function_name());
    line += ": ";
    line += redactSecrets(message);
    line += '\n';
    appendToLogFile(line);
    writeToStandardOutput(line + "\n");
}

void Logger::appendToLogFile(const std::string& line) {
    const auto file = logFilePath();
    std::error_code ec;
    try {
        if (std::filesystem::exists(file, ec)) {
            // O_APPEND without O_CREAT: a file that vanished or cannot be opened
            // loses this line; the trim below still runs.
            int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            if (fd >= 0) {
                platform::writeAllBytes(fd, line);
                ::close(fd);
            }
        } else if (auto failure = platform::writeFileAtomically(file, line)) {
            throw LogFileError(failure->description());
        }
        rotateLogIfNeeded(file);
    } catch (const std::exception& error) {
        writeToStandardOutput(std::string("Error writing to log file: ") + error.what() + "\n");
    }
}

void Logger::rotateLogIfNeeded(const std::filesystem::path& file) {
    auto bytes = platform::readFileBytes(file);
    if (!bytes) throw LogFileError("The file “app.log” couldn’t be opened: " + platform::systemErrorText(errno));
    if (!platform::unicode::isValidUTF8(*bytes))
        throw LogFileError(
            "The file “app.log” couldn’t be opened because the text encoding of its contents can’t be determined.");
    if (countPieces(*bytes) <= maximumPieces) return;
    auto pieces = splitAtLineBreaks(*bytes);
    std::string kept;
    kept.reserve(bytes->size());
    for (std::size_t i = pieces.size() - maximumPieces; i < pieces.size(); ++i) {
        kept += pieces[i];
        if (i + 1 < pieces.size()) kept += '\n';
    }
    if (auto failure = platform::writeFileAtomically(file, kept)) throw LogFileError(failure->description());
}

std::optional<std::string> Logger::viewLogFile() {
    std::lock_guard lock(logLock());
    auto bytes = platform::readFileBytes(logFilePath());
    if (!bytes || !platform::unicode::isValidUTF8(*bytes)) return std::nullopt;
    return bytes;
}

void Logger::clearLog() {
    std::lock_guard lock(logLock());
    if (auto failure = platform::writeFileAtomically(logFilePath(), "")) {
        writeToStandardOutput("Failed to clear log: " + failure->description() + "\n");
        return;
    }
    log("Log cleared", Level::info);
}

}  // namespace sayloom

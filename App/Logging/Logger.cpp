#include "Logging/Logger.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include <unicode/regex.h>

#include "Base/AtomicFile.hpp"
#include "Base/ControlCharacters.hpp"
#include "Base/Date.hpp"
#include "Base/Log.hpp"
#include "Base/OpenFolder.hpp"
#include "Base/RegularExpression.hpp"
#include "Base/ThreadChecks.hpp"
#include "Base/Unicode.hpp"
#include "Logging/LogFileMirror.hpp"
#include "Logging/StandardOutputEcho.hpp"

namespace sayloom {

namespace {

struct Redaction {
    platform::RegularExpression expression;
    icu::UnicodeString replacement;
};

// Everything a line uses is made once and never destroyed, here and below: a
// thread may still log while the process ends (a queue's task that holds its
// owner, a detached thread), after `exit` has destroyed the statics it would
// otherwise find.

// In this order: a URL's credentials first, so that a key used as a password is
// masked as a password; then each vendor's key form; bearer tokens last.
const std::array<Redaction, 4>& redactions() {
    static const auto* list = new std::array<Redaction, 4>{{
        {platform::RegularExpression(R"((?i)(https?://)[^\s/@:]+:[^\s/@]+@)"), u"$1***:***@"},
        {platform::RegularExpression(R"(\bgsk_[A-Za-z0-9_-]+)"), u"gsk_***"},
        {platform::RegularExpression(R"(\bsk-[A-Za-z0-9_-]{12,})"), u"sk-***"},
        {platform::RegularExpression(R"((?i)Bearer\s+[A-Za-z0-9._-]+)"), u"Bearer ***"},
    }};
    return *list;
}

// The folder's source, as handed in; read under its own lock, which is never
// held while anything else is taken.
std::mutex& logFolderLock() {
    static auto* lock = new std::mutex;
    return *lock;
}

std::function<std::filesystem::path()>& logFolder() {
    static auto* folder = new std::function<std::filesystem::path()>;
    return *folder;
}

// The bytes that may wait on standard output for a reader that takes nothing
// now: as much as a pipe holds by default.
constexpr std::size_t standardOutputWaitingLimit = 64 * 1024;

// Never destroyed: its thread may still wait for a stalled reader while the
// process ends.
StandardOutputEcho& standardOutput() {
    static auto* echo = new StandardOutputEcho({
        .stream = 1,
        .waitingLimit = standardOutputWaitingLimit,
        .note = [](std::string_view message,
                   bool warning) { Logger::log(message, warning ? Logger::Level::warn : Logger::Level::info); },
    });
    return *echo;
}

// Set while this thread writes a line of the log. A line that the layers
// below log meanwhile (from the file access the log itself uses) goes to
// standard error, so that the log never re-enters its own half-done write.
thread_local bool writingOnThisThread = false;

struct WritingOnThisThread {
    bool outermost = !std::exchange(writingOnThisThread, true);
    ~WritingOnThisThread() {
        if (outermost) writingOnThisThread = false;
    }
};

Logger::Level levelOf(platform::LogLevel level) {
    switch (level) {
        case platform::LogLevel::info: return Logger::Level::info;
        case platform::LogLevel::warning: return Logger::Level::warn;
        case platform::LogLevel::error: return Logger::Level::error;
    }
    return Logger::Level::info;
}

bool isIdentifierCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The index of the bracket that closes the one at `open`, or npos.
std::size_t closingParenthesis(std::string_view text, std::size_t open) {
    int depth = 0;
    for (std::size_t i = open; i < text.size(); ++i) {
        if (text[i] == '(') ++depth;
        if (text[i] == ')' && --depth == 0) return i;
    }
    return std::string_view::npos;
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// g++ and clang++ spell a signature differently where it matters for its name:
// clang++ writes "(anonymous namespace)" where g++ writes "{anonymous}", and a
// lambda as "(anonymous class)::operator()(int) const" where g++ writes
// "<lambda(int)>". Rewritten in g++'s spelling, both reduce to the same name.
// Template arguments after the signature (" [with T = int]" from g++,
// " [T = int]" from clang++) are dropped.
std::string commonSpelling(std::string_view signature) {
    if (auto with = signature.find(" [with "); with != std::string_view::npos) signature = signature.substr(0, with);
    if (signature.ends_with(']')) {
        for (auto at = signature.find(" ["); at != std::string_view::npos; at = signature.find(" [", at + 1)) {
            if (at + 2 < signature.size() && isIdentifierCharacter(signature[at + 2])) {
                signature = signature.substr(0, at);
                break;
            }
        }
    }
    std::string text(signature);
    replaceAll(text, "(anonymous namespace)", "{anonymous}");
    constexpr std::string_view lambda = "(anonymous class)::operator()(";
    for (auto at = text.find(lambda); at != std::string::npos; at = text.find(lambda, at)) {
        const std::size_t open = at + lambda.size() - 1;
        const std::size_t close = closingParenthesis(text, open);
        if (close == std::string::npos) break;
        // The call operator's qualifiers (" const") up to the next component.
        std::size_t next = text.find("::", close);
        if (next == std::string::npos) next = text.size();
        const std::string parameters = text.substr(open, close + 1 - open);
        text.replace(at, next - at, "<lambda" + parameters + ">");
    }
    replaceAll(text, "(anonymous struct)", "<unnamed struct>");
    replaceAll(text, "(anonymous union)", "<unnamed union>");
    replaceAll(text, "(anonymous class)", "<unnamed class>");
    return text;
}

// Marks the characters that name an operator ("<<" in "operator<<", "()" in
// "operator()"), so that they are not read as brackets.
std::vector<bool> operatorSymbols(std::string_view text) {
    std::vector<bool> marked(text.size(), false);
    constexpr std::string_view keyword = "operator";
    for (auto at = text.find(keyword); at != std::string_view::npos; at = text.find(keyword, at + 1)) {
        if (at > 0 && isIdentifierCharacter(text[at - 1])) continue;
        std::size_t i = at + keyword.size();
        if (text.substr(i, 2) == "()" || text.substr(i, 2) == "[]") {
            marked[i] = marked[i + 1] = true;
            continue;
        }
        for (; i < text.size() && std::string_view("<>=!+-*/%^&|~,").find(text[i]) != std::string_view::npos; ++i)
            marked[i] = true;
    }
    return marked;
}

// The log file, never opened through a link (to a user's file, say) and never
// waited for: a FIFO in the file's place would hold the caller, the start
// among them, until a reader came. The caller checks what was opened.
// Owner-only, as the file: it holds what the user dictates. A folder already
// there keeps its mode.
void makeLogFolder(const std::filesystem::path& folder) {
    if (!platform::linkStatus(folder) && errno == ENOENT) platform::createPrivateDirectories(folder);
}

platform::FileDescriptor openLogFile(const std::filesystem::path& file, platform::OpenOptions::Access access) {
    return platform::openFile(file,
                              {.access = access, .append = true, .refuseSymbolicLink = true, .nonBlocking = true});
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
    static auto* lock = new std::recursive_mutex;
    return *lock;
}

LogFileMirror& Logger::logFileMirror([[maybe_unused]] const LogLock& lock) {
    SAYLOOM_ASSERT_HOLDS(lock, logLock());
    static auto* mirror = new LogFileMirror({.keptPieces = maximumPieces, .trimMargin = trimMargin});
    return *mirror;
}

std::string Logger::functionName(std::string_view signature) {
    const std::string text = commonSpelling(signature);
    const std::vector<bool> inOperator = operatorSymbols(text);
    // A bracket counts unless it is part of an operator's name ("operator<").
    auto opens = [&](std::size_t i) { return text[i] == '<' && !inOperator[i]; };
    auto closes = [&](std::size_t i) { return text[i] == '>' && !inOperator[i]; };
    // The name ends where the first parameter list at nesting depth 0 begins.
    int angle = 0;
    std::size_t end = text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (opens(i)) {
            ++angle;
        } else if (closes(i) && angle > 0) {
            --angle;
        } else if (text[i] == '(' && !inOperator[i] && angle == 0) {
            // "int (*sayloom::pick())(int)": a function that returns a
            // function pointer has its name inside the declarator's brackets.
            if (i + 1 < text.size() && (text[i + 1] == '*' || text[i + 1] == '&')) continue;
            end = i;
            break;
        }
    }
    std::string_view qualified = std::string_view(text).substr(0, end);
    // The return type, when there is one, ends at the last space at depth 0.
    angle = 0;
    std::size_t nameStart = 0;
    for (std::size_t i = 0; i < qualified.size(); ++i) {
        if (opens(i)) ++angle;
        if (closes(i) && angle > 0) --angle;
        if (qualified[i] == ' ' && angle == 0 && !qualified.substr(0, i).ends_with("operator")) nameStart = i + 1;
        if (qualified[i] == '(' && !inOperator[i] && angle == 0) {
            while (i + 1 < qualified.size() &&
                   (qualified[i + 1] == '*' || qualified[i + 1] == '&' || qualified[i + 1] == ' '))
                ++i;
            nameStart = i + 1;
        }
    }
    qualified = qualified.substr(nameStart);
    // The last component of the qualified name, outside template arguments.
    angle = 0;
    std::size_t last = 0;
    for (std::size_t i = 0; i + 1 < qualified.size(); ++i) {
        if (opens(nameStart + i)) ++angle;
        if (closes(nameStart + i) && angle > 0) --angle;
        if (qualified[i] == ':' && qualified[i + 1] == ':' && angle == 0) last = i + 2;
    }
    std::string name(qualified.substr(last));
    return name.empty() ? text : name;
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

void Logger::setFolder(std::function<std::filesystem::path()> folder) {
    std::lock_guard lock(logFolderLock());
    logFolder() = std::move(folder);
}

std::filesystem::path Logger::logFolderPath() {
    std::function<std::filesystem::path()> source;
    {
        std::lock_guard lock(logFolderLock());
        source = logFolder();
    }
    if (!source) return {};
    return source() / "Logs";
}

std::filesystem::path Logger::logFilePath() {
    const auto folder = logFolderPath();
    if (folder.empty()) return {};
    makeLogFolder(folder);
    return folder / "app.log";
}

void Logger::log(std::string_view message, Level level, std::source_location location) {
    logAs(functionName(location.function_name()), message, level, location);
}

void Logger::logAs(std::string_view function, std::string_view message, Level level, std::source_location location) {
    writeLine(function, message, level, location);
    // Outside the lock, and never waiting for the reader: a stalled reader of
    // standard output holds no thread's line.
    standardOutput().write();
}

void Logger::writeLine(std::string_view function, std::string_view message, Level level,
                       const std::source_location& location) {
    LogLock lock(logLock());
    WritingOnThisThread writing;
    const std::string line =
        platform::formatLocalTimestamp(platform::Date::now()) + lineAfterTimestamp(function, message, level, location);
    appendToLogFile(line, lock);
    standardOutput().echo(line);
}

std::string Logger::lineAfterTimestamp(std::string_view function, std::string_view message, Level level,
                                       const std::source_location& location) {
    std::string line = " [";
    line += tag(level);
    line += "] [";
    line += std::filesystem::path(location.file_name()).filename().string();
    line += ':';
    line += std::to_string(location.line());
    line += "] ";
    line += platform::escapingControlCharacters(function);
    line += ": ";
    // Masked first: a secret split by a line break is still found.
    line += platform::escapingControlCharacters(redactSecrets(message));
    line += '\n';
    return line;
}

std::filesystem::path Logger::filePath() {
    const auto folder = logFolderPath();
    return folder.empty() ? folder : folder / "app.log";
}

void Logger::setEchoesToStandardOutput(bool echoes) {
    {
        LogLock lock(logLock());
        standardOutput().setMode(echoes ? StandardOutputEcho::Mode::on : StandardOutputEcho::Mode::off);
    }
    standardOutput().write();
}

void Logger::holdStandardOutput() {
    LogLock lock(logLock());
    standardOutput().setMode(StandardOutputEcho::Mode::held);
}

void Logger::installAsPlatformLogSink() {
    platform::setLogSink([](platform::LogLevel level, std::string_view message, const std::source_location& location) {
        if (writingOnThisThread) {
            const std::string text = platform::escapingControlCharacters(message);
            std::fprintf(stderr, "[%s] [%s:%u] %.*s\n", std::string(tag(levelOf(level))).c_str(),
                         std::filesystem::path(location.file_name()).filename().c_str(),
                         static_cast<unsigned>(location.line()), static_cast<int>(text.size()), text.data());
            return;
        }
        Logger::log(message, levelOf(level), location);
    });
}

void Logger::appendToLogFile(const std::string& line, const LogLock& lock) {
    SAYLOOM_ASSERT_HOLDS(lock, logLock());
    const auto folder = logFolderPath();
    if (folder.empty()) return;
    const auto file = folder / "app.log";
    auto& mirror = logFileMirror(lock);
    try {
        if (!platform::linkStatus(file)) {
            // The first line makes the folder (only then: a file there is in
            // one) and the file; it is all the file holds.
            makeLogFolder(folder);
            if (auto failure = platform::writeFileAtomically(file, line, {.mode = platform::ownerOnlyFileMode}))
                throw LogFileError(failure->description());
            mirror.adopt(file, line, platform::linkStatus(file));
        } else {
            // Without creating: a file that vanished or cannot be written
            // loses this line, and the trim below still runs.
            auto fd = openLogFile(file, platform::OpenOptions::Access::readWrite);
            const bool writable = fd.valid();
            if (!fd && errno != ELOOP) fd = openLogFile(file, platform::OpenOptions::Access::readOnly);
            if (!fd && errno != ELOOP) {
                const int error = errno;
                mirror.forget();
                throw LogFileError("The file “app.log” couldn’t be opened: " + platform::systemErrorText(error));
            }
            const auto status = platform::fileStatus(fd);
            if (!status || status->type != platform::FileStatus::Type::regular) {
                mirror.forget();
                return refuseLogFile(file, lock);
            }
            const bool current = mirror.describes(file, status);
            const bool written = writable && platform::writeAllBytes(fd.get(), line) == 0;
            // Changed by someone else (or our write fell short): read it as it is.
            if (current && written)
                mirror.append(line, platform::fileStatus(fd));
            else
                mirror.reload(file, fd);
        }
        mirror.trimIfNeeded(file);
    } catch (const std::exception& error) {
        // Written after the lock is let go, with the line.
        standardOutput().print(std::string("Error writing to log file: ") + error.what() + "\n");
    }
}

void Logger::refuseLogFile(const std::filesystem::path& file, [[maybe_unused]] const LogLock& lock) {
    SAYLOOM_ASSERT_HOLDS(lock, logLock());
    static auto* refused = new std::set<std::filesystem::path>;
    if (!refused->insert(file).second) return;
    const std::string text = "Not writing the log file " + file.string() +
                             ": it is a link, a FIFO or anything else but a regular file; "
                             "log lines go to standard output only\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

std::optional<std::string> Logger::viewLogFile() {
    LogLock lock(logLock());
    const auto fd = openLogFile(logFilePath(), platform::OpenOptions::Access::readOnly);
    const auto status = platform::fileStatus(fd);
    if (!status || status->type != platform::FileStatus::Type::regular) return std::nullopt;
    const auto bytes = platform::readWholeFile(fd);
    if (!bytes) return std::nullopt;
    // The file is trimmed in batches: the lines beyond the bound are not shown.
    std::string newest(LogFileMirror::newestPieces(*bytes, maximumPieces));
    // A line cut short (a full disk) must not hide the rest of the log.
    if (!platform::unicode::isValidUTF8(newest)) return platform::unicode::toUTF8(platform::unicode::toUTF16(newest));
    return newest;
}

void Logger::removeStaleTemporaryFiles() {
    LogLock lock(logLock());
    const auto file = logFilePath();
    if (file.empty()) return;
    const auto folder = platform::OpenFolder::open(file.parent_path());
    const auto listed = folder ? folder->entries() : std::nullopt;
    if (!listed) return;
    // What a trim killed between writing and renaming left behind; nothing
    // else in the folder is touched, nor anything through a link.
    const std::string prefix = "." + file.filename().string() + ".tmp.";
    for (const auto& entry : *listed) {
        if (!entry.name.starts_with(prefix) || entry.status.type != platform::FileStatus::Type::regular) continue;
        if (const int failure = folder->removeFile(entry.name))
            log("Cannot remove the stale temporary file " + entry.name + ": " + platform::systemErrorText(failure),
                Level::warn);
        else
            log("Removed the stale temporary file " + entry.name);
    }
}

void Logger::clearLog() {
    {
        LogLock lock(logLock());
        // Whatever happens, the next line reads the file again.
        logFileMirror(lock).forget();
        if (auto failure = platform::writeFileAtomically(logFilePath(), "", {.mode = platform::ownerOnlyFileMode})) {
            standardOutput().print("Failed to clear log: " + failure->description() + "\n");
        } else {
            // Under the lock still: no other line comes between.
            writeLine("clearLog", "Log cleared", Level::info, std::source_location::current());
        }
    }
    standardOutput().write();
}

}  // namespace sayloom

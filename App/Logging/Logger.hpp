#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace sayloom {

class LogFileMirror;

/// The application's one log: every line goes to "Logs/app.log" in the
/// application-support folder and to standard output, one line each (a
/// terminal or a journal shows them as the file holds them). Secrets are masked before anything is written, and the
/// file keeps only its newest 999 lines, whatever bytes it holds: once it grows `trimMargin` lines past them it is cut
/// back to them in one rewrite (rather than one rewrite per line), and `viewLogFile` never shows more. Safe on any
/// thread; the file gets each line before the call returns.
/// Standard output never makes a caller wait: it is written outside the log's
/// lock, and a reader that stops reading (a stalled log collector, a paused
/// pager) gets what it takes; up to 64 KiB wait for it, and the lines beyond
/// are dropped from standard output only, with a WARN line in the file when
/// the drops begin and an INFO line with their count once the reader takes
/// lines again (`StandardOutputEcho`). A reader that went away raises no
/// SIGPIPE.
/// The file's lines are counted once and then followed in memory: a file
/// changed by anyone else is read again before the next line counts it.
/// The file and its "Logs" folder are made owner-only (0600, 0700) whatever
/// the creation mask: live dictation writes the user's words there.
/// The file is never opened through a symbolic link nor waited for: a link,
/// a FIFO or anything but a regular file in its place is left alone, its lines
/// go to standard output only, and standard error says so once.
///
/// A line: "yyyy-MM-dd HH:mm:ss.SSS [LEVEL] [File.cpp:42] function: message".
/// Every message is one line: its line breaks and other control characters
/// are written as escapes ("\n", "\r", "\t", "\x1B", "\u0085", "\u2028").
/// The folder is the one handed in (`setFolder`): the run's application-support
/// folder.
class Logger {
public:
    enum class Level { info, warn, error };

    Logger() = delete;

    /// Writes one line with the caller's source file, line and function.
    /// Never fails towards the caller.
    static void log(std::string_view message, Level level = Level::info,
                    std::source_location location = std::source_location::current());

    /// Writes one line as `log` does, with `function` in the function field
    /// instead of the caller's function (the settings store names the setting
    /// that changed there). Never fails towards the caller.
    static void logAs(std::string_view function, std::string_view message, Level level = Level::info,
                      std::source_location location = std::source_location::current());

    /// The message with credentials in web addresses, the two cloud vendors'
    /// API keys and bearer tokens masked.
    static std::string redactSecrets(std::string_view in);

    /// The log file's newest 999 lines (all of it when it holds no more), or
    /// nothing when it is missing, cannot be read or is no regular file.
    /// Bytes that are not UTF-8 (a line cut short) read as U+FFFD.
    static std::optional<std::string> viewLogFile();

    /// Removes the temporary files ("." + "app.log" + ".tmp.<UUID>", regular
    /// files only) that a trim killed between writing and renaming left in
    /// the log's folder, each with its log line. Meant for the start of the
    /// application, once the folder is handed in.
    static void removeStaleTemporaryFiles();

    /// Empties the log file and then logs "Log cleared".
    static void clearLog();

    /// Makes this log the sink of the layers below the application
    /// (`platform::log`): each of their lines is written as `log` writes it,
    /// with its level (warning as WARN) and the file, line and function of the
    /// code that logged it. Called once at start-up, before those layers work.
    static void installAsPlatformLogSink();

    /// Where "Logs/app.log" goes: `folder` answers the folder, asked afresh for
    /// every line, so that the log follows a run's environment that a test
    /// replaces. The run's environment hands it in once it is fixed
    /// (`AppEnvironment`); until a folder is handed in, lines reach standard
    /// output only. Any thread.
    static void setFolder(std::function<std::filesystem::path()> folder);

    /// Whether each line is also printed on standard output (it is unless
    /// turned off: a run whose standard output is a report of its own keeps
    /// it clean). Turning it on first prints the lines held back meanwhile
    /// (`holdStandardOutput`), in their order; turning it off drops them. Any
    /// thread.
    static void setEchoesToStandardOutput(bool echoes);

    /// Keeps the lines back from standard output until the next
    /// `setEchoesToStandardOutput` says whether they are printed: a start that
    /// may turn out to only hand over to a running instance prints nothing
    /// unless it goes on or fails. The file gets every line as always; an
    /// echo already turned off stays off. Any thread.
    static void holdStandardOutput();

    /// "INFO", "WARN" or "ERROR".
    static std::string_view tag(Level level);

    /// A line as `log` writes it, from after its timestamp to its line end:
    /// " [INFO] [File.cpp:42] function: message\n". For a line that is
    /// written where the log itself cannot be used (a signal handler), after
    /// a timestamp of its own.
    static std::string lineAfterTimestamp(std::string_view function, std::string_view message, Level level,
                                          const std::source_location& location);

    /// "app.log" in the "Logs" folder, without making either; empty while no
    /// folder was handed in.
    static std::filesystem::path filePath();

    /// The bare name of a function from the compiler's full signature:
    /// "void sayloom::Foo::bar(int) const" gives "bar"; code inside a lambda is
    /// named after the function around it. g++'s and clang++'s spellings of one
    /// function give the same name.
    static std::string functionName(std::string_view signature);

    /// The lines kept by the trim, counting the empty piece after the last line
    /// end (so 999 lines stay).
    static constexpr std::size_t maximumPieces = 1000;
    /// How many lines the file may grow past the newest 999 before the trim
    /// cuts it back to them.
    static constexpr std::size_t trimMargin = 500;

private:
    using LogLock = std::unique_lock<std::recursive_mutex>;

    static std::recursive_mutex& logLock();
    /// The file's mirror; only while `lock` holds `logLock()`.
    static LogFileMirror& logFileMirror(const LogLock& lock);
    /// The "Logs" folder; empty while no folder was handed in.
    static std::filesystem::path logFolderPath();
    /// "app.log" in the "Logs" folder, which is made when missing; empty
    /// while no folder was handed in.
    static std::filesystem::path logFilePath();
    /// Only while `lock` holds `logLock()`.
    static void appendToLogFile(const std::string& line, const LogLock& lock);
    /// Makes the line, appends it to the file and queues it for standard
    /// output, under the lock; the caller then writes standard output.
    static void writeLine(std::string_view function, std::string_view message, Level level,
                          const std::source_location& location);
    /// Says once on standard error that `file` is not written. Only while
    /// `lock` holds `logLock()`.
    static void refuseLogFile(const std::filesystem::path& file, const LogLock& lock);
};

}  // namespace sayloom

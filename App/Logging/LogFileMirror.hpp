#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Base/FileIO.hpp"

namespace sayloom {

/// Why the log file could not be read, trimmed or replaced; `what()` is the
/// text the log prints after "Error writing to log file: ".
class LogFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The log file's text as this process last left it, kept between lines so
/// that appending a line needs neither reading nor counting the whole file.
/// The text is held cut into pieces at every line break (LF, VT, FF, CR, NEL,
/// U+2028 and U+2029, each one a break of its own), counting the piece after
/// the last break. Bytes that are not UTF-8 (a line cut short by a full disk)
/// stay as they are inside their piece: no break is made of them, nor found
/// inside a whole character, so such a file is counted and trimmed like any
/// other and its bad bytes go when their line is among the oldest. Whether
/// the file is still the one described is told by its identity, size and
/// modification time, so a file changed by anyone else is read again.
///
/// Not safe from several threads: the logger's lock guards its one mirror.
class LogFileMirror {
public:
    /// The file keeps `keptPieces` pieces after a trim, and is trimmed once it
    /// holds more than `keptPieces + trimMargin`: one rewrite per `trimMargin`
    /// lines instead of one per line.
    struct Bounds {
        std::size_t keptPieces;
        std::size_t trimMargin;
    };
    explicit LogFileMirror(Bounds bounds) : bounds_(bounds) {}

    /// Whether `status` (of the file at `file`, just opened, before our
    /// write) shows the file exactly as this mirror describes it.
    bool describes(const std::filesystem::path& file, const std::optional<platform::FileStatus>& status) const;

    /// The file at `file` now holds exactly `text`; `status` is its status
    /// after that write.
    void adopt(const std::filesystem::path& file, std::string_view text, std::optional<platform::FileStatus> status);

    /// `text` went to the end of the file described; `status` is the file's
    /// status after the write.
    void append(std::string_view text, std::optional<platform::FileStatus> status);

    /// Reads the file at `file`, open as `opened`, as it is now. Throws
    /// `LogFileError` when it cannot be read (the mirror then describes nothing).
    void reload(const std::filesystem::path& file, const platform::FileDescriptor& opened);

    /// When the file holds more pieces than the bounds allow, replaces it
    /// atomically with its newest `keptPieces` pieces, each followed by LF but
    /// the last, owner-only (it holds the user's words). Throws `LogFileError` when it cannot be replaced (it stays as
    /// it was and the next line tries again).
    void trimIfNeeded(const std::filesystem::path& file);

    /// Describes nothing: the next line reads the file again.
    void forget();

    /// The text of `text` cut at every line break; there is always one piece
    /// more than there are breaks. Any bytes: those that are not UTF-8 are no
    /// break and hide none.
    static std::deque<std::string> splitAtLineBreaks(std::string_view text);

    /// The end of `text` from the start of its newest `count` pieces, bytes as
    /// they are; all of it when it holds no more.
    static std::string_view newestPieces(std::string_view text, std::size_t count);

private:
    Bounds bounds_;
    std::filesystem::path file_;
    std::optional<platform::FileStatus> status_;
    std::deque<std::string> pieces_;
};

}  // namespace sayloom

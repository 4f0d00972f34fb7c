#include "Logging/LogFileMirror.hpp"

#include <cerrno>

#include "Base/AtomicFile.hpp"
#include "Base/Unicode.hpp"

namespace sayloom {

namespace {

// The byte width of the line break at `i` of valid UTF-8, or 0.
std::size_t lineBreakWidth(std::string_view text, std::size_t i) {
    auto byte = [&](std::size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
    unsigned c = byte(i);
    if (c >= 0x0A && c <= 0x0D) return 1;
    if (c == 0xC2 && byte(i + 1) == 0x85) return 2;
    if (c == 0xE2 && byte(i + 1) == 0x80 && (byte(i + 2) == 0xA8 || byte(i + 2) == 0xA9)) return 3;
    return 0;
}

}  // namespace

std::deque<std::string> LogFileMirror::splitAtLineBreaks(std::string_view text) {
    std::deque<std::string> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (std::size_t width = lineBreakWidth(text, i)) {
            pieces.emplace_back(text.substr(start, i - start));
            i += width;
            start = i;
        } else {
            ++i;
        }
    }
    pieces.emplace_back(text.substr(start));
    return pieces;
}

bool LogFileMirror::describes(const std::filesystem::path& file,
                              const std::optional<platform::FileStatus>& status) const {
    return status_ && status && file == file_ && status->isSameFile(*status_) && status->size == status_->size &&
           status->modificationTime == status_->modificationTime;
}

void LogFileMirror::adopt(const std::filesystem::path& file, std::string_view text,
                          std::optional<platform::FileStatus> status) {
    file_ = file;
    status_ = std::move(status);
    isUTF8_ = platform::unicode::isValidUTF8(text);
    pieces_ = isUTF8_ ? splitAtLineBreaks(text) : std::deque<std::string>{};
}

void LogFileMirror::append(std::string_view text, std::optional<platform::FileStatus> status) {
    status_ = std::move(status);
    if (!isUTF8_) return;
    if (!platform::unicode::isValidUTF8(text)) {
        isUTF8_ = false;
        pieces_.clear();
        return;
    }
    // Valid UTF-8 ends on a whole character, so no break spans the seam: the
    // text's first piece continues the file's last one.
    auto added = splitAtLineBreaks(text);
    pieces_.back() += added.front();
    for (std::size_t i = 1; i < added.size(); ++i) pieces_.push_back(std::move(added[i]));
}

void LogFileMirror::reload(const std::filesystem::path& file) {
    // Taken before the read: a change made while reading shows at the next line.
    auto status = platform::fileStatus(file);
    auto bytes = platform::readFileBytes(file);
    if (!bytes) {
        const int error = errno;
        forget();
        throw LogFileError("The file “app.log” couldn’t be opened: " + platform::systemErrorText(error));
    }
    adopt(file, *bytes, std::move(status));
}

void LogFileMirror::trimIfNeeded(const std::filesystem::path& file) {
    if (!isUTF8_)
        throw LogFileError(
            "The file “app.log” couldn’t be opened because the text encoding of its contents can’t be determined.");
    if (pieces_.size() <= maximumPieces_) return;
    const std::size_t dropped = pieces_.size() - maximumPieces_;
    std::size_t length = 0;
    for (std::size_t i = dropped; i < pieces_.size(); ++i) length += pieces_[i].size() + 1;
    std::string kept;
    kept.reserve(length);
    for (std::size_t i = dropped; i < pieces_.size(); ++i) {
        kept += pieces_[i];
        if (i + 1 < pieces_.size()) kept += '\n';
    }
    if (auto failure = platform::writeFileAtomically(file, kept)) throw LogFileError(failure->description());
    pieces_.erase(pieces_.begin(), pieces_.begin() + static_cast<std::ptrdiff_t>(dropped));
    status_ = platform::fileStatus(file);
}

void LogFileMirror::forget() {
    file_.clear();
    status_.reset();
    isUTF8_ = false;
    pieces_.clear();
}

}  // namespace sayloom

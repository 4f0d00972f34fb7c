#include "Logging/LogFileMirror.hpp"

#include <cerrno>
#include <vector>

#include "Base/AtomicFile.hpp"

namespace sayloom {

namespace {

// The byte width of the line break at `i`, or 0. The bytes of a break never
// occur inside another whole character (a continuation byte is 80 to BF), and
// its lead byte is never taken for a continuation of a cut one, so this finds
// in any bytes the breaks a decoder that reads bad bytes as U+FFFD would find.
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

std::string_view LogFileMirror::newestPieces(std::string_view text, std::size_t count) {
    if (count == 0) return text.substr(text.size());
    // Where each piece after a break begins, newest last.
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < text.size();) {
        if (std::size_t width = lineBreakWidth(text, i)) {
            i += width;
            starts.push_back(i);
        } else {
            ++i;
        }
    }
    // There are starts.size() + 1 pieces; the first begins at 0.
    if (starts.size() < count) return text;
    return text.substr(starts[starts.size() - count]);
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
    pieces_ = splitAtLineBreaks(text);
}

void LogFileMirror::append(std::string_view text, std::optional<platform::FileStatus> status) {
    status_ = std::move(status);
    // The file's last piece holds no break, but a break may span the seam
    // (the file ends on a cut NEL, the text begins with its second byte):
    // the last piece is cut again together with the text.
    std::string seam;
    if (!pieces_.empty()) {
        seam = std::move(pieces_.back());
        pieces_.pop_back();
    }
    seam += text;
    for (auto& piece : splitAtLineBreaks(seam)) pieces_.push_back(std::move(piece));
}

void LogFileMirror::reload(const std::filesystem::path& file, const platform::FileDescriptor& opened) {
    // Taken before the read: a change made while reading shows at the next line.
    auto status = platform::fileStatus(opened);
    auto bytes = platform::readWholeFile(opened);
    if (!bytes) {
        const int error = errno;
        forget();
        throw LogFileError("The file “app.log” couldn’t be opened: " + platform::systemErrorText(error));
    }
    adopt(file, *bytes, std::move(status));
}

void LogFileMirror::trimIfNeeded(const std::filesystem::path& file) {
    if (pieces_.size() <= bounds_.keptPieces + bounds_.trimMargin) return;
    const std::size_t dropped = pieces_.size() - bounds_.keptPieces;
    std::size_t length = 0;
    for (std::size_t i = dropped; i < pieces_.size(); ++i) length += pieces_[i].size() + 1;
    std::string kept;
    kept.reserve(length);
    for (std::size_t i = dropped; i < pieces_.size(); ++i) {
        kept += pieces_[i];
        if (i + 1 < pieces_.size()) kept += '\n';
    }
    if (auto failure = platform::writeFileAtomically(file, kept, {.mode = platform::ownerOnlyFileMode}))
        throw LogFileError(failure->description());
    pieces_.erase(pieces_.begin(), pieces_.begin() + static_cast<std::ptrdiff_t>(dropped));
    status_ = platform::linkStatus(file);
}

void LogFileMirror::forget() {
    file_.clear();
    status_.reset();
    pieces_.clear();
}

}  // namespace sayloom

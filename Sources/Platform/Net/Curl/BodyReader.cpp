/*
 * Serves a request body made of in-memory strings and files as one continuous run of bytes.
 * prepare measures the pieces, read fills the caller's buffer across piece boundaries, and seek
 * moves the position. That position is the pair index_ and offset_, and a file is opened when its
 * first bytes are wanted.
 */
#include "Net/Curl/BodyReader.hpp"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace sayloom::platform {

std::optional<std::string> BodyReader::prepare(const HttpBody& body, BodyReader& reader) {
    reader = BodyReader{};
    for (const auto& source : body.pieces()) {
        Piece piece{.source = source};
        if (const auto* bytes = std::get_if<std::shared_ptr<const std::string>>(&source)) {
            piece.size = (*bytes)->size();
        } else {
            const auto& path = std::get<std::filesystem::path>(source);
            std::error_code error;
            piece.size = std::filesystem::file_size(path, error);
            if (error) return "cannot measure the body file " + path.string() + ": " + error.message();
        }
        reader.size_ += piece.size;
        reader.pieces_.push_back(std::move(piece));
    }
    return std::nullopt;
}

bool BodyReader::openCurrentFile() {
    const auto& path = std::get<std::filesystem::path>(pieces_[index_].source);
    file_ = std::ifstream(path, std::ios::binary);
    if (file_ && offset_ > 0) file_.seekg(static_cast<std::streamoff>(offset_));
    return static_cast<bool>(file_);
}

std::optional<std::string> BodyReader::read(char* buffer, std::size_t capacity, std::size_t& produced) {
    produced = 0;
    while (produced < capacity && index_ < pieces_.size()) {
        const Piece& piece = pieces_[index_];
        // With pieces of 10 and 5 bytes and a capacity of 12, the first pass takes 10 and the
        // second takes 2, which leaves offset_ at 2 in the second piece.
        const std::size_t wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(piece.size - offset_, capacity - produced));
        if (const auto* bytes = std::get_if<std::shared_ptr<const std::string>>(&piece.source)) {
            std::memcpy(buffer + produced, (*bytes)->data() + offset_, wanted);
        } else if (wanted > 0) {
            if (!file_.is_open() && !openCurrentFile())
                return "cannot open the body file " + std::get<std::filesystem::path>(piece.source).string();
            file_.read(buffer + produced, static_cast<std::streamsize>(wanted));
            if (static_cast<std::size_t>(file_.gcount()) != wanted)
                return "the body file " + std::get<std::filesystem::path>(piece.source).string() +
                       " holds fewer bytes than when the request started";
        }
        produced += wanted;
        offset_ += wanted;
        if (offset_ == piece.size) {
            file_.close();
            ++index_;
            offset_ = 0;
        }
    }
    return std::nullopt;
}

bool BodyReader::seek(std::uint64_t offset) {
    if (offset > size_) return false;
    // A closed file makes the next read reopen it through openCurrentFile, which then skips to
    // offset_.
    file_.close();
    index_ = 0;
    // The >= steps over empty pieces, and for an offset equal to size_ it runs past the last
    // piece, where read produces 0 bytes. With pieces of 10 and 5 bytes, offset 12 becomes index
    // 1, offset 2.
    while (index_ < pieces_.size() && offset >= pieces_[index_].size) {
        offset -= pieces_[index_].size;
        ++index_;
    }
    offset_ = offset;
    return true;
}

}  // namespace sayloom::platform

#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "Net/HttpRequest.hpp"

namespace sayloom::platform {

/// Hands the pieces of a request body to the engine in order, straight from
/// the shared bytes or the files, without gathering them into one buffer.
/// Used by one transfer on the engine's thread only.
class BodyReader {
public:
    /// Counts the bytes (a file's as it is now). Fails, with the reason, when a
    /// file cannot be measured.
    static std::optional<std::string> prepare(const HttpBody& body, BodyReader& reader);

    std::uint64_t size() const { return size_; }
    /// Up to `capacity` next bytes; 0 at the end. Fails, with the reason, when a
    /// file cannot be read or holds fewer bytes than counted.
    std::optional<std::string> read(char* buffer, std::size_t capacity, std::size_t& produced);
    /// Goes back to `offset` (for a request sent again after a redirect).
    bool seek(std::uint64_t offset);

private:
    struct Piece {
        HttpBody::Piece source;
        std::uint64_t size = 0;
    };
    bool openCurrentFile();

    std::vector<Piece> pieces_;
    std::uint64_t size_ = 0;
    std::size_t index_ = 0;     // the piece being read
    std::uint64_t offset_ = 0;  // within that piece
    std::ifstream file_;        // open while a file piece is read
};

}  // namespace sayloom::platform

/*
 * Looks up header fields by name and builds request bodies as an ordered list of pieces. The
 * factories and the string overload all go through the appends that fill this list.
 */
#include "Net/HttpRequest.hpp"

#include <algorithm>

namespace sayloom::platform {

namespace {

// Folds only ASCII letters, whatever the locale. Lengths must match too: "content-type" equals
// "Content-Type", but "Content" does not.
bool sameName(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

}  // namespace

std::optional<std::string> headerValue(const HttpHeaders& headers, std::string_view name) {
    for (const auto& [each, value] : headers)
        if (sameName(each, name)) return value;
    return std::nullopt;
}

HttpBody HttpBody::fromShared(std::shared_ptr<const std::string> bytes) {
    HttpBody body;
    body.append(std::move(bytes));
    return body;
}

HttpBody HttpBody::fromFile(std::filesystem::path file) {
    HttpBody body;
    body.appendFile(std::move(file));
    return body;
}

HttpBody& HttpBody::append(std::string bytes) { return append(std::make_shared<const std::string>(std::move(bytes))); }

HttpBody& HttpBody::append(std::shared_ptr<const std::string> bytes) {
    // Dropping null and empty pieces keeps `empty()` true for them and lets `bytesInMemory`
    // dereference every pointer unchecked.
    if (bytes && !bytes->empty()) pieces_.emplace_back(std::move(bytes));
    return *this;
}

HttpBody& HttpBody::appendFile(std::filesystem::path file) {
    // The disk is not touched here, so even an empty or missing file counts as a piece.
    pieces_.emplace_back(std::move(file));
    return *this;
}

std::uint64_t HttpBody::bytesInMemory() const {
    std::uint64_t total = 0;
    // Pieces of 10 bytes, a file and 5 bytes give 15.
    for (const auto& piece : pieces_)
        if (const auto* bytes = std::get_if<std::shared_ptr<const std::string>>(&piece)) total += (*bytes)->size();
    return total;
}

}  // namespace sayloom::platform

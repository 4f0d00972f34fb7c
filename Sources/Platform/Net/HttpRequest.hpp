#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace sayloom::platform {

/// Header fields in the order they are sent or were received. Names compare
/// without regard to case.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

/// The first value of the header `name` (any case), if there is one.
std::optional<std::string> headerValue(const HttpHeaders& headers, std::string_view name);

/// The bytes of a request body: pieces sent one after the other, each either
/// bytes held in memory (shared, never copied on the way to the socket) or a
/// file read while the request is sent. A multipart upload of a large recording
/// is three pieces (the part headers, the recording, the closing lines), so
/// the recording is held once, or not at all when it is sent from its file.
/// Copying a body copies only references.
class HttpBody {
public:
    /// No bytes.
    HttpBody() = default;
    /// Takes the bytes over.
    HttpBody(std::string bytes) { append(std::move(bytes)); }

    static HttpBody fromShared(std::shared_ptr<const std::string> bytes);
    /// The file's bytes as they are when the request is sent. A file that cannot
    /// be opened or read then, or whose size changes while it is sent, fails the
    /// request (`HttpErrorCode::unknown`, with the reason in the detail).
    static HttpBody fromFile(std::filesystem::path file);

    HttpBody& append(std::string bytes);
    HttpBody& append(std::shared_ptr<const std::string> bytes);
    HttpBody& appendFile(std::filesystem::path file);

    using Piece = std::variant<std::shared_ptr<const std::string>, std::filesystem::path>;
    const std::vector<Piece>& pieces() const { return pieces_; }
    bool empty() const { return pieces_.empty(); }
    /// The bytes in memory, without the files (for tests and small bodies).
    std::uint64_t bytesInMemory() const;

private:
    std::vector<Piece> pieces_;
};

/// One HTTP request. `method` is sent as given ("GET", "POST", ...). A body is
/// sent with its Content-Length (also 0 for an empty body of a method other
/// than GET and HEAD); the engine adds Host, Content-Length and Accept, nothing
/// else: no "Expect: 100-continue" and no Content-Type of its own.
struct HttpRequest {
    std::string method = "GET";
    std::string url{};
    /// Sent after the session's headers; one with the name of a session header
    /// replaces it.
    HttpHeaders headers{};
    HttpBody body{};
    /// The longest silence allowed on this request, in place of the session's.
    std::optional<std::chrono::milliseconds> timeout{};
    /// The longest this request may take in all, from its start to its last
    /// byte, in place of the session's `resourceTimeout`.
    std::optional<std::chrono::milliseconds> resourceTimeout{};
    /// The longest reply body taken for this request, in place of the
    /// session's: a longer one (announced by its Content-Length or found while
    /// it arrives) ends the request at once with `dataLengthExceedsMaximum`.
    std::optional<std::uint64_t> maximumReplyBytes{};
    /// True: the reply is complete once its status line and header fields
    /// have arrived. Its body is never read, whatever its length (the
    /// connection is closed instead), and a redirect is not followed: its own
    /// status is the reply. For a caller that needs only the status.
    bool headOnly = false;
};

/// The final reply to a request (after redirects).
struct HttpResponse {
    int statusCode = 0;
    HttpHeaders headers{};
    /// Empty when the reply had no body.
    std::string body{};

    std::optional<std::string> header(std::string_view name) const { return headerValue(headers, name); }
};

}  // namespace sayloom::platform

#pragma once

#include <map>
#include <memory>
#include <string>

namespace sayloom::test {

/// A multipart part as cpp-httplib's own parser read it.
struct ConformancePart {
    std::string filename, contentType, content;
};

/// cpp-httplib's server on 127.0.0.1 (a port of its choosing), serving on a
/// thread of its own until `stop()` or the end of this object. It answers
/// every POST with `replyJSON` and keeps the last one's path and every part
/// posted (a later part of the same name replaces an earlier one), as read by
/// a multipart parser that is not ours.
class MultipartConformanceServer {
public:
    explicit MultipartConformanceServer(std::string replyJSON);
    ~MultipartConformanceServer();
    MultipartConformanceServer(const MultipartConformanceServer&) = delete;
    MultipartConformanceServer& operator=(const MultipartConformanceServer&) = delete;

    /// The port it listens on; 0 or less when it could not bind.
    int port() const;
    /// Stops serving and waits for the serving thread; further calls do nothing.
    void stop();
    /// The last request's path, and the parts by name.
    std::string path() const;
    std::map<std::string, ConformancePart> parts() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace sayloom::test

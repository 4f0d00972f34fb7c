#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Net/Curl/BodyReader.hpp"
#include "Net/HttpSession.hpp"

namespace sayloom::platform {

using SteadyTime = std::chrono::steady_clock::time_point;

/// One request on its way through the engine: the easy handle with its
/// options, the body being sent, the reply being received and the clock of its
/// time-outs. Lives on the engine's thread from `make` to its end.
class CurlTransfer {
public:
    ~CurlTransfer();
    CurlTransfer(const CurlTransfer&) = delete;
    CurlTransfer& operator=(const CurlTransfer&) = delete;

    /// Checks the request and sets up its handle; fails with `badURL` or
    /// `unsupportedURL` for an address it will not send to, `unknown` for a body
    /// it cannot measure or a header it cannot send.
    static std::variant<std::unique_ptr<CurlTransfer>, HttpError> make(HttpRequest request,
                                                                       const HttpSessionConfiguration& configuration,
                                                                       SteadyTime now);

    CURL* handle() const { return handle_; }

    /// Which time-out has run out by `now`, for the log line; none while both hold.
    std::optional<std::string> timeOutReason(SteadyTime now) const;
    /// When the next time-out would run out if nothing moves.
    SteadyTime nextDeadline() const;

    /// The outcome once the engine reports the transfer done with `code`.
    HttpResult finish(CURLcode code);

    /// For log lines: the method and the address without its query.
    std::string summary() const;

private:
    CurlTransfer() = default;
    std::optional<std::string> configure(const HttpSessionConfiguration& configuration);
    void touch() { lastActivity_ = std::chrono::steady_clock::now(); }

    static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t onRead(char* buffer, std::size_t size, std::size_t count, void* self);
    static int onSeek(void* self, curl_off_t offset, int origin);
    static int onProgress(void* self, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent);

    HttpRequest request_;
    CURL* handle_ = nullptr;
    curl_slist* headerList_ = nullptr;
    BodyReader body_;
    std::optional<std::string> bodyFailure_;
    HttpResponse response_;
    std::uint64_t maximumReplyBytes_ = 0;
    /// Why the reply was refused for its length, once it was: its body passed
    /// `maximumReplyBytes_`, or its header announced it would.
    std::optional<std::string> replyRefusal_;
    void refuseReply(std::string reason);
    /// " (the limit is N bytes)", for a refusal of the body.
    std::string bodyLimitText() const;
    /// Whether the request has left: a failure after it is the reply's.
    bool requestSent() const;
    /// Header bytes received over every reply of the transfer.
    std::size_t headerBytes_ = 0;
    /// The status of the header section being received.
    int sectionStatus_ = 0;
    /// A head-only request ended after a final reply's header section.
    bool headComplete_ = false;
    SteadyTime started_;
    SteadyTime lastActivity_;
    std::chrono::milliseconds idleLimit_{0};
    std::chrono::milliseconds totalLimit_{0};
    curl_off_t lastReceived_ = 0;
    curl_off_t lastSent_ = 0;
    char errorText_[CURL_ERROR_SIZE] = {};
};

}  // namespace sayloom::platform

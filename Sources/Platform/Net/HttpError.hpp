#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace sayloom::platform {

/// Why a request got no reply. The codes are the platform's URL-loading codes,
/// so that callers and their texts read the same as on the system this was
/// designed on; an HTTP status of 400 or more is a reply, never one of these.
enum class HttpErrorCode : int {
    unknown = -1,                      // anything the table below does not name
    cancelled = -999,                  // `HttpTask::cancel()` or `HttpSession::invalidateAndCancel()`
    badURL = -1000,                    // the address cannot be parsed or has no host
    timedOut = -1001,                  // the request or resource time-out ran out
    unsupportedURL = -1002,            // a scheme other than http or https
    cannotFindHost = -1003,            // the host name does not resolve
    cannotConnectToHost = -1004,       // nobody accepts connections there
    networkConnectionLost = -1005,     // nothing received, or closed or reset mid-transfer
    tooManyRedirects = -1007,          // more than 16 redirects in a row
    notConnectedToInternet = -1009,    // no route to the network
    badServerResponse = -1011,         // the reply is not HTTP
    dataLengthExceedsMaximum = -1103,  // the reply's body is longer than the request allows
    secureConnectionFailed = -1200,    // the TLS handshake or the certificate check failed
};

/// One transport failure: its code, the fixed English sentence of the code
/// (what `description()` and `what()` give, the same for every failure with
/// that code) and, for log lines only, the engine's own detail.
class HttpError : public std::exception {
public:
    explicit HttpError(HttpErrorCode code, std::string detail = {});

    HttpErrorCode code() const { return code_; }
    /// The platform's number for the code (−1001 for a time-out).
    int rawCode() const { return static_cast<int>(code_); }
    /// The fixed sentence, such as "The request timed out.".
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }
    /// What the engine said, for log lines; may be empty. Never shown to users
    /// and never part of the description.
    const std::string& detail() const { return detail_; }

    /// The sentence of a code.
    static std::string_view sentence(HttpErrorCode code);

private:
    HttpErrorCode code_;
    std::string description_;
    std::string detail_;
};

}  // namespace sayloom::platform

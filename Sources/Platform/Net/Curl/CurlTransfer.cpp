#include "Net/Curl/CurlTransfer.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "Net/Curl/CurlLibrary.hpp"

namespace sayloom::platform {

namespace {

// The engine's failures in the platform's terms. A refused connection whose
// reason is a missing route means the machine is offline, not that the
// server is down.
HttpErrorCode errorCodeFor(CURLcode code, long systemError) {
    switch (code) {
        case CURLE_URL_MALFORMAT: return HttpErrorCode::badURL;
        case CURLE_UNSUPPORTED_PROTOCOL: return HttpErrorCode::unsupportedURL;
        case CURLE_COULDNT_RESOLVE_HOST: return HttpErrorCode::cannotFindHost;
        case CURLE_COULDNT_CONNECT:
            return systemError == ENETUNREACH ? HttpErrorCode::notConnectedToInternet
                                              : HttpErrorCode::cannotConnectToHost;
        case CURLE_OPERATION_TIMEDOUT: return HttpErrorCode::timedOut;
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR: return HttpErrorCode::networkConnectionLost;
        case CURLE_TOO_MANY_REDIRECTS: return HttpErrorCode::tooManyRedirects;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_BAD_CONTENT_ENCODING: return HttpErrorCode::badServerResponse;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_USE_SSL_FAILED: return HttpErrorCode::secureConnectionFailed;
        default: return HttpErrorCode::unknown;
    }
}

std::string trimmed(std::string_view text) {
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return std::string(text);
}

// Far more header fields, and header bytes, than any service sends. The
// bytes stay below the engine's own limit for a header section (300 KB), so
// that a flood of headers is refused here, as too much, and not by the engine
// as a failed receive.
constexpr std::size_t maximumReplyHeaders = 1000;
constexpr std::size_t maximumReplyHeaderBytes = 256 * 1024;

// The status of a reply's status line ("HTTP/1.1 204 No Content"), 0 when it
// has none.
int statusOfLine(std::string_view line) {
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return 0;
    int status = 0;
    const char* begin = line.data() + space + 1;
    const auto [stop, error] = std::from_chars(begin, line.data() + line.size(), status);
    return error == std::errc() && stop == begin + 3 ? status : 0;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool sendable(std::string_view text) { return text.find_first_of("\r\n") == std::string_view::npos; }

// Checks the address the way the platform does before sending anything: a
// parseable http or https address with a host.
std::optional<HttpError> checkAddress(const std::string& url) {
    CURLU* parsed = curl::api().curl_url();
    if (parsed == nullptr) return HttpError(HttpErrorCode::unknown, "out of memory");
    std::optional<HttpError> failure;
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl::api().curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        failure = HttpError(HttpErrorCode::badURL, "the address cannot be parsed");
    } else if (curl::api().curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK ||
               (std::strcmp(scheme, "http") != 0 && std::strcmp(scheme, "https") != 0)) {
        failure = HttpError(HttpErrorCode::unsupportedURL, "only http and https are sent");
    } else if (curl::api().curl_url_get(parsed, CURLUPART_HOST, &host, 0) != CURLUE_OK || *host == '\0') {
        failure = HttpError(HttpErrorCode::badURL, "the address has no host");
    }
    curl::api().curl_free(scheme);
    curl::api().curl_free(host);
    curl::api().curl_url_cleanup(parsed);
    return failure;
}

}  // namespace

CurlTransfer::~CurlTransfer() {
    if (handle_ != nullptr) curl::api().curl_easy_cleanup(handle_);
    curl::api().curl_slist_free_all(headerList_);
}

std::variant<std::unique_ptr<CurlTransfer>, HttpError> CurlTransfer::make(HttpRequest request,
                                                                          const HttpSessionConfiguration& configuration,
                                                                          SteadyTime now) {
    if (auto failure = checkAddress(request.url)) return *failure;
    std::unique_ptr<CurlTransfer> transfer(new CurlTransfer());
    transfer->request_ = std::move(request);
    transfer->started_ = now;
    transfer->lastActivity_ = now;
    transfer->idleLimit_ = transfer->request_.timeout.value_or(configuration.requestTimeout);
    transfer->totalLimit_ = transfer->request_.resourceTimeout.value_or(configuration.resourceTimeout);
    transfer->maximumReplyBytes_ = transfer->request_.maximumReplyBytes.value_or(configuration.maximumReplyBytes);
    if (auto failure = transfer->configure(configuration)) return HttpError(HttpErrorCode::unknown, *failure);
    return transfer;
}

std::optional<std::string> CurlTransfer::configure(const HttpSessionConfiguration& configuration) {
    if (auto failure = BodyReader::prepare(request_.body, body_)) return failure;
    handle_ = curl::api().curl_easy_init();
    if (handle_ == nullptr) return "cannot make a transfer handle";

    // Headers: the session's, unless the request names the same one, then the
    // request's. libcurl's own Expect (a second's wait on servers that never
    // answer 100) and its form Content-Type are switched off.
    HttpHeaders headers;
    for (const auto& header : configuration.additionalHeaders)
        if (!headerValue(request_.headers, header.first)) headers.push_back(header);
    headers.insert(headers.end(), request_.headers.begin(), request_.headers.end());
    for (const auto& [name, value] : headers) {
        if (name.empty() || !sendable(name) || !sendable(value) || name.find(':') != std::string::npos)
            return "a header name or value holds a line break or a colon";
        // "Name:" would remove the header; "Name;" sends it empty.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        headerList_ = curl::api().curl_slist_append(headerList_, line.c_str());
    }
    if (!headerValue(headers, "Expect")) headerList_ = curl::api().curl_slist_append(headerList_, "Expect:");
    if (!headerValue(headers, "Content-Type"))
        headerList_ = curl::api().curl_slist_append(headerList_, "Content-Type:");

    curl::api().curl_easy_setopt(handle_, CURLOPT_URL, request_.url.c_str());
    curl::api().curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headerList_);
    curl::api().curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
    curl::api().curl_easy_setopt(handle_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl::api().curl_easy_setopt(handle_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl::api().curl_easy_setopt(handle_, CURLOPT_FOLLOWLOCATION, request_.headOnly ? 0L : 1L);
    curl::api().curl_easy_setopt(handle_, CURLOPT_MAXREDIRS, 16L);
    curl::api().curl_easy_setopt(handle_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl::api().curl_easy_setopt(handle_, CURLOPT_SSL_VERIFYHOST, 2L);
    curl::api().curl_easy_setopt(handle_, CURLOPT_PROXY, "");  // no proxy variables read behind the caller's back
    curl::api().curl_easy_setopt(handle_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl::api().curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, errorText_);
    curl::api().curl_easy_setopt(handle_, CURLOPT_PRIVATE, this);
    curl::api().curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &CurlTransfer::onBody);
    curl::api().curl_easy_setopt(handle_, CURLOPT_WRITEDATA, this);
    curl::api().curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, &CurlTransfer::onHeader);
    curl::api().curl_easy_setopt(handle_, CURLOPT_HEADERDATA, this);
    curl::api().curl_easy_setopt(handle_, CURLOPT_NOPROGRESS, 0L);
    curl::api().curl_easy_setopt(handle_, CURLOPT_XFERINFOFUNCTION, &CurlTransfer::onProgress);
    curl::api().curl_easy_setopt(handle_, CURLOPT_XFERINFODATA, this);

    const std::string& method = request_.method;
    if (method == "HEAD") {
        curl::api().curl_easy_setopt(handle_, CURLOPT_NOBODY, 1L);
    } else if (method == "GET" && body_.size() == 0) {
        curl::api().curl_easy_setopt(handle_, CURLOPT_HTTPGET, 1L);
    } else {
        // Every other request sends its body with its length, also when empty.
        curl::api().curl_easy_setopt(handle_, CURLOPT_POST, 1L);
        curl::api().curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
        curl::api().curl_easy_setopt(handle_, CURLOPT_READFUNCTION, &CurlTransfer::onRead);
        curl::api().curl_easy_setopt(handle_, CURLOPT_READDATA, this);
        curl::api().curl_easy_setopt(handle_, CURLOPT_SEEKFUNCTION, &CurlTransfer::onSeek);
        curl::api().curl_easy_setopt(handle_, CURLOPT_SEEKDATA, this);
        curl::api().curl_easy_setopt(handle_, CURLOPT_UPLOAD_BUFFERSIZE, 256L * 1024L);
        if (method != "POST") curl::api().curl_easy_setopt(handle_, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    return std::nullopt;
}

void CurlTransfer::refuseReply(std::string reason) {
    replyRefusal_ = "the server sent too much: " + std::move(reason);
    response_.body.clear();
    response_.body.shrink_to_fit();
}

std::string CurlTransfer::bodyLimitText() const {
    return " (the limit is " + std::to_string(maximumReplyBytes_) + " bytes)";
}

std::size_t CurlTransfer::onBody(char* data, std::size_t size, std::size_t count, void* self) {
    auto& transfer = *static_cast<CurlTransfer*>(self);
    transfer.touch();
    // Less than asked for ends the transfer at once: nothing more is read.
    if (transfer.response_.body.size() + size * count > transfer.maximumReplyBytes_) {
        transfer.refuseReply("the reply's body grew past its limit" + transfer.bodyLimitText());
        return 0;
    }
    transfer.response_.body.append(data, size * count);
    return size * count;
}

std::size_t CurlTransfer::onHeader(char* data, std::size_t size, std::size_t count, void* self) {
    auto& transfer = *static_cast<CurlTransfer*>(self);
    transfer.touch();
    const std::string_view line(data, size * count);
    // Counted over every reply of the transfer (interim ones and redirects
    // too): the engine's own limit counts them all.
    transfer.headerBytes_ += line.size();
    if (transfer.headerBytes_ > maximumReplyHeaderBytes) {
        transfer.refuseReply("the reply's header section passed " + std::to_string(maximumReplyHeaderBytes) + " bytes");
        return 0;
    }
    if (line.starts_with("HTTP/")) {
        // A new reply begins (after an interim 100 or a redirect): only the
        // final one's headers are kept.
        transfer.response_.headers.clear();
        transfer.response_.body.clear();
        transfer.sectionStatus_ = statusOfLine(line);
    } else if (line == "\r\n" || line == "\n") {
        // The end of a header section. A caller that wants only the status
        // has its reply once a final one's section is complete.
        if (transfer.request_.headOnly && transfer.sectionStatus_ >= 200) {
            transfer.headComplete_ = true;
            return 0;
        }
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        auto& header =
            transfer.response_.headers.emplace_back(trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
        // An endless header section costs memory as a body does.
        if (transfer.response_.headers.size() > maximumReplyHeaders) {
            transfer.refuseReply("the reply's header holds more than " + std::to_string(maximumReplyHeaders) +
                                 " fields");
            return 0;
        }
        // A reply that announces more than the limit is refused before its body.
        if (!transfer.request_.headOnly && equalsIgnoringCase(header.first, "Content-Length")) {
            std::uint64_t announced = 0;
            const auto* end = header.second.data() + header.second.size();
            const auto [stop, error] = std::from_chars(header.second.data(), end, announced);
            if ((error == std::errc() && stop == end && announced > transfer.maximumReplyBytes_) ||
                error == std::errc::result_out_of_range) {
                transfer.refuseReply("the reply announced a body longer than its limit" + transfer.bodyLimitText());
                return 0;
            }
        }
    }
    return size * count;
}

std::size_t CurlTransfer::onRead(char* buffer, std::size_t size, std::size_t count, void* self) {
    auto& transfer = *static_cast<CurlTransfer*>(self);
    transfer.touch();
    std::size_t produced = 0;
    if (auto failure = transfer.body_.read(buffer, size * count, produced)) {
        transfer.bodyFailure_ = std::move(failure);
        return CURL_READFUNC_ABORT;
    }
    return produced;
}

int CurlTransfer::onSeek(void* self, curl_off_t offset, int origin) {
    auto& transfer = *static_cast<CurlTransfer*>(self);
    if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
    return transfer.body_.seek(static_cast<std::uint64_t>(offset)) ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

int CurlTransfer::onProgress(void* self, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
    // Bytes leaving libcurl's own buffer count as activity too: a slow reader
    // of a large upload is not silent.
    auto& transfer = *static_cast<CurlTransfer*>(self);
    if (received != transfer.lastReceived_ || sent != transfer.lastSent_) {
        transfer.lastReceived_ = received;
        transfer.lastSent_ = sent;
        transfer.touch();
    }
    return 0;
}

std::optional<std::string> CurlTransfer::timeOutReason(SteadyTime now) const {
    if (now - started_ >= totalLimit_) return "not done within " + std::to_string(totalLimit_.count()) + " ms";
    if (now - lastActivity_ >= idleLimit_) return "silent for " + std::to_string(idleLimit_.count()) + " ms";
    return std::nullopt;
}

SteadyTime CurlTransfer::nextDeadline() const { return std::min(lastActivity_ + idleLimit_, started_ + totalLimit_); }

HttpResult CurlTransfer::finish(CURLcode code) {
    if (headComplete_) {
        // Ended on purpose after the header section: the reply as it stands.
        response_.statusCode = sectionStatus_;
        response_.body.clear();
        return std::move(response_);
    }
    if (code == CURLE_OK) {
        long status = 0;
        curl::api().curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
        response_.statusCode = static_cast<int>(status);
        return std::move(response_);
    }
    if (bodyFailure_) return HttpError(HttpErrorCode::unknown, *bodyFailure_);
    if (replyRefusal_) return HttpError(HttpErrorCode::dataLengthExceedsMaximum, *replyRefusal_);
    if (code == CURLE_OUT_OF_MEMORY && requestSent()) {
        // The engine holds one header line of a reply up to 100 KB and gives
        // up on a longer one as if memory had run out: the server sent too much.
        return HttpError(HttpErrorCode::dataLengthExceedsMaximum,
                         "the server sent too much: a header line longer than the engine takes");
    }
    long systemError = 0;
    curl::api().curl_easy_getinfo(handle_, CURLINFO_OS_ERRNO, &systemError);
    std::string detail =
        errorText_[0] != '\0' ? std::string(errorText_) : std::string(curl::api().curl_easy_strerror(code));
    return HttpError(errorCodeFor(code, systemError), std::move(detail));
}

bool CurlTransfer::requestSent() const {
    long sent = 0;
    curl::api().curl_easy_getinfo(handle_, CURLINFO_REQUEST_SIZE, &sent);
    return sent > 0;
}

std::string CurlTransfer::summary() const {
    const auto cut = request_.url.find_first_of("?#");
    return request_.method + " " + request_.url.substr(0, cut);
}

}  // namespace sayloom::platform

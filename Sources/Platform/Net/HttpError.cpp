/*
 * Maps each error code to its fixed English sentence through one constant table, searched from the
 * top. The constructor does that lookup once and keeps its own copy, so reading the description
 * later needs no search.
 */
#include "Net/HttpError.hpp"

#include <array>
#include <utility>

namespace sayloom::platform {

namespace {

// The platform's own sentences for these codes, word for word: callers put
// them into texts that users read and tests compare.
constexpr std::array<std::pair<HttpErrorCode, std::string_view>, 13> sentences{{
    {HttpErrorCode::unknown, "unknown error"},
    {HttpErrorCode::cancelled, "cancelled"},
    {HttpErrorCode::badURL, "bad URL"},
    {HttpErrorCode::timedOut, "The request timed out."},
    {HttpErrorCode::unsupportedURL, "unsupported URL"},
    {HttpErrorCode::cannotFindHost, "A server with the specified hostname could not be found."},
    {HttpErrorCode::cannotConnectToHost, "Could not connect to the server."},
    {HttpErrorCode::networkConnectionLost, "The network connection was lost."},
    {HttpErrorCode::tooManyRedirects, "too many HTTP redirects"},
    {HttpErrorCode::notConnectedToInternet, "The Internet connection appears to be offline."},
    {HttpErrorCode::badServerResponse, "bad server response"},
    {HttpErrorCode::dataLengthExceedsMaximum, "resource exceeds maximum size"},
    {HttpErrorCode::secureConnectionFailed,
     "An SSL error has occurred and a secure connection to the server cannot be made."},
}};

}  // namespace

// The view points into string literals, so it stays valid for the whole run.
std::string_view HttpError::sentence(HttpErrorCode code) {
    for (const auto& [each, text] : sentences)
        if (each == code) return text;
    // A code without a row gets the first row's text, so `unknown` has to stay at the top of the
    // table.
    return sentences.front().second;
}

// Copying the view into a `std::string` gives `what()` the terminating zero that a view does not
// promise.
HttpError::HttpError(HttpErrorCode code, std::string detail)
    : code_(code), description_(sentence(code)), detail_(std::move(detail)) {}

}  // namespace sayloom::platform

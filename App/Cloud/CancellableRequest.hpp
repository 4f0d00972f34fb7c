#pragma once

#include <memory>

#include "Net/HttpSession.hpp"
#include "TranscriptionAPI/TranscriptionCancellation.hpp"

namespace sayloom {

/// Starts `request` on `session` as `startDataTask` does, tied to the caller's
/// `cancellation` (null: a plain start): cancelling it cancels the request at
/// once, wherever it is, and its completion then receives
/// `HttpErrorCode::cancelled` as the session promises. A request started after
/// the cancellation is cancelled as it starts. The tie is dropped when the
/// completion runs, so a long-lived cancellation holds no finished request.
std::shared_ptr<platform::HttpTask> startCancellableRequest(
    platform::HttpSession& session, platform::HttpRequest request,
    const std::shared_ptr<TranscriptionCancellation>& cancellation, platform::HttpCompletion completion);

/// The transport error a call given up on ends with: the HTTP layer's own
/// cancellation (−999).
platform::HttpError callerGaveUpError();

}  // namespace sayloom

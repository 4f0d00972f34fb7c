#pragma once

namespace sayloom {

/// What the status item's badge shows: nothing, a take recording, a take
/// being transcribed, a transcript delivered, a failure, or live dictation.
enum class StatusBadgeState { none, recording, processing, success, error, live };

}  // namespace sayloom

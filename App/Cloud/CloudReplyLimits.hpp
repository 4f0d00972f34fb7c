#pragma once

#include <cstdint>

namespace sayloom {

/// The longest reply body each kind of request to a network service takes.
/// Replies are held in memory, so a server that sends without end (or a huge
/// reply) fails its request with "resource exceeds maximum size" at the limit
/// instead of growing the process. Each is far above what its service sends:
/// a dictation's transcript or its correction is a few kilobytes of text.
struct CloudReplyLimits {
    CloudReplyLimits() = delete;

    /// A transcription: the hosted service, the gateway and the makers' cloud API.
    static constexpr std::uint64_t transcript = 512 * 1024;
    /// A language-model correction of a transcript.
    static constexpr std::uint64_t correction = 512 * 1024;
};

}  // namespace sayloom

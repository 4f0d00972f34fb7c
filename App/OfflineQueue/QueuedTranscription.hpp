#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Base/Date.hpp"
#include "Base/Uuid.hpp"
#include "RawValueEnum.hpp"

namespace sayloom {

/// One recording waiting in the offline queue for another try at the hosted
/// service. A plain value: whoever holds the queue (the main thread) owns it.
struct QueuedTranscription {
    /// Where an item stands; stored as its raw text.
    enum class QueueStatus {
        pending,     // waiting for its first attempt
        processing,  // an attempt was started
        failed,      // the latest attempt failed
        completed,   // never set by the queue; dropped when the file is loaded
    };

    platform::Uuid id{};
    /// The audio copy's file name inside the queue's `Audio` folder: a plain
    /// name, never a path.
    std::string audioFilePath{};
    platform::Date timestamp{};
    bool improveGrammar = false;
    /// Failed queue attempts so far.
    std::int64_t retryCount = 0;
    /// When the latest attempt started; nothing before the first.
    std::optional<platform::Date> lastAttemptDate = std::nullopt;
    QueueStatus status = QueueStatus::pending;

    friend bool operator==(const QueuedTranscription&, const QueuedTranscription&) = default;
};

template <>
struct RawValues<QueuedTranscription::QueueStatus> {
    static constexpr std::array cases{
        std::pair{QueuedTranscription::QueueStatus::pending, std::string_view("pending")},
        std::pair{QueuedTranscription::QueueStatus::processing, std::string_view("processing")},
        std::pair{QueuedTranscription::QueueStatus::failed, std::string_view("failed")},
        std::pair{QueuedTranscription::QueueStatus::completed, std::string_view("completed")},
    };
};

/// Whether `name` can name a file inside one folder: not empty, not "." or
/// "..", and without "/". A stored name that is not one would let the queue
/// read, upload or delete a file outside its folder.
bool isPlainFileName(std::string_view name);

/// The queue file's bytes: one compact JSON array of item objects in queue
/// order ("id", "audioFilePath", "timestamp", "improveGrammar", "retryCount",
/// "lastAttemptDate" only when set, "status"); dates as seconds since
/// 2001-01-01 with fractions, UUIDs in upper case. Never fails.
std::string encodeQueuedTranscriptions(const std::vector<QueuedTranscription>& items);

/// Reads what `encodeQueuedTranscriptions` writes. Every key but
/// "lastAttemptDate" is required; other keys are ignored. A missing key, a
/// value of the wrong type, a status outside the four, an id that is no UUID
/// or an audio name that is no plain file name makes the whole text unreadable:
/// throws `DecodingError` naming the first fault.
std::vector<QueuedTranscription> decodeQueuedTranscriptions(std::string_view bytes);

}  // namespace sayloom

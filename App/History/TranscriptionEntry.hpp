#pragma once

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Base/Date.hpp"
#include "Base/Uuid.hpp"
#include "RawValueEnum.hpp"

namespace sayloom {

/// The outcome of one transcription in the history; stored by its raw value,
/// the case name.
enum class TranscriptionStatus { success, failed, queued, processing };

template <>
struct RawValues<TranscriptionStatus> {
    static constexpr std::array cases{
        std::pair{TranscriptionStatus::success, std::string_view("success")},
        std::pair{TranscriptionStatus::failed, std::string_view("failed")},
        std::pair{TranscriptionStatus::queued, std::string_view("queued")},
        std::pair{TranscriptionStatus::processing, std::string_view("processing")},
    };
};

/// The display text of a status: the application's string for
/// "history.status.<raw value>", or that key itself when the table has none.
/// Any thread.
std::string label(TranscriptionStatus status);

/// One record of the transcription history. A plain value; its identity is
/// `id`. The members are in the order in which the stored form writes them.
struct TranscriptionEntry {
    using Status = TranscriptionStatus;

    platform::Uuid id{};
    /// The transcript, or a writer's bracketed placeholder.
    std::string text{};
    /// When the entry was added.
    platform::Date timestamp{};
    TranscriptionStatus status = TranscriptionStatus::success;
    /// The recording went through the offline queue.
    bool queuedWhileOffline = false;
    /// The service that transcribed ("Groq"); unset is not written.
    std::optional<std::string> service = std::nullopt;
    std::optional<std::string> model = std::nullopt;
    /// At most the first 4 characters of the API key used; the writer cuts it.
    std::optional<std::string> apiKeyPrefix = std::nullopt;
    /// The recording the entry came from.
    std::optional<std::string> audioFilePath = std::nullopt;
    /// The entry that this one transcribed again.
    std::optional<platform::Uuid> reprocessedFromID = std::nullopt;

    friend bool operator==(const TranscriptionEntry&, const TranscriptionEntry&) = default;
};

/// Why stored history bytes could not be read; `what()` says where.
class TranscriptionHistoryDecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The stored form of the history, which the application's IPC history command
/// and the command-line tool read without the store: the UTF-8 text of one JSON
/// array on one line, entries in the given order, members in declaration order,
/// unset optional members left out (never null), "/" written as "\/", the UUIDs
/// in upper case and the time as seconds since 2001-01-01 (integral seconds
/// without a fraction). Text that is not UTF-8 is written with U+FFFD in place
/// of each ill-formed sequence. Never fails.
std::string encodeTranscriptionHistory(const std::vector<TranscriptionEntry>& entries);

/// Reads the stored form: a JSON array of objects whose "id", "text",
/// "timestamp" (a number, within the years 0000 to 9999), "status" (one of the
/// four raw values) and "queuedWhileOffline" are required and of their kind;
/// the optional members may be absent or null, but when present must be of
/// their kind; other members are ignored. Anything else makes the whole array
/// unreadable: throws `TranscriptionHistoryDecodingError`.
std::vector<TranscriptionEntry> decodeTranscriptionHistory(std::string_view bytes);

}  // namespace sayloom

/*
 * Turns a list of history entries into the text of one JSON array and back, and supplies the
 * display text of a status. Encoding streams members straight into a string, while decoding first
 * parses the whole text into a tree and then builds the entries through checked readers. Those
 * readers throw DecodingError, which decodeTranscriptionHistory() turns into its own error type,
 * adding the entry's index where there is one. Both directions spell out the member names, so a
 * change on one side needs the same change on the other.
 */
#include "History/TranscriptionEntry.hpp"

#include "Base/JsonWriter.hpp"
#include "Base/Unicode.hpp"
#include "JSON/JSONReader.hpp"
#include "Localization/SLLocalization.hpp"

namespace sayloom {

std::string label(TranscriptionStatus status) {
    // The key is built from the stored raw value: failed gives "history.status.failed". Renaming a
    // raw value therefore changes the localization key as well as the stored form.
    return SLLocalization::text(std::string("history.status.").append(rawValue(status)));
}

namespace {

// A text that readers can parse back: the writer copies bytes as they are, and
// one ill-formed sequence would make the whole stored array unreadable.
void writeText(platform::JsonStreamWriter& writer, std::string_view text) {
    // Only ill-formed text takes the detour through UTF-16, which puts U+FFFD where bytes do not
    // decode; well-formed text is written unconverted.
    if (platform::unicode::isValidUTF8(text))
        writer.string(text);
    else
        writer.string(platform::unicode::toUTF8(platform::unicode::toUTF16(text)));
}

void writeOptionalText(platform::JsonStreamWriter& writer, const char* key, const std::optional<std::string>& value) {
    // Returns before the key is written, since a key without a value would break the JSON object.
    if (!value) return;
    writer.key(key);
    writeText(writer, *value);
}

std::optional<std::string> optionalText(const Json& object, const char* key) {
    // The null pointer covers an absent member and one that is null. A member of another kind
    // makes the string reader throw instead of passing as unset.
    const Json* member = json_read::optionalMember(object, key);
    if (!member) return std::nullopt;
    return json_read::string(*member, key);
}

// Throws at the first member that is missing or of the wrong kind, in the order read here; the
// half-filled entry is dropped with the exception.
TranscriptionEntry entryFromJson(const Json& json) {
    const Json& object = json_read::object(json, "a history entry");
    TranscriptionEntry entry;
    entry.id = json_read::uuid(json_read::requiredMember(object, "id"), "id");
    entry.text = json_read::string(json_read::requiredMember(object, "text"), "text");
    const Json& timestamp = json_read::requiredMember(object, "timestamp");
    // The kind is checked before the number is taken, so a quoted "12" is reported as a type
    // mismatch.
    if (!timestamp.is_number()) throw DecodingError::typeMismatch("timestamp", "a number");
    // The tool reads times with the same rule, so both see the same history.
    entry.timestamp = JSONDecoder::decodeDateNumber(JsonTreeView(timestamp).number());
    auto statusText = json_read::string(json_read::requiredMember(object, "status"), "status");
    // There is no fallback status: a text such as "done" matches none of the raw values and makes
    // the entry unreadable.
    auto status = fromRawValue<TranscriptionStatus>(statusText);
    if (!status)
        throw DecodingError(DecodingError::Kind::dataCorrupted,
                            "Cannot initialize TranscriptionStatus from invalid String value " + statusText);
    entry.status = *status;
    entry.queuedWhileOffline =
        json_read::boolean(json_read::requiredMember(object, "queuedWhileOffline"), "queuedWhileOffline");
    entry.service = optionalText(object, "service");
    entry.model = optionalText(object, "model");
    entry.apiKeyPrefix = optionalText(object, "apiKeyPrefix");
    entry.audioFilePath = optionalText(object, "audioFilePath");
    if (const Json* member = json_read::optionalMember(object, "reprocessedFromID"))
        entry.reprocessedFromID = json_read::uuid(*member, "reprocessedFromID");
    return entry;
}

}  // namespace

std::string encodeTranscriptionHistory(const std::vector<TranscriptionEntry>& entries) {
    std::string out;
    // Room for the two brackets and a guess of 256 bytes per entry, so 500 entries reserve 128,002
    // bytes. It only saves reallocations; longer texts still make the string grow.
    out.reserve(2 + entries.size() * 256);
    platform::JsonStreamWriter writer(out, {.pretty = false, .escapeSlashes = true});
    writer.beginArray();
    for (const auto& entry : entries) {
        writer.beginObject();
        writer.key("id");
        // Ids and raw status values are plain ASCII and go to the writer directly; free text has
        // to pass through writeText().
        writer.string(entry.id.string());
        writer.key("text");
        writeText(writer, entry.text);
        writer.key("timestamp");
        // No range check happens here. A caller such as saveEntries() has to rule out times that
        // the decoder would reject.
        writer.number(entry.timestamp.sinceReferenceDate);
        writer.key("status");
        writer.string(rawValue(entry.status));
        writer.key("queuedWhileOffline");
        writer.boolean(entry.queuedWhileOffline);
        writeOptionalText(writer, "service", entry.service);
        writeOptionalText(writer, "model", entry.model);
        writeOptionalText(writer, "apiKeyPrefix", entry.apiKeyPrefix);
        writeOptionalText(writer, "audioFilePath", entry.audioFilePath);
        if (entry.reprocessedFromID) {
            writer.key("reprocessedFromID");
            writer.string(entry.reprocessedFromID->string());
        }
        writer.endObject();
    }
    writer.endArray();
    return out;
}

std::vector<TranscriptionEntry> decodeTranscriptionHistory(std::string_view bytes) {
    Json json;
    try {
        json = JSONDecoder().parse(bytes);
    } catch (const DecodingError& error) {
        throw TranscriptionHistoryDecodingError(error.what());
    }
    // An empty array passes and gives an empty history; an object or a bare value at the top level
    // does not.
    if (!json.is_array()) throw TranscriptionHistoryDecodingError("Expected an array of history entries.");
    std::vector<TranscriptionEntry> entries;
    entries.reserve(json.size());
    for (std::size_t index = 0; index < json.size(); ++index) {
        // The try block sits inside the loop so that the message can name the entry. The index
        // counts from zero, so a bad third entry reads "Entry 2: ", and the entries decoded before
        // it are discarded.
        try {
            entries.push_back(entryFromJson(json[index]));
        } catch (const DecodingError& error) {
            throw TranscriptionHistoryDecodingError("Entry " + std::to_string(index) + ": " + error.what());
        }
    }
    return entries;
}

}  // namespace sayloom

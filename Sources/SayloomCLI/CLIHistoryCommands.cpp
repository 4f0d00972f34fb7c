// The history commands: the application's answer, else its stored history.

#include "Base/AtomicFile.hpp"
#include "Base/Unicode.hpp"
#include "Base/UserDefaults.hpp"
#include "CLIOutput.hpp"
#include "CLIRunner.hpp"
#include "Dictionary/TextMatching.hpp"
#include "JSON/JSONReader.hpp"

namespace sayloom {

namespace {

/// One record with the six members the tool reads. `datesAsText` allows the
/// dictionary's date rule; otherwise a time is a number of seconds since 2001.
StoredHistoryRecord recordFromJson(const Json& json, bool datesAsText) {
    const Json& object = json_read::object(json, "history entry");
    StoredHistoryRecord record;
    record.id = json_read::uuid(json_read::requiredMember(object, "id"), "id");
    record.text = json_read::string(json_read::requiredMember(object, "text"), "text");
    const Json& timestamp = json_read::requiredMember(object, "timestamp");
    // The two places that hold history write times differently: loadOfflineHistoryRecords passes
    // true for the history file and false for the preferences.
    if (datesAsText) {
        record.timestamp = DictionaryDocument::makeJSONDecoder().decodeDate(timestamp);
    } else {
        if (!timestamp.is_number())
            throw DecodingError(DecodingError::Kind::typeMismatch, "Expected a number for 'timestamp'.");
        // A time outside the four-digit years makes the record unreadable, as
        // it does in the dictionary.
        record.timestamp = JSONDecoder::decodeDateNumber(JsonTreeView(timestamp).number());
    }
    record.status = json_read::string(json_read::requiredMember(object, "status"), "status");
    // The first call only asks whether the member is there; the second reads it strictly. A
    // service that is present but not text therefore throws, and the whole array is given up with
    // it.
    if (json_read::optionalMember(object, "service"))
        record.service = json_read::string(json_read::requiredMember(object, "service"), "service");
    if (json_read::optionalMember(object, "model"))
        record.model = json_read::string(json_read::requiredMember(object, "model"), "model");
    return record;
}

/// The whole array, or nothing when any record does not read.
std::optional<std::vector<StoredHistoryRecord>> decodeRecords(const std::string& bytes, bool datesAsText) {
    try {
        Json json = DictionaryDocument::makeJSONDecoder().parse(bytes);
        // An empty array is still a result: it gives an empty list and not nullopt, and so ends
        // the search in loadOfflineHistoryRecords.
        if (!json.is_array()) return std::nullopt;
        std::vector<StoredHistoryRecord> records;
        records.reserve(json.size());
        for (const auto& element : json) records.push_back(recordFromJson(element, datesAsText));
        return records;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Gives a stored record the shape that printHistoryHuman expects, with the text inside the
// "transcript" object. Service and model are left out when the record has none.
Json entryJson(const StoredHistoryRecord& record) {
    Json entry{{"id", record.id.string()},
               {"timestamp", platform::formatISO8601(record.timestamp)},
               {"status", record.status},
               {"transcript", UntrustedTranscriptEnvelope(record.text).toJSON()}};
    if (record.service) entry["service"] = *record.service;
    if (record.model) entry["model"] = *record.model;
    return entry;
}

}  // namespace

// Tries the history file, then the preferences of each domain in turn, and returns the first
// source that decodes in full. Sources are never merged, and when none decodes the history is
// empty, without an error.
std::vector<StoredHistoryRecord> CLIRunner::loadOfflineHistoryRecords() const {
    auto file = IPCProtocol::appSupportDirectory(environment_) / historyFileName;
    // A file that is there but does not decode is passed over like a missing one, and the search
    // goes on.
    if (auto bytes = platform::readFileBytes(file))
        if (auto records = decodeRecords(*bytes, true)) return *records;
    // A folder set for this run means the application's own preferences are not
    // the history wanted.
    if (environment_.count("SAYLOOM_APP_SUPPORT_DIR")) return {};
    for (const char* domain : {platform::UserDefaults::applicationDomain, DictionaryStore::legacyBundleIdentifier}) {
        try {
            platform::UserDefaults defaults(domain, paths_);
            auto data = defaults.data(historyDefaultsKey);
            if (!data) continue;
            if (auto records = decodeRecords(*data, false)) return *records;
        } catch (const std::exception&) {
            // A failure in one domain must not hide the history in the next.
            continue;
        }
    }
    return {};
}

std::vector<JSONValue> CLIRunner::fetchHistoryEntries(std::int64_t limit, const std::optional<std::string>& query) {
    JSONValue::Object params{{"limit", limit}};
    if (query) params["query"] = *query;
    if (auto reply = sendOptionalIPC(IPCCommand::historyList, std::move(params))) {
        // Once the application has replied, the stored history is not read, whatever the reply
        // looks like: one without an "entries" array gives an empty list. The limit and the query
        // are left to the application and not applied again here.
        if (auto object = reply->objectValue()) {
            auto found = object->find("entries");
            if (found != object->end())
                if (auto entries = found->second.arrayValue()) return *entries;
        }
        return {};
    }

    auto records = loadOfflineHistoryRecords();
    std::optional<std::string> needle;
    // A query of white space alone filters nothing. Any other query is used untrimmed, so the
    // spaces around " cat " are part of what is searched for.
    if (query && !platform::unicode::trim(*query, platform::unicode::CharacterSet::whitespacesAndNewlines).empty())
        needle = *query;
    std::vector<JSONValue> entries;
    for (const auto& record : records) {
        // The limit counts matches, not records looked at: with a limit of 2 and matches at the
        // first, fourth and seventh record, the first and fourth are returned. The size is made
        // signed for the comparison, so a negative limit gives no entries, as 0 does.
        if (static_cast<std::int64_t>(entries.size()) >= limit) break;
        if (needle && !text_matching::contains(record.text, *needle)) continue;
        entries.push_back(JSONValue::fromJSON(entryJson(record)));
    }
    return entries;
}

namespace {

void printHistoryHuman(CLIOutput& output, const std::vector<JSONValue>& entries) {
    if (entries.empty()) {
        output.print("No transcription history found.");
        return;
    }
    for (const auto& element : entries) {
        auto entry = element.objectValue();
        // An entry that is no object is skipped without a line of its own.
        if (!entry) continue;
        auto text = [&](const JSONValue::Object& object, const char* key) -> std::optional<std::string> {
            auto found = object.find(key);
            if (found == object.end()) return std::nullopt;
            return found->second.stringValue();
        };
        // The transcript stays empty unless the entry has an object with a "text" member. An entry
        // with nothing but the transcript "hi" prints as "[] (unknown) hi".
        std::string transcript;
        auto envelope = entry->find("transcript");
        if (envelope != entry->end())
            if (auto inner = envelope->second.objectValue()) transcript = text(*inner, "text").value_or("");
        // Appended piece by piece: a literal before a temporary string makes
        // g++ 12 warn (-Wrestrict, its bug 105329).
        std::string line = "[";
        line += text(*entry, "timestamp").value_or("");
        line += "] (";
        line += text(*entry, "service").value_or("unknown");
        line += ") ";
        line += transcript;
        output.print(line);
    }
}

}  // namespace

void CLICommandAction::HistoryList::run(CLIRunner& runner, CLIOutput& output) const {
    auto entries = runner.fetchHistoryEntries(limit, std::nullopt);
    if (output.json())
        output.emitJSONValue(JSONValue::Object{{"entries", JSONValue::Array(entries)}});
    else
        printHistoryHuman(output, entries);
}

void CLICommandAction::HistoryLast::run(CLIRunner& runner, CLIOutput& output) const {
    // Asks for one entry and below uses only the first, so a longer reply does no harm. Which
    // entry is the last one thus rests on the order in which the source lists them.
    auto entries = runner.fetchHistoryEntries(1, std::nullopt);
    if (output.json()) {
        // The "entry" member is there even without any history, then as null, so a program can
        // rely on finding it.
        output.emitJSONValue(JSONValue::Object{{"entry", entries.empty() ? JSONValue::null() : entries.front()}});
        return;
    }
    if (entries.empty())
        output.print("No transcription history found.");
    else
        printHistoryHuman(output, {entries.front()});
}

void CLICommandAction::HistorySearch::run(CLIRunner& runner, CLIOutput& output) const {
    auto entries = runner.fetchHistoryEntries(limit, query);
    if (output.json()) {
        output.emitJSONValue(JSONValue::Object{{"query", query}, {"entries", JSONValue::Array(entries)}});
        return;
    }
    // The empty case is handled here, before printHistoryHuman would print its general message, so
    // that the text can name the query.
    if (entries.empty())
        output.print("No history entries matching '" + query + "'.");
    else
        printHistoryHuman(output, entries);
}

}  // namespace sayloom

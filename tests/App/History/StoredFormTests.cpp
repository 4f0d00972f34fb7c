// The stored form of the history: the bytes the store writes, and what it
// makes of the bytes it finds.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Base/Base64.hpp"
#include "HistoryTestSupport.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;
using platform::Date;
using platform::Uuid;
using test::HistoryTest;

// Checks the exact bytes the store saves and the entries it rebuilds from hand-written bytes. One
// test saves two entries and compares the result with a literal, after `replaced` has swapped the
// random identifiers for fixed words; that helper resumes its search behind each insertion, so
// inserted text is not searched again. The other test walks a table: each row puts bytes under the
// storage key, makes a new store, and expects either entries and a log without errors, or an empty
// history, one error and a copy of the bytes.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

using StoredFormTest = HistoryTest;

// Comparing the full string holds key order, missing spaces, escaped slashes and the omission of
// unset members all at once. The entry called FIRST sets none of the five optional members, so its
// object ends at `queuedWhileOffline`.
TEST_F(StoredFormTest, WritesOneCompactArrayInDeclarationOrderWithEscapedSlashesAndNoNulls) {
    auto store = makeStore();
    now = Date{787'654'321};
    store->addEntry("plain", TranscriptionStatus::success);
    const auto first = store->entries().front().id;
    // This fraction has to be stored as 787654321.123456, while the whole second used for the
    // first entry is stored as 787654321 with no decimal point.
    now = Date{787'654'321.123456};
    store->addEntry("Say \"hi\"/bye\nnext \xC3\xA9 \xF0\x9F\x98\x80", TranscriptionStatus::failed,
                    {
                        .queuedWhileOffline = true,
                        .service = "Groq",
                        .model = "whisper-large-v3-turbo",
                        .apiKeyPrefix = "gsk_",
                        .audioFilePath = "/home/u/Recordings/recording_1700000000.m4a",
                        .reprocessedFromID = first,
                    });
    const auto second = store->entries().front().id;

    const std::string fixture =
        R"([{"id":"SECOND","text":"Say \"hi\"\/bye\nnext )"
        "\xC3\xA9 \xF0\x9F\x98\x80"
        R"(","timestamp":787654321.123456,"status":"failed","queuedWhileOffline":true,)"
        R"("service":"Groq","model":"whisper-large-v3-turbo","apiKeyPrefix":"gsk_",)"
        R"("audioFilePath":"\/home\/u\/Recordings\/recording_1700000000.m4a","reprocessedFromID":"FIRST"},)"
        R"({"id":"FIRST","text":"plain","timestamp":787654321,"status":"success","queuedWhileOffline":false}])";
    auto bytes = storedBytes();
    ASSERT_TRUE(bytes);
    // The first entry's identifier occurs twice, as its own `id` and as the other entry's
    // `reprocessedFromID`, so every occurrence has to be replaced.
    EXPECT_EQ(replaced(replaced(*bytes, second.string(), "SECOND"), first.string(), "FIRST"), fixture);
    // Upper-case identifiers, as the stored form wants them.
    EXPECT_NE(bytes->find(second.string()), std::string::npos);
    EXPECT_EQ(second.string().find_first_of("abcdef"), std::string::npos);

    // A data value in the preferences file, which the tool decodes.
    auto raw = defaults->object(TranscriptionHistoryStore::storageKey);
    ASSERT_TRUE(raw);
    EXPECT_EQ(*raw, Json({{"$data", platform::base64Encode(*bytes)}}));

    // And it reads back as it was.
    EXPECT_EQ(decodeTranscriptionHistory(*bytes), store->entries());
}

TEST_F(StoredFormTest, ReadsTheStoredValueOrNothingAtAll) {
    const std::string a = "6F1C2A3B-0000-4000-8000-00000000000A";
    const std::string b = "6F1C2A3B-0000-4000-8000-00000000000B";
    const Uuid idA = *Uuid::parse(a), idB = *Uuid::parse(b);
    const std::string t = "787654000.25";
    // A quarter of a second is exact in binary, so the time parsed from the text can be compared
    // for equality with this one.
    const Date at{787'654'000.25};
    // Everything an entry needs besides its `id`. The rows put the identifier in front and may
    // append optional members before the closing brace.
    const std::string required = R"("text":"x","timestamp":)" + t + R"(,"status":"success","queuedWhileOffline":false)";
    auto only = [&](const Uuid& id) {
        return TranscriptionEntry{.id = id, .text = "x", .timestamp = at, .status = TranscriptionStatus::success};
    };
    // This entry is 1000.25 seconds older than the one from `only`. The row that stores it first
    // would come out reversed if loading sorted by time.
    auto older = [&](const Uuid& id) {
        auto entry = only(id);
        entry.timestamp = Date{787'653'000};
        return entry;
    };
    TranscriptionEntry full{.id = idA,
                            .text = "a/b",
                            .timestamp = at,
                            .status = TranscriptionStatus::queued,
                            .queuedWhileOffline = true,
                            .service = "Groq",
                            .model = "m",
                            .apiKeyPrefix = "gsk_",
                            .audioFilePath = "/r.m4a",
                            .reprocessedFromID = idB};

    struct Row {
        const char* what;
        std::string stored;
        // An empty list is not the same as nothing: the row with `[]` is a readable history
        // without entries and must cause neither an error nor a copy.
        std::optional<std::vector<TranscriptionEntry>> expected;  // nothing: unreadable
    };
    // One bad entry makes the whole array unreadable; in the row with a good entry and a null, the
    // good one is not loaded either. Null equals absent for the optional members only: a null
    // `text` is refused, and so is an optional member of the wrong type, such as a number for the
    // service.
    const std::vector<Row> rows = {
        {"every member",
         R"([{"id":")" + a + R"(","text":"a\/b","timestamp":)" + t +
             R"(,"status":"queued","queuedWhileOffline":true,"service":"Groq","model":"m","apiKeyPrefix":"gsk_",)"
             R"("audioFilePath":"/r.m4a","reprocessedFromID":")" +
             b + R"("}])",
         std::vector{full}},
        {"only the required members", R"([{"id":")" + a + R"(",)" + required + "}]", std::vector{only(idA)}},
        {"optional members null",
         R"([{"id":")" + a + R"(",)" + required +
             R"(,"service":null,"model":null,"apiKeyPrefix":null,"audioFilePath":null,"reprocessedFromID":null}])",
         std::vector{only(idA)}},
        {"an extra member is ignored", R"([{"extra":[1,{"x":null}],"id":")" + a + R"(",)" + required + "}]",
         std::vector{only(idA)}},
        {"lower-case identifiers", R"([{"id":"6f1c2a3b-0000-4000-8000-00000000000a",)" + required + "}]",
         std::vector{only(idA)}},
        {"stored order, not sorted by time",
         R"([{"id":")" + b + R"(","text":"x","timestamp":787653000,"status":"success","queuedWhileOffline":false},)" +
             R"({"id":")" + a + R"(",)" + required + "}]",
         std::vector{older(idB), only(idA)}},
        {"an empty array", "[]", std::vector<TranscriptionEntry>{}},
        {"the status \"pending\"",
         R"([{"id":")" + a + R"(","text":"x","timestamp":)" + t + R"(,"status":"pending","queuedWhileOffline":false}])",
         std::nullopt},
        {"no queuedWhileOffline", R"([{"id":")" + a + R"(","text":"x","timestamp":)" + t + R"(,"status":"success"}])",
         std::nullopt},
        {"the time as text",
         R"([{"id":")" + a +
             R"(","text":"x","timestamp":"2025-01-01T00:00:00Z","status":"success","queuedWhileOffline":false}])",
         std::nullopt},
        {"the time in milliseconds",
         R"([{"id":")" + a +
             R"(","text":"x","timestamp":1700000000000,"status":"success","queuedWhileOffline":false}])",
         std::nullopt},
        {"the service a number", R"([{"id":")" + a + R"(",)" + required + R"(,"service":5}])", std::nullopt},
        {"an id that is no UUID", R"([{"id":"not-a-uuid",)" + required + "}]", std::nullopt},
        {"a null text",
         R"([{"id":")" + a + R"(","text":null,"timestamp":)" + t +
             R"(,"status":"success","queuedWhileOffline":false}])",
         std::nullopt},
        {"one good entry and a null", R"([{"id":")" + a + R"(",)" + required + "},null]", std::nullopt},
        {"an object instead of an array", R"({"id":")" + a + R"(",)" + required + "}", std::nullopt},
        {"not JSON", "[{", std::nullopt},
    };

    now = Date{787'654'321};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        now = now.adding(1);  // a new name for each unreadable copy
        storeBytes(row.stored);
        // The log keeps growing from row to row, so only the part written after this length
        // belongs to the store made below.
        const auto logBefore = log().size();
        auto store = makeStore();
        const auto logged = log().substr(logBefore);
        // The name holds whole seconds, the cast dropping any fraction. Two rows within the same
        // second would share a name, and a copy left by an earlier row would then decide the check
        // of a later one.
        const auto copy =
            appSupport() / ("transcription-history-unreadable-" +
                            std::to_string(static_cast<long long>(now.timeIntervalSince1970())) + ".json");
        if (row.expected) {
            EXPECT_EQ(store->entries(), *row.expected);
            EXPECT_EQ(logged.find("[ERROR]"), std::string::npos) << logged;
            EXPECT_FALSE(fs::exists(copy));
        } else {
            EXPECT_TRUE(store->entries().empty());
            EXPECT_EQ(test::occurrences(logged, "[ERROR]"), 1u) << logged;
            EXPECT_NE(logged.find("Failed to load transcription history: "), std::string::npos) << logged;
            EXPECT_TRUE(fs::exists(copy));
        }
        // Loading alone never writes.
        EXPECT_EQ(storedBytes(), row.stored);
    }
}

}  // namespace
}  // namespace sayloom

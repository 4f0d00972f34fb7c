#include <gtest/gtest.h>

#include "CoreDirectories.hpp"
#include "Dictionary/DictionaryDocument.hpp"
#include "TempHome.hpp"

using namespace sayloom;

namespace {

// Every key of the format, provenance with and without its optional members,
// non-ASCII text, a "/" in a rule, dates with fractions and offsets, version 7
// and keys the format does not define.
const char* fixtureInput = R"({
  "version": 7,
  "comment": "not part of the format",
  "vocabulary": ["Kubernetes", "Zoë", "東京"],
  "replacements": [
    {
      "id": "3f2504e0-4f89-41d3-9a0c-0305e82c3301",
      "match": "and/or",
      "replacement": "and / or",
      "preserveCase": true,
      "isEnabled": false,
      "note": "dropped on write",
      "provenance": {
        "source": "agent:claude",
        "reason": "Spoken \"slash\" — keep it",
        "addedAt": "2024-05-01T12:30:45.789Z",
        "approvedBy": "user"
      }
    },
    {
      "id": "A1B2C3D4-E5F6-4718-9A0B-C1D2E3F40516",
      "match": "café",
      "replacement": "Café ☕",
      "preserveCase": false,
      "isEnabled": true,
      "provenance": {"source": "manual", "addedAt": "2024-05-01T14:30:00+02:00"}
    },
    {
      "id": "00000000-0000-4000-8000-000000000000",
      "match": "teh",
      "replacement": "the",
      "preserveCase": true,
      "isEnabled": true
    }
  ],
  "pendingSuggestions": [
    {
      "id": "b7e2a1c0-1111-4222-8333-444455556666",
      "match": "jay son",
      "replacement": "JSON",
      "preserveCase": false,
      "source": "agent:codex",
      "reason": "tech term",
      "proposedAt": 0
    }
  ]
})";

const char* fixtureOutput = R"({
  "pendingSuggestions" : [
    {
      "id" : "B7E2A1C0-1111-4222-8333-444455556666",
      "match" : "jay son",
      "preserveCase" : false,
      "proposedAt" : "2001-01-01T00:00:00Z",
      "reason" : "tech term",
      "replacement" : "JSON",
      "source" : "agent:codex"
    }
  ],
  "replacements" : [
    {
      "id" : "3F2504E0-4F89-41D3-9A0C-0305E82C3301",
      "isEnabled" : false,
      "match" : "and/or",
      "preserveCase" : true,
      "provenance" : {
        "addedAt" : "2024-05-01T12:30:45Z",
        "approvedBy" : "user",
        "reason" : "Spoken \"slash\" — keep it",
        "source" : "agent:claude"
      },
      "replacement" : "and / or"
    },
    {
      "id" : "A1B2C3D4-E5F6-4718-9A0B-C1D2E3F40516",
      "isEnabled" : true,
      "match" : "café",
      "preserveCase" : false,
      "provenance" : {
        "addedAt" : "2024-05-01T12:30:00Z",
        "source" : "manual"
      },
      "replacement" : "Café ☕"
    },
    {
      "id" : "00000000-0000-4000-8000-000000000000",
      "isEnabled" : true,
      "match" : "teh",
      "preserveCase" : true,
      "replacement" : "the"
    }
  ],
  "version" : 7,
  "vocabulary" : [
    "Kubernetes",
    "Zoë",
    "東京"
  ]
})";

std::string decodeError(const std::string& text) {
    try {
        DictionaryDocument::decode(text);
    } catch (const DecodingError& e) {
        return e.what();
    }
    return "<no error>";
}

Date utc(const char* iso) { return *platform::parseISO8601(iso); }

}  // namespace

TEST(DictionaryDocument, ReadsAndWritesTheGoldenFileByteForByte) {
    auto document = DictionaryDocument::decode(fixtureInput);
    EXPECT_EQ(document.version, 7);
    ASSERT_EQ(document.replacements.size(), 3u);
    EXPECT_EQ(document.replacements[0].provenance->addedAt, utc("2024-05-01T12:30:45.789Z"));
    EXPECT_FALSE(document.replacements[1].provenance->reason.has_value());
    EXPECT_FALSE(document.replacements[2].provenance.has_value());
    EXPECT_EQ(document.pendingSuggestions[0].proposedAt, Date{0});

    EXPECT_EQ(document.encoded(), fixtureOutput);
    // The tree form that other outputs use is written the same way.
    EXPECT_EQ(DictionaryDocument::makeJSONEncoder().encode(toJson(document)), fixtureOutput);
    // What was written reads back to the same document, dates cut to the second.
    auto again = DictionaryDocument::decode(document.encoded());
    EXPECT_EQ(again.encoded(), fixtureOutput);
    EXPECT_EQ(again.replacements[0].provenance->addedAt, utc("2024-05-01T12:30:45Z"));
}

TEST(DictionaryDocument, EmptyObjectReadsAsVersionOneAndGainsEveryKey) {
    auto document = DictionaryDocument::decode("{}");
    EXPECT_EQ(document, (DictionaryDocument{1, {}, {}, {}}));
    // null stands for absent wherever absence is allowed
    EXPECT_EQ(DictionaryDocument::decode(R"({"version":null,"vocabulary":null})"), document);
    EXPECT_EQ(document.encoded(),
              "{\n  \"pendingSuggestions\" : [],\n  \"replacements\" : [],\n  \"version\" : 1,\n  \"vocabulary\" : []\n}");
}

TEST(DictionaryDocument, SuggestionWithOnlyItsTextsGetsDefaults) {
    auto before = Date::now();
    auto first = DictionaryDocument::decode(R"({"pendingSuggestions":[{"match":"a","replacement":"b"}]})");
    auto second = DictionaryDocument::decode(R"({"pendingSuggestions":[{"match":"a","replacement":"b"}]})");
    const auto& s = first.pendingSuggestions.at(0);
    EXPECT_FALSE(s.preserveCase);
    EXPECT_EQ(s.source, "agent:unknown");
    EXPECT_FALSE(s.reason.has_value());
    EXPECT_GE(s.proposedAt, before);
    EXPECT_LE(s.proposedAt, Date::now());
    EXPECT_NE(s.id, second.pendingSuggestions.at(0).id);  // a fresh id at every read
}

TEST(DictionaryDocument, DatesReadInEveryAcceptedForm) {
    struct Case {
        Json value;
        double expected;  // seconds since 2001
    } cases[] = {
        {"2001-01-01T00:00:00Z", 0},
        {"2001-01-01T00:00:00.5Z", 0.5},
        {"2001-01-01T01:00:00+01:00", 0},
        {"2000-12-31T23:00:00.250-01:00", 0.25},
        {0, 0},
        {12.5, 12.5},
        {-86400, -86400},
    };
    JSONDecoder decoder;
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(decoder.decodeDate(c.value).sinceReferenceDate, c.expected) << c.value;
}

TEST(DictionaryDocument, EveryUnreadableFileFailsWhole) {
    const std::string rule = R"("id":"00000000-0000-4000-8000-000000000000","match":"a","replacement":"b")";
    struct Case {
        std::string text;
        std::string expected;  // empty: any error will do, only that it fails
    } cases[] = {
        {"not json", ""},
        {"[]", ""},
        {R"({"version":"7"})", ""},
        {R"({"vocabulary":[1]})", ""},
        {R"({"replacements":[{)" + rule + R"(,"isEnabled":true}]})", ""},                      // no preserveCase
        {R"({"replacements":[{)" + rule + R"(,"preserveCase":true}]})", ""},                   // no isEnabled
        {R"({"replacements":[{"match":"a","replacement":"b","preserveCase":true,"isEnabled":true}]})", ""},
        {R"({"replacements":[{)" + rule + R"(,"preserveCase":"true","isEnabled":true}]})", ""},
        {R"({"replacements":[{"id":"nope","match":"a","replacement":"b","preserveCase":true,"isEnabled":true}]})", ""},
        {R"({"replacements":[{)" + rule + R"(,"preserveCase":true,"isEnabled":true,"provenance":{"source":"x"}}]})", ""},
        {R"({"replacements":[{"id":"00000000-0000-4000-8000-000000000000","match":5,"replacement":"b","preserveCase":true,"isEnabled":true}]})",
         ""},
        {R"({"pendingSuggestions":[{"match":"a","replacement":"b","proposedAt":"yesterday"}]})",
         "Invalid ISO-8601 date string: yesterday"},
        {R"({"pendingSuggestions":[{"match":"a","replacement":"b","proposedAt":"2024-05-01"}]})",
         "Invalid ISO-8601 date string: 2024-05-01"},
        {R"({"pendingSuggestions":[{"match":"a","replacement":"b","proposedAt":"12345"}]})",
         "Invalid ISO-8601 date string: 12345"},
        {R"({"pendingSuggestions":[{"match":"a","replacement":"b","proposedAt":true}]})",
         "Expected ISO-8601 string or numeric timestamp."},
        {R"({"pendingSuggestions":[{"match":"a","replacement":"b"}, {"match":"a"}]})", ""},
    };
    for (const auto& c : cases) {
        auto error = decodeError(c.text);
        EXPECT_NE(error, "<no error>") << c.text;
        if (!c.expected.empty()) {
            EXPECT_EQ(error, c.expected) << c.text;
        }
    }
}

TEST(DictionaryDocument, ActiveReplacementsKeepsEnabledRulesInOrder) {
    Replacement a{Uuid::random(), "a", "1", false, true, {}};
    Replacement b{Uuid::random(), "b", "2", false, false, {}};
    Replacement c{Uuid::random(), "c", "3", false, true, {}};
    DictionaryDocument document{1, {}, {a, b, c}, {}};
    EXPECT_EQ(document.activeReplacements(), (std::vector<Replacement>{a, c}));
    EXPECT_TRUE((DictionaryDocument{1, {}, {b}, {}}).activeReplacements().empty());

    auto changed = document;
    changed.replacements[1].isEnabled = true;
    EXPECT_NE(changed, document);
    PendingSuggestion s{Uuid::random(), "m", "r", false, "agent:x", {}, Date{1}};
    auto later = s;
    later.proposedAt = Date{2};
    EXPECT_NE((DictionaryDocument{1, {}, {}, {s}}), (DictionaryDocument{1, {}, {}, {later}}));
}

TEST(CoreDirectories, ConfigFolderFollowsTheEnvironment) {
    test::TempHome home;
    auto defaultFolder = home.path() / ".config" / "sayloom";
    struct Case {
        std::optional<std::string> value;
        std::filesystem::path expected;
    } cases[] = {
        {std::nullopt, defaultFolder},
        {"  \t\n", defaultFolder},
        {"relative/dir", defaultFolder},
        {" ~/custom/cfg \n", home.path() / "custom" / "cfg"},
        {(home.path() / "abs" / "deep").string(), home.path() / "abs" / "deep"},
    };
    for (const auto& c : cases) {
        auto env = home.environment();
        if (c.value) env["SAYLOOM_CONFIG_DIR"] = *c.value;
        auto folder = CoreDirectories::configDirectory(platform::Paths::from(env));
        EXPECT_EQ(folder, c.expected) << c.value.value_or("<unset>");
        EXPECT_TRUE(std::filesystem::is_directory(folder));
    }
    // An existing folder is left as it is.
    test::writeFile(defaultFolder / "keep.txt", "x");
    CoreDirectories::configDirectory(platform::Paths::from(home.environment()));
    EXPECT_EQ(test::readFile(defaultFolder / "keep.txt"), "x");
}

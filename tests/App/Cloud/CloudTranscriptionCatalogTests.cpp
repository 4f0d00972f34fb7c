/*
 * Pins down how the cloud model catalogue is decoded, checked, seeded and searched. The first
 * tests work on text alone: a small valid JSON document is changed, serialised and passed to
 * Catalog::decode, and the kind of exception gives the verdict. The later ones use a fixture with
 * a temporary home, where Catalog::model writes the seed if no file is there and then answers from
 * the file. Failures are kept apart throughout: text of the wrong shape gives a DecodingError, a
 * readable document that breaks a rule gives a CatalogError, and file system trouble gives a
 * FileError with its errno value.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "JSON/JSONCoding.hpp"
#include "Settings/CloudTranscriptionCatalog.hpp"
#include "Support/AppEnvironment.hpp"
#include "TempHome.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;
using Catalog = CloudTranscriptionCatalog;
using CatalogError = CloudTranscriptionCatalog::CatalogError;

// Both error codes share this one text, and it is compared whole, so a new wording in the
// catalogue has to be repeated here.
const std::string catalogErrorText =
    "Cloud model catalog is invalid or the selected model is missing. Check cloud-transcription.json and reload it "
    "in Settings.";

// maxChunkSeconds is taken as Json, so the value goes into the document with the JSON type the
// caller gave it. The default of 110 is the largest value the decoder accepts.
Json model(const std::string& id, const std::string& name, bool pcmWAV = false, Json maxChunkSeconds = 110) {
    return {{"id", id}, {"name", name}, {"pcmWAV", pcmWAV}, {"maxChunkSeconds", std::move(maxChunkSeconds)}};
}

// Callers wrap the models in Json::array, so that a single model is still written as a list.
Json provider(const std::string& id, const std::string& name, Json models) {
    return {{"id", id}, {"name", name}, {"models", std::move(models)}};
}

// A small valid catalogue that each row below changes in one place.
Json validCatalog() {
    // The rows reach into this document by position: providers[0] is groq with two models,
    // providers[1] is deepinfra with one. Reordering the entries would make rows change something
    // other than what their label says.
    return {{"version", 1},
            {"defaultProvider", "groq"},
            {"providers",
             Json::array(
                 {provider("groq", "Groq",
                           Json::array({model("whisper-large-v3-turbo", "Turbo"), model("whisper-large-v3", "Large")})),
                  provider("deepinfra", "DeepInfra", Json::array({model("openai/whisper", "Whisper")}))})}};
}

// The two failures are separate verdicts because a document can be well formed and still break a
// rule of the catalogue.
enum class Verdict { valid, invalid, decodingError };

// Verdicts are compared by these names, so that a failing row prints words instead of the raw
// value of the enum.
std::string outcomeName(Verdict outcome) {
    switch (outcome) {
        case Verdict::valid: return "valid";
        case Verdict::invalid: return "invalid";
        case Verdict::decodingError: return "decoding error";
    }
    // Reached only for a value outside the enum; it gives the function a result on that path too.
    return "?";
}

// Turns the way decode ends into a verdict. An exception of another type is not caught here, so
// googletest reports it as a failure of the running test.
Verdict decodeOutcome(const std::string& bytes) {
    try {
        // The decoded document is dropped because only throwing or not throwing counts here;
        // DecodeKeepsEveryFieldInFileOrder looks at the contents.
        Catalog::decode(bytes);
        return Verdict::valid;
    } catch (const CatalogError& error) {
        // Decoding must not report selectionMissing, which belongs to lookups. The check is not
        // fatal, so the verdict is still returned and compared for the row.
        EXPECT_EQ(error.code(), CatalogError::Code::invalid);
        return Verdict::invalid;
    } catch (const DecodingError&) {
        return Verdict::decodingError;
    }
}

// Each row takes a new valid catalogue, alters it, and sends the serialised text through decode,
// so a verdict other than valid comes from that row's change alone.
TEST(CloudTranscriptionCatalog, DecodeChecksEveryRuleAndLeavesMalformedDocumentsToTheReader) {
    struct Row {
        const char* what;
        std::function<void(Json&)> change;
        Verdict expected;
    };
    // The explicit Json& return type matters: without it the lambda would return a copy, and the
    // changes made through it would never reach the catalogue.
    auto groqModels = [](Json& c) -> Json& { return c["providers"][0]["models"]; };
    // Limits are tested from both sides: maxChunkSeconds 0 fails and 1 passes, 110 passes and 111
    // fails. Ids are compared with case, so "Groq" does not name "groq". A whole number written
    // 1.0 is accepted as version 1, while 1.5 seconds is not an integer and already fails in the
    // reader.
    const std::vector<Row> rows = {
        {"unchanged", [](Json&) {}, Verdict::valid},
        {"version 2", [](Json& c) { c["version"] = 2; }, Verdict::invalid},
        {"version 0", [](Json& c) { c["version"] = 0; }, Verdict::invalid},
        {"version written 1.0", [](Json& c) { c["version"] = 1.0; }, Verdict::valid},
        {"only groq, its default", [](Json& c) { c["providers"].erase(1); }, Verdict::valid},
        {"no providers", [](Json& c) { c["providers"] = Json::array(); }, Verdict::invalid},
        {"default names no provider",
         [](Json& c) {
             // With its entry removed, "deepinfra" is still an id the catalogue knows, so this row
             // shows that the default must be among the providers listed in the document.
             c["providers"].erase(1);
             c["defaultProvider"] = "deepinfra";
         },
         Verdict::invalid},
        {"default in other case", [](Json& c) { c["defaultProvider"] = "Groq"; }, Verdict::invalid},
        {"default is the second provider", [](Json& c) { c["defaultProvider"] = "deepinfra"; }, Verdict::valid},
        {"unknown provider id", [](Json& c) { c["providers"][1]["id"] = "azure"; }, Verdict::invalid},
        {"provider id in capitals", [](Json& c) { c["providers"][1]["id"] = "OpenRouter"; }, Verdict::invalid},
        {"openrouter is known", [](Json& c) { c["providers"][1]["id"] = "openrouter"; }, Verdict::valid},
        {"two providers share an id", [](Json& c) { c["providers"][1]["id"] = "groq"; }, Verdict::invalid},
        {"provider without models", [](Json& c) { c["providers"][1]["models"] = Json::array(); }, Verdict::invalid},
        {"maxChunkSeconds 0", [&](Json& c) { groqModels(c)[0]["maxChunkSeconds"] = 0; }, Verdict::invalid},
        {"maxChunkSeconds -1", [&](Json& c) { groqModels(c)[0]["maxChunkSeconds"] = -1; }, Verdict::invalid},
        {"maxChunkSeconds 1", [&](Json& c) { groqModels(c)[0]["maxChunkSeconds"] = 1; }, Verdict::valid},
        {"maxChunkSeconds 110", [&](Json& c) { groqModels(c)[1]["maxChunkSeconds"] = 110; }, Verdict::valid},
        {"maxChunkSeconds 111", [&](Json& c) { groqModels(c)[1]["maxChunkSeconds"] = 111; }, Verdict::invalid},
        {"maxChunkSeconds 1.5", [&](Json& c) { groqModels(c)[1]["maxChunkSeconds"] = 1.5; }, Verdict::decodingError},
        {"two models share an id in one provider", [&](Json& c) { groqModels(c)[1]["id"] = "whisper-large-v3-turbo"; },
         Verdict::invalid},
        {"one model id under two providers",
         [](Json& c) { c["providers"][1]["models"][0]["id"] = "whisper-large-v3-turbo"; }, Verdict::valid},
        {"model ids differing only in case", [&](Json& c) { groqModels(c)[1]["id"] = "Whisper-Large-v3-Turbo"; },
         Verdict::valid},
        {"provider with an empty name", [](Json& c) { c["providers"][1]["name"] = ""; }, Verdict::valid},
        {"model with an empty name", [&](Json& c) { groqModels(c)[1]["name"] = ""; }, Verdict::invalid},
        {"model with an empty id", [&](Json& c) { groqModels(c)[1]["id"] = ""; }, Verdict::invalid},
        {"a bad model in the last provider", [](Json& c) { c["providers"][1]["models"][0]["maxChunkSeconds"] = 200; },
         Verdict::invalid},
        {"pcmWAV as the text \"false\"", [&](Json& c) { groqModels(c)[0]["pcmWAV"] = "false"; },
         Verdict::decodingError},
        {"pcmWAV as 0", [&](Json& c) { groqModels(c)[0]["pcmWAV"] = 0; }, Verdict::decodingError},
        {"version as text", [](Json& c) { c["version"] = "1"; }, Verdict::decodingError},
        {"no version", [](Json& c) { c.erase("version"); }, Verdict::decodingError},
        {"null default", [](Json& c) { c["defaultProvider"] = nullptr; }, Verdict::decodingError},
        {"model without maxChunkSeconds", [&](Json& c) { groqModels(c)[0].erase("maxChunkSeconds"); },
         Verdict::decodingError},
        {"provider without name", [](Json& c) { c["providers"][0].erase("name"); }, Verdict::decodingError},
        {"models not a list", [](Json& c) { c["providers"][0]["models"] = Json::object(); }, Verdict::decodingError},
        {"top level is a list", [](Json& c) { c = Json::array({c}); }, Verdict::decodingError},
        // A wrong type is the reader's error even where a rule would also fail.
        {"version 2 and a bad type",
         [&](Json& c) {
             // Both faults are present at once. The decoding error wins, which shows that the
             // types are read before the rule on the version is applied.
             c["version"] = 2;
             groqModels(c)[0]["pcmWAV"] = "no";
         },
         Verdict::decodingError},
        {"other members are ignored",
         [&](Json& c) {
             // One extra member at each level: document, provider and model. Their types do not
             // matter either, as the number for "homepage" shows.
             c["comment"] = "mine";
             c["providers"][0]["homepage"] = 3;
             groqModels(c)[0]["languages"] = Json::array({"en"});
         },
         Verdict::valid},
    };
    // The catalogue is rebuilt inside the loop, so a change made by one row cannot leak into the
    // next.
    for (const auto& row : rows) {
        Json catalog = validCatalog();
        row.change(catalog);
        EXPECT_EQ(outcomeName(decodeOutcome(catalog.dump())), outcomeName(row.expected)) << row.what;
    }
    // The first three are not complete JSON, while "null" and "[]" parse but are not an object.
    // Callers see the same error type for both groups.
    for (const char* bytes : {"", "not json", "{\"version\": 1,", "null", "[]"})
        EXPECT_EQ(outcomeName(decodeOutcome(bytes)), outcomeName(Verdict::decodingError)) << bytes;
}

// Compares the whole document, so a field that is lost or swapped shows up. The turbo model stands
// before "whisper-large-v3", an order that sorting by id would reverse.
TEST(CloudTranscriptionCatalog, DecodeKeepsEveryFieldInFileOrder) {
    const auto document = Catalog::decode(validCatalog().dump());
    EXPECT_EQ(document, (Catalog::Document{
                            .version = 1,
                            .defaultProvider = "groq",
                            .providers = {{"groq",
                                           "Groq",
                                           {{"whisper-large-v3-turbo", "Turbo", false, 110},
                                            {"whisper-large-v3", "Large", false, 110}}},
                                          {"deepinfra", "DeepInfra", {{"openai/whisper", "Whisper", false, 110}}}},
                        }));
}

// The seed has to pass the decoder's own rules, because a lookup without a file writes it and then
// has to answer from it.
TEST(CloudTranscriptionCatalog, TheSeedIsTheBuiltInCatalogueLaidOutForReading) {
    const std::string seed(Catalog::seed());
    EXPECT_EQ(Catalog::decode(seed),
              (Catalog::Document{
                  .version = 1,
                  .defaultProvider = "groq",
                  .providers = {{"groq",
                                 "Groq",
                                 {{"whisper-large-v3-turbo", "Whisper Large v3 Turbo", false, 110},
                                  {"whisper-large-v3", "Whisper Large v3", false, 110}}},
                                {"deepinfra",
                                 "DeepInfra",
                                 {{"openai/whisper-large-v3-turbo", "Whisper Large v3 Turbo", false, 110}}},
                                {"openrouter",
                                 "OpenRouter",
                                 {{"assemblyai/universal-3-6-pro", "AssemblyAI Universal-3.6 Pro", true, 110}}}},
              }));
    // Indented, members in the order of the format, no line feed at the end.
    EXPECT_TRUE(seed.starts_with("{\n  \"version\": 1,\n  \"defaultProvider\": \"groq\",\n  \"providers\": [\n"))
        << seed;
    // The missing final line feed is part of the contract: the file tests compare what was written
    // with the seed byte for byte.
    EXPECT_TRUE(seed.ends_with("\n  ]\n}")) << seed;
    // find gives the first occurrence, so this looks at the first provider, and the next check
    // looks at the first model.
    EXPECT_LT(seed.find("\"id\""), seed.find("\"name\""));
    EXPECT_LT(seed.find("\"pcmWAV\""), seed.find("\"maxChunkSeconds\""));
}

// Whether the file is broken or the choice is gone, the advice is the same, and what() agrees with
// description(), so a log and a dialog carry one text.
TEST(CloudTranscriptionCatalog, BothErrorsTellTheUserWhatToDo) {
    for (auto code : {CatalogError::Code::invalid, CatalogError::Code::selectionMissing}) {
        const CatalogError error(code);
        EXPECT_EQ(error.description(), catalogErrorText);
        EXPECT_EQ(std::string(error.what()), catalogErrorText);
    }
}

// googletest builds a new fixture object for each test, so a catalogue written by one test is not
// the one the next test starts from.
class CloudCatalogFileTest : public ::testing::Test {
protected:
    // Only forms the path. Nothing is created, which lets each test decide what stands there
    // before its first lookup.
    fs::path file() const { return home_.path() / "cloud-transcription.json"; }

    // The code of the catalogue error the lookup throws, or "none"/"other".
    std::string lookupFailure(const std::string& provider, const std::string& id) {
        // Reduces a lookup to one word, so that tables can hold the expected result as text. The
        // path is passed explicitly, which keeps these lookups independent of the installed
        // application environment.
        try {
            Catalog::model(provider, id, file());
            return "none";
        } catch (const CatalogError& error) {
            return error.code() == CatalogError::Code::invalid ? "invalid" : "selectionMissing";
        } catch (const DecodingError&) {
            return "decoding";
        } catch (const Catalog::FileError&) {
            return "file";
        }
    }

    test::TempHome home_;
};

// One lookup on an empty home does three things in turn: it writes the seed, reads it and returns
// the model.
TEST_F(CloudCatalogFileTest, WithoutAFileTheSeedIsWrittenAndAnswersLookups) {
    // Fatal on purpose: if a file were already there, the rest would not show that the lookup
    // wrote it.
    ASSERT_FALSE(fs::exists(file()));
    const auto turbo = Catalog::model("groq", "whisper-large-v3-turbo", file());
    EXPECT_EQ(turbo, (CloudTranscriptionModel{"whisper-large-v3-turbo", "Whisper Large v3 Turbo", false, 110}));
    EXPECT_EQ(test::readFile(file()), Catalog::seed());

    // This is the one model in the seed whose pcmWAV is true, so it shows that the flag survives
    // being written and read.
    EXPECT_TRUE(Catalog::model("openrouter", "assemblyai/universal-3-6-pro", file()).pcmWAV);
    EXPECT_EQ(Catalog::model("deepinfra", "openai/whisper-large-v3-turbo", file()).name, "Whisper Large v3 Turbo");
}

TEST_F(CloudCatalogFileTest, TheFileFollowsTheApplicationEnvironmentInstalledAtEachCall) {
    // install replaces the environment for code outside this test too, so the earlier one is kept
    // and put back at the end.
    const auto previous = AppEnvironment::current();
    // Going back to "first" shows that the path is worked out at each call and not remembered from
    // the first or the latest folder.
    for (const char* folder : {"first", "second", "first"}) {
        SCOPED_TRACE(folder);
        const fs::path support = home_.path() / folder;
        AppEnvironment::install(home_.environment({{"SAYLOOM_APP_SUPPORT_DIR", support.string()}}));
        EXPECT_EQ(Catalog::fileURL(), support / "cloud-transcription.json");
        // The lookup without a file of its own reads (and seeds) that one.
        EXPECT_EQ(Catalog::model("groq", "whisper-large-v3").id, "whisper-large-v3");
        EXPECT_EQ(test::readFile(support / "cloud-transcription.json"), Catalog::seed());
    }
    AppEnvironment::install(previous);
}

TEST_F(CloudCatalogFileTest, AChoiceTheCatalogueDoesNotHoldIsMissing) {
    struct Row {
        const char* provider;
        const char* id;
        const char* expected;
    };
    // Provider and model must both match exactly. "whisper-large-v3-turbo" exists under groq, but
    // deepinfra lists it as "openai/whisper-large-v3-turbo", so the pair in that row is missing.
    // An unlisted provider is a missing choice too, not an invalid catalogue.
    const std::vector<Row> rows = {
        {"groq", "whisper-large-v3", "none"},
        {"groq", "distil-whisper", "selectionMissing"},
        {"Groq", "whisper-large-v3-turbo", "selectionMissing"},
        {"groq", "Whisper-Large-v3-Turbo", "selectionMissing"},
        {"deepinfra", "whisper-large-v3-turbo", "selectionMissing"},
        {"openai", "whisper-1", "selectionMissing"},
        {"", "", "selectionMissing"},
    };
    // The first lookup finds no file and writes the seed; the following rows are answered from
    // that file.
    for (const auto& row : rows)
        EXPECT_EQ(lookupFailure(row.provider, row.id), row.expected) << row.provider << " / " << row.id;
}

TEST_F(CloudCatalogFileTest, TheFileIsReadAfreshAtEveryLookup) {
    // Written before the first lookup, so no seed is laid down. The openrouter model is in the
    // seed but not in this file, and its absence below proves that the file alone answers.
    test::writeFile(file(), validCatalog().dump());
    EXPECT_EQ(Catalog::model("groq", "whisper-large-v3", file()).name, "Large");
    EXPECT_EQ(lookupFailure("openrouter", "assemblyai/universal-3-6-pro"), "selectionMissing");

    Json edited = validCatalog();
    edited["providers"][0]["models"][1]["name"] = "Large, renamed";
    // Takes the place of deepinfra, so the second lookup has to find a provider that was missing a
    // moment ago.
    edited["providers"][1] = provider("openrouter", "OpenRouter", Json::array({model("x/y", "Y", true, 30)}));
    // Indented this time, while the first version was compact: the layout of the text makes no
    // difference to the reader.
    test::writeFile(file(), edited.dump(2));
    EXPECT_EQ(Catalog::model("groq", "whisper-large-v3", file()).name, "Large, renamed");
    EXPECT_EQ(Catalog::model("openrouter", "x/y", file()), (CloudTranscriptionModel{"x/y", "Y", true, 30}));
}

// A file the user has damaged must stay available for repair, so a failed lookup may not put the
// seed in its place. An empty file also counts as present.
TEST_F(CloudCatalogFileTest, AnInvalidFileStaysByteForByte) {
    Json invalid = validCatalog();
    invalid["version"] = 2;
    const std::vector<std::pair<std::string, std::string>> rows = {
        {invalid.dump(), "invalid"},
        {"{ \"version\": 1, \"providers\": [", "decoding"},
        {"", "decoding"},
    };
    for (const auto& [bytes, expected] : rows) {
        test::writeFile(file(), bytes);
        // Repeated because a failed attempt must not change what the next one finds, for instance
        // by clearing the file and seeding it later.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(lookupFailure("groq", "whisper-large-v3-turbo"), expected) << bytes;
        EXPECT_EQ(test::readFile(file()), bytes);
    }
}

TEST_F(CloudCatalogFileTest, FileSystemFailuresAreTheSystemsErrors) {
    // The seed cannot be written into a folder that is not there.
    const fs::path missing = home_.path() / "gone" / "cloud-transcription.json";
    // A try block is used because the error number and the text are checked, not just the type of
    // the exception.
    try {
        Catalog::model("groq", "whisper-large-v3-turbo", missing);
        ADD_FAILURE() << "no error";
    } catch (const Catalog::FileError& error) {
        EXPECT_EQ(error.errorNumber(), ENOENT);
        EXPECT_NE(error.description().find("No such file or directory"), std::string::npos) << error.description();
    }
    // The lookup must not create the missing folder on its way to writing the seed.
    EXPECT_FALSE(fs::exists(missing.parent_path()));

    // Something that is not a file in its place is kept and cannot be read.
    fs::create_directories(file());
    try {
        Catalog::model("groq", "whisper-large-v3-turbo", file());
        ADD_FAILURE() << "no error";
    } catch (const Catalog::FileError& error) {
        // The directory counts as something present, so no seed is written over it. The failure
        // comes from reading it, hence EISDIR and not ENOENT.
        EXPECT_EQ(error.errorNumber(), EISDIR);
    }
    EXPECT_TRUE(fs::is_directory(file()));
}

TEST_F(CloudCatalogFileTest, ALinkThatLeadsNowhereCountsAsNoFile) {
    // The target is never created by the test, so the link dangles. An existence check that
    // follows links then reports that nothing is there.
    fs::create_symlink(home_.path() / "nowhere.json", file());
    EXPECT_EQ(lookupFailure("groq", "whisper-large-v3-turbo"), "none");
    // Reading goes through the same path, so this holds whether the link was replaced or its
    // target was created.
    EXPECT_EQ(test::readFile(file()), Catalog::seed());
}

}  // namespace
}  // namespace sayloom

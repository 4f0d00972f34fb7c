/*
 * Checks how a catalog of local speech engines is seeded, read, cached and queried. The tests put
 * a JSON document, a folder, a link or nothing where the catalog expects its file, ask an instance
 * for an engine by id or by default, and then count the lines it logged. The fixture installs an
 * environment that points at a temporary support folder, so the file and the log share one place.
 * An instance keeps what its first lookup loaded until it is told to reload, so tests that change
 * the file either reload or build a new instance. The last test covers how an engine's minimum
 * Python text becomes two numbers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "JSON/JSONCoding.hpp"
#include "Local/LocalEngineCatalog.hpp"
#include "LogLines.hpp"
#include "Support/AppEnvironment.hpp"
#include "TempHome.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;
using Catalog = LocalEngineCatalog;

// These texts are matched against part of a log line: a count for the bare class name also finds
// them. The second stops at its open bracket because the reason after it differs from one broken
// file to the next.
const std::string wroteLine = "LocalEngineCatalog: wrote local-engines.json";
const std::string unreadableLine = "LocalEngineCatalog: local-engines.json could not be read (";
const std::string emptyLine = "LocalEngineCatalog: local-engines.json lists no engines; using built-in defaults";

// This is the engine expected from the built-in document, and so the expected answer wherever a
// lookup falls back. It has to agree with the seed text spelled out further down; a change to
// either needs the other.
const LocalEngine seedEngine{
    .id = "whisper-large-v3-turbo",
    .name = "Whisper Large v3 Turbo",
    .repo = "mlx-community/whisper-large-v3-turbo",
    .runtime = LocalEngine::Runtime::whisper,
    .packages = {"mlx-whisper==0.4.3"},
    .minimumPython = "3.9",
    .approximateDownloadMB = 1500,
    .summary = "Reads back the way you meant it. Drops fillers and stutters.",
};

// Builds an engine entry with the required keys only. The summary and download size are left out
// so that tests can add them, set them to null or leave them absent. The repo follows from the id,
// so "p" gives "mlx-community/p", and 3.10 differs from the seed's 3.9, which keeps a parsed entry
// distinct from a fallback.
Json engineJson(const std::string& id, const std::string& name = "Engine", const std::string& runtime = "whisper") {
    return {{"id", id},
            {"name", name},
            {"repo", "mlx-community/" + id},
            {"runtime", runtime},
            {"packages", Json::array({"mlx-whisper==0.4.3"})},
            {"minimumPython", "3.10"}};
}

// The default id is not checked against the engines, which lets a test name a default that is not
// in the list.
Json catalogJson(const std::string& defaultEngine, Json engines) {
    return {{"version", 1}, {"defaultEngine", defaultEngine}, {"engines", std::move(engines)}};
}

class LocalEngineCatalogTest : public ::testing::Test {
protected:
    // The variable has to be set before the environment is taken from the home and installed, or
    // the log would not land in the folder that log() reads. The folder is created here because
    // the catalog does not create it when writing its seed.
    void SetUp() override {
        home_.setEnv("SAYLOOM_APP_SUPPORT_DIR", support().string());
        AppEnvironment::install(home_.environment());
        fs::create_directories(support());
    }

    fs::path support() const { return home_.path() / "support"; }
    fs::path file() const { return support() / "local-engines.json"; }
    test::LogLines log() const { return test::LogLines(support()); }

    test::TempHome home_;
};

TEST_F(LocalEngineCatalogTest, WithoutAFileTheSeedIsWrittenOnceAndGivesTheDefaultEngine) {
    Catalog::Instance catalog(support());
    catalog.installSeedIfMissing();
    EXPECT_EQ(test::readFile(file()), Catalog::seedJSON());
    // The count covers the text up to its closing brace, with no newline after it; one extra
    // newline would make it 445.
    EXPECT_EQ(Catalog::seedJSON().size(), 444u);
    EXPECT_EQ(log().count(wroteLine, "INFO"), 1u);

    // The second call finds the file and leaves it alone, so the count of write lines stays at one
    // whatever their level.
    catalog.installSeedIfMissing();
    EXPECT_EQ(log().count(wroteLine), 1u);
    EXPECT_EQ(catalog.engine(std::nullopt), seedEngine);
    EXPECT_EQ(catalog.engine("whisper-large-v3-turbo"), seedEngine);
}

TEST_F(LocalEngineCatalogTest, TheSeedIsLaidOutByteForByte) {
    const std::string seed(Catalog::seedJSON());
    // Comparing text instead of parsed JSON also pins the key order, the indentation and the
    // missing final newline, which a parser would let through.
    EXPECT_EQ(seed,
              "{\n"
              "  \"version\": 1,\n"
              "  \"defaultEngine\": \"whisper-large-v3-turbo\",\n"
              "  \"engines\": [\n"
              "    {\n"
              "      \"id\": \"whisper-large-v3-turbo\",\n"
              "      \"name\": \"Whisper Large v3 Turbo\",\n"
              "      \"repo\": \"mlx-community/whisper-large-v3-turbo\",\n"
              "      \"runtime\": \"whisper\",\n"
              "      \"packages\": [\"mlx-whisper==0.4.3\"],\n"
              "      \"minimumPython\": \"3.9\",\n"
              "      \"approximateDownloadMB\": 1500,\n"
              "      \"summary\": \"Reads back the way you meant it. Drops fillers and stutters.\"\n"
              "    }\n"
              "  ]\n"
              "}");
}

TEST_F(LocalEngineCatalogTest, AnythingAlreadyInTheFilesPlaceIsNeverOverwritten) {
    struct Row {
        // Names the row in failure messages.
        const char* what;
        std::function<void(const fs::path&)> make;
    };
    // The dangling link is the subtle row. A check that follows links would report nothing there,
    // and writing would then create the file the link names.
    const std::vector<Row> rows = {
        {"invalid JSON", [](const fs::path& f) { test::writeFile(f, "{ not json"); }},
        {"an empty file", [](const fs::path& f) { test::writeFile(f, ""); }},
        {"a folder", [](const fs::path& f) { fs::create_directories(f / "inside"); }},
        {"a link that leads nowhere", [](const fs::path& f) { fs::create_symlink("missing.json", f); }},
    };
    for (const auto& row : rows) {
        // Clears the previous row's entry, including a folder with contents. A link is removed
        // itself, not followed, and having nothing to remove on the first pass is no error.
        fs::remove_all(file());
        row.make(file());
        // symlink_status looks at the entry and does not follow it, so the dangling link counts as
        // a link and not as a missing file.
        const auto before = fs::symlink_status(file()).type();
        // is_regular_file does follow links, so the dangling link gives false here and leaves the
        // bytes empty.
        const std::string bytes = fs::is_regular_file(file()) ? test::readFile(file()) : "";
        Catalog::Instance(support()).installSeedIfMissing();
        EXPECT_EQ(fs::symlink_status(file()).type(), before) << row.what;
        // Asked again after the install on purpose: had the seed been written through the dangling
        // link, this would now be true and the comparison with the empty bytes would fail.
        if (fs::is_regular_file(file())) {
            EXPECT_EQ(test::readFile(file()), bytes) << row.what;
        }
    }
    // The rows share one home and one log, so this single count covers them all.
    EXPECT_EQ(log().count(wroteLine), 0u);
}

TEST_F(LocalEngineCatalogTest, AFailedWriteIsLoggedAndLookupsUseTheSeed) {
    // The catalog's folder is missing while the log's folder exists, so the write fails but its
    // warning can still be read.
    Catalog::Instance catalog(home_.path() / "no-such-folder");
    catalog.installSeedIfMissing();
    EXPECT_EQ(log().count("LocalEngineCatalog: could not write local-engines.json: open failed: No such file or "
                          "directory",
                          "WARN"),
              1u);
    EXPECT_EQ(catalog.engine(std::nullopt), seedEngine);
    EXPECT_EQ(log().count("LocalEngineCatalog"), 1u);  // the missing file is read without a line
}

// Each row gives a file, an id to ask for, the engine that must come back and the warning, if any.
// A file is accepted or rejected as a whole, and a rejected one gives the seed engine, not an
// empty answer.
TEST_F(LocalEngineCatalogTest, LookupsFollowTheFileOrFallBackToTheSeed) {
    struct Row {
        const char* what;
        std::string file;  // written as it stands; empty: a folder in the file's place
        std::optional<std::string> id;
        std::string expectedName;  // the engine's name, unique per row's file
        std::string expectedLine;  // the one warning this load gives, if any
    };
    // Both entries have the id "a", and the names tell which one was picked.
    Json duplicates = catalogJson("a", Json::array({engineJson("a", "First a"), engineJson("a", "Second a")}));
    Json optionalFields = catalogJson("x", Json::array({engineJson("x", "Bare")}));
    // Null has to count as absent for the optional fields, so this copy must give the same result
    // as the one without them.
    Json nullFields = optionalFields;
    nullFields["engines"][0]["summary"] = nullptr;
    nullFields["engines"][0]["approximateDownloadMB"] = nullptr;
    Json extraKeys = optionalFields;
    extraKeys["comment"] = "mine";
    extraKeys["engines"][0]["license"] = "MIT";
    Json missingRepo = catalogJson("a", Json::array({engineJson("a")}));
    missingRepo["engines"][0].erase("repo");
    Json badPackages = catalogJson("a", Json::array({engineJson("a")}));
    badPackages["engines"][0]["packages"] = "mlx-whisper";
    // The version's type is checked but its value is not: the text "1" rejects the file, while the
    // number 7 is accepted.
    Json textVersion = catalogJson("a", Json::array({engineJson("a", "A")}));
    textVersion["version"] = "1";
    Json versionSeven = catalogJson("a", Json::array({engineJson("a", "A")}));
    versionSeven["version"] = 7;
    const std::string seedName = seedEngine.name;
    // An id that matches nothing leads to the default, and a default that matches nothing leads to
    // the first engine. So asking for "SECOND" yields "First", because ids are compared by case.
    // One unknown runtime, "ctc", rejects even the valid engine beside it. A folder in the file's
    // place falls back without a warning, unlike text that fails to parse.
    const std::vector<Row> rows = {
        {"default names no engine",
         catalogJson("gone", Json::array({engineJson("a", "A"), engineJson("b", "B")})).dump(), std::nullopt, "A", ""},
        {"default is the second", catalogJson("b", Json::array({engineJson("a", "A"), engineJson("b", "B")})).dump(),
         std::nullopt, "B", ""},
        {"asked by id", catalogJson("a", Json::array({engineJson("a", "A"), engineJson("b", "B")})).dump(), "b", "B",
         ""},
        {"ids match case-sensitively",
         catalogJson("first", Json::array({engineJson("first", "First"), engineJson("second", "Second")})).dump(),
         "SECOND", "First", ""},
        {"an unknown id gives the default",
         catalogJson("b", Json::array({engineJson("a", "A"), engineJson("b", "B")})).dump(), "zzz", "B", ""},
        {"an empty id gives the default",
         catalogJson("b", Json::array({engineJson("a", "A"), engineJson("b", "B")})).dump(), "", "B", ""},
        {"duplicate ids: the first, by id", duplicates.dump(), "a", "First a", ""},
        {"duplicate ids: the first, by default", duplicates.dump(), std::nullopt, "First a", ""},
        {"any version number", versionSeven.dump(), std::nullopt, "A", ""},
        {"a version written as text", textVersion.dump(), std::nullopt, seedName, unreadableLine},
        {"another runtime discards every engine",
         catalogJson("a", Json::array({engineJson("a", "A"), engineJson("c", "C", "ctc")})).dump(), "a", seedName,
         unreadableLine},
        {"parakeet is a runtime", catalogJson("p", Json::array({engineJson("p", "P", "parakeet")})).dump(),
         std::nullopt, "P", ""},
        {"no engines", catalogJson("a", Json::array()).dump(), std::nullopt, seedName, emptyLine},
        {"a missing required key", missingRepo.dump(), std::nullopt, seedName, unreadableLine},
        {"a wrong type", badPackages.dump(), std::nullopt, seedName, unreadableLine},
        {"not JSON", "{\"version\": 1", std::nullopt, seedName, unreadableLine},
        {"a list at the top", "[]", std::nullopt, seedName, unreadableLine},
        {"unreadable: a folder", "", std::nullopt, seedName, ""},
        {"optional fields absent", optionalFields.dump(), std::nullopt, "Bare", ""},
        {"optional fields null", nullFields.dump(), std::nullopt, "Bare", ""},
        {"unknown keys ignored", extraKeys.dump(), std::nullopt, "Bare", ""},
    };
    for (const auto& row : rows) {
        // A new home for each row starts the log empty, so the counts below belong to this row
        // alone.
        test::TempHome home;
        const fs::path support = home.path() / "support";
        home.setEnv("SAYLOOM_APP_SUPPORT_DIR", support.string());
        AppEnvironment::install(home.environment());
        if (row.file.empty())
            fs::create_directories(support / "local-engines.json");
        else
            test::writeFile(support / "local-engines.json", row.file);

        Catalog::Instance catalog(support);
        const LocalEngine engine = catalog.engine(row.id);
        EXPECT_EQ(engine.name, row.expectedName) << row.what;
        // On a fallback the whole engine is compared, since the name alone would not show that the
        // other fields came from the seed.
        if (row.expectedName == seedName) {
            EXPECT_EQ(engine, seedEngine) << row.what;
        }
        // A broken file is reported once per load, not at every lookup.
        catalog.engine(std::nullopt);
        const test::LogLines lines(support);
        // Counting by class name catches an unexpected extra line too; the check below it then
        // pins the text and the level.
        EXPECT_EQ(lines.count("LocalEngineCatalog"), row.expectedLine.empty() ? 0u : 1u) << row.what;
        if (!row.expectedLine.empty()) {
            EXPECT_EQ(lines.count(row.expectedLine, "WARN"), 1u) << row.what;
        }
    }
}

TEST_F(LocalEngineCatalogTest, AnEngineDecodesEveryField) {
    Json full = catalogJson("p", Json::array({engineJson("p", "Parakeet", "parakeet")}));
    // Two packages show that the list keeps its length and order; the bare entry beside it shows
    // that absent optional fields become nullopt, not zero or empty text.
    full["engines"][0]["packages"] = Json::array({"parakeet-mlx==0.3.5", "numpy"});
    full["engines"][0]["approximateDownloadMB"] = 2400;
    full["engines"][0]["summary"] = "Fast.";
    Json bare = catalogJson("x", Json::array({engineJson("x", "Bare")}));
    for (const auto& [json, expected] : std::vector<std::pair<Json, LocalEngine>>{
             {full,
              {"p",
               "Parakeet",
               "mlx-community/p",
               LocalEngine::Runtime::parakeet,
               {"parakeet-mlx==0.3.5", "numpy"},
               "3.10",
               2400,
               "Fast."}},
             {bare,
              {"x",
               "Bare",
               "mlx-community/x",
               LocalEngine::Runtime::whisper,
               {"mlx-whisper==0.4.3"},
               "3.10",
               std::nullopt,
               std::nullopt}},
         }) {
        test::writeFile(file(), json.dump());
        // A new instance is built for each document because one that has already loaded would go
        // on giving the earlier engine.
        EXPECT_EQ(Catalog::Instance(support()).engine(std::nullopt), expected) << json.dump();
    }
}

TEST_F(LocalEngineCatalogTest, EditsCountOnlyAfterAReload) {
    test::writeFile(file(), catalogJson("a", Json::array({engineJson("a", "Old")})).dump());
    Catalog::Instance catalog(support());
    // This first lookup loads the file; the edit and the removal below go unnoticed because the
    // loaded document is kept.
    EXPECT_EQ(catalog.engine(std::nullopt).name, "Old");

    test::writeFile(file(), catalogJson("a", Json::array({engineJson("a", "New")})).dump());
    EXPECT_EQ(catalog.engine("a").name, "Old");
    fs::remove(file());
    EXPECT_EQ(catalog.engine(std::nullopt).name, "Old");

    // Reloading only drops what was loaded. The next lookup reads again, finds no file and answers
    // with the seed, without writing it back.
    catalog.reload();
    EXPECT_FALSE(fs::exists(file())) << "a reload neither reads nor writes the file";
    EXPECT_EQ(catalog.engine(std::nullopt), seedEngine);

    // The seed used as a fallback is kept as well, so a file that appears later needs its own
    // reload.
    test::writeFile(file(), catalogJson("a", Json::array({engineJson("a", "New")})).dump());
    catalog.reload();
    EXPECT_EQ(catalog.engine(std::nullopt).name, "New");
}

TEST_F(LocalEngineCatalogTest, ABrokenFileWarnsOncePerLoad) {
    test::writeFile(file(), catalogJson("a", Json::array()).dump());
    Catalog::Instance catalog(support());
    // Three lookups give one warning, so the fallback is remembered like a good document. After
    // the reload the next three add one more, which makes two.
    for (int i = 0; i < 3; ++i) catalog.engine(std::nullopt);
    EXPECT_EQ(log().count(emptyLine), 1u);
    catalog.reload();
    for (int i = 0; i < 3; ++i) catalog.engine("x");
    EXPECT_EQ(log().count(emptyLine), 2u);
}

TEST_F(LocalEngineCatalogTest, LookupsAndReloadsFromManyThreadsSeeWholeDocuments) {
    test::writeFile(file(), catalogJson("a", Json::array({engineJson("a", "A"), engineJson("b", "B")})).dump());
    Catalog::Instance catalog(support());
    // The file stays the same throughout, so any other name means that a lookup saw a document
    // half replaced or fell back to the seed.
    std::atomic<int> wrong = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // One thread reloads at 0, 10 and so on up to 190, twenty times in all, while the
                // four threads go on looking up. It is captured by value because the loop variable
                // changes while the threads run.
                if (t == 0 && i % 10 == 0) catalog.reload();
                if (catalog.engine("b").name != "B" || catalog.engine(std::nullopt).name != "A") ++wrong;
            }
        });
    // Joining comes before the check and before the catalog and counter go out of scope, since the
    // threads hold references to both.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, 0);
}

TEST(LocalEngine, MinimumPythonVersionReadsTheNumbersBetweenDots) {
    // The text is split at dots, and pieces that are not whole integers are dropped before the
    // first two are taken. "3.x.11" therefore gives 3 and 11, and " 3.9" gives 9 and 0, because
    // the piece with the blank is dropped and 9 moves into first place. Missing numbers become 3
    // for the first and 0 for the second.
    const std::vector<std::pair<std::string, std::pair<int, int>>> rows = {
        {"3.9", {3, 9}},  {"3.10", {3, 10}},   {"3", {3, 0}},        {"3.9.1", {3, 9}},  {"", {3, 0}},
        {"abc", {3, 0}},  {"3.x.11", {3, 11}}, {"..3..12", {3, 12}}, {"+3.-1", {3, -1}}, {"3.+-1", {3, 0}},
        {" 3.9", {9, 0}}, {"3a.9", {9, 0}},    {"4.0", {4, 0}},      {".", {3, 0}},      {"3.9.", {3, 9}},
    };
    for (const auto& [text, expected] : rows) {
        LocalEngine engine;
        engine.minimumPython = text;
        EXPECT_EQ(engine.minimumPythonVersion(), expected) << '"' << text << '"';
    }
}

}  // namespace
}  // namespace sayloom

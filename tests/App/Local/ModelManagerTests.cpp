/*
 * Checks how the model list is loaded from JSON and how it answers questions about providers. The
 * manager reads its sources when it is built: the bundled file first, then the development copy,
 * and the first that decodes wins. If neither does, it holds no list and falls back to a small
 * built-in answer for "Groq". The tests write these files into a temporary home before building a
 * manager, then compare its answers and the single line it logs about the outcome.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "JSON/JSONCoding.hpp"
#include "Local/ModelManager.hpp"
#include "LogLines.hpp"
#include "Support/AppEnvironment.hpp"
#include "TempHome.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<ModelManager::ModelName>;

const std::string bundleLine = "Loaded models from bundle: ";
const std::string fileSystemLine = "Loaded models from file system: ";
const std::string fallbackLine = "Failed to load models.json, using fallback models";

// What the manager answers for exactly "Groq" while no list is loaded. The tests use it as the
// sign that the fallback was taken.
const Names builtInGroq = {{"whisper-large-v3-turbo", "Whisper Large v3 Turbo"},
                           {"whisper-large-v3", "Whisper Large v3"}};

// Has the required fields and leaves out the two optional Booleans, which tests add where they
// need them. The name follows from the id, so "b" becomes "b name" and expected results can be
// read off the ids.
Json generalModel(const std::string& id, const std::string& provider) {
    return {{"id", id},
            {"name", id + " name"},
            {"provider", provider},
            {"capabilities", Json::array({"chat"})},
            {"contextWindow", 8192}};
}

Json transcriptionModel(const std::string& id, const std::string& provider) {
    return {{"id", id}, {"name", id + " name"}, {"provider", provider}, {"type", "stt"}, {"language", "en"}};
}

// Both members are written even when empty, because a file without "transcriptionModels" is
// rejected as a whole.
Json modelList(Json models, Json transcriptionModels) {
    return {{"models", std::move(models)}, {"transcriptionModels", std::move(transcriptionModels)}};
}

class ModelManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder has to be set before the environment is installed and before a manager is
        // built, since the manager logs while it loads and log() reads from this folder.
        home_.setEnv("SAYLOOM_APP_SUPPORT_DIR", support().string());
        AppEnvironment::install(home_.environment());
    }

    fs::path support() const { return home_.path() / "support"; }
    fs::path bundle() const { return home_.path() / "share" / "sayloom" / "models.json"; }
    fs::path development() const { return home_.path() / "checkout" / "data" / "models.json"; }
    ModelManager::Sources sources() const { return {.bundleResource = bundle(), .developmentCopy = development()}; }
    test::LogLines log() const { return test::LogLines(support()); }

    test::TempHome home_;
};

TEST_F(ModelManagerTest, TranscriptionModelsOfAProviderIgnoreLetterCaseAndKeepListOrder) {
    struct Row {
        const char* what;
        std::optional<Json> list;  // nothing: no list loads
        std::string service;
        Names expected;
    };
    // The two groq entries are spelled differently and stand around one of another provider, so
    // the result "b", "a" shows both the loose comparison and that the list order is kept, not
    // sorted. The general model "llm" must not turn up among them.
    const Json mixed = modelList(Json::array({generalModel("llm", "Groq")}),
                                 Json::array({transcriptionModel("b", "groq"), transcriptionModel("x", "OpenAI"),
                                              transcriptionModel("a", "GROQ")}));
    const Json noGroq =
        modelList(Json::array({generalModel("llm", "Groq")}), Json::array({transcriptionModel("x", "OpenAI")}));
    // The loose comparison holds for a loaded list. The built-in models are given for the exact
    // spelling "Groq" and nothing else, so "groq" without a list gets an empty answer. A loaded
    // list without a match also stays empty and does not bring in the built-in models.
    const std::vector<Row> rows = {
        {"the list names groq in lower case", mixed, "Groq", {{"b", "b name"}, {"a", "a name"}}},
        {"asked in lower case", mixed, "groq", {{"b", "b name"}, {"a", "a name"}}},
        {"another provider", mixed, "openai", {{"x", "x name"}}},
        {"a general model's provider is no transcription provider", noGroq, "Groq", {}},
        {"an empty list", modelList(Json::array(), Json::array()), "Groq", {}},
        {"no list, exactly Groq", std::nullopt, "Groq", builtInGroq},
        {"no list, groq in lower case", std::nullopt, "groq", {}},
        {"no list, capitals", std::nullopt, "GROQ", {}},
        {"no list, another provider", std::nullopt, "OpenAI", {}},
    };
    for (const auto& row : rows) {
        // Clears the previous row's file, otherwise the rows without a list would load it. The
        // development copy is never written in this test, so the bundle alone decides.
        fs::remove(bundle());
        if (row.list) test::writeFile(bundle(), row.list->dump(2));
        const ModelManager manager(sources());
        EXPECT_EQ(manager.modelsData.has_value(), row.list.has_value()) << row.what;
        EXPECT_EQ(manager.transcriptionModelsForService(row.service), row.expected) << row.what;
    }
}

TEST_F(ModelManagerTest, TheBundleComesFirstThenTheDevelopmentCopy) {
    // The two lists differ in length, so the number in the log line and the size of the loaded
    // list tell which file was used.
    const Json one = modelList(Json::array({generalModel("m1", "Groq")}), Json::array());
    const Json two = modelList(Json::array({generalModel("m1", "Groq"), generalModel("m2", "OpenAI")}), Json::array());
    struct Row {
        const char* what;
        std::optional<std::string> bundle;
        std::optional<std::string> development;
        std::string expectedLine;
        std::size_t expectedModels;  // of the list that loaded; 0: none loaded
    };
    // A file that is cut short or has the wrong shape is passed over just like a missing one, and
    // the next source is tried. Both the empty text and "{}" fail to decode: an object without its
    // two members is no empty list.
    const std::vector<Row> rows = {
        {"both", one.dump(), two.dump(), bundleLine + "1 models", 1},
        {"only the development copy", std::nullopt, two.dump(), fileSystemLine + "2 models", 2},
        {"a broken bundle", "{\"models\": [", two.dump(), fileSystemLine + "2 models", 2},
        {"a bundle of the wrong shape", "[]", one.dump(), fileSystemLine + "1 models", 1},
        {"neither", std::nullopt, std::nullopt, fallbackLine, 0},
        {"both broken", "", "{}", fallbackLine, 0},
    };
    for (const auto& row : rows) {
        // A new home for each row starts with an empty log, which the check for exactly one line
        // needs. That check also shows that a broken bundle adds no line of its own when the
        // development copy loads.
        test::TempHome home;
        const fs::path support = home.path() / "support";
        home.setEnv("SAYLOOM_APP_SUPPORT_DIR", support.string());
        AppEnvironment::install(home.environment());
        const ModelManager::Sources sources{.bundleResource = home.path() / "bundle.json",
                                            .developmentCopy = home.path() / "development.json"};
        if (row.bundle) test::writeFile(sources.bundleResource, *row.bundle);
        if (row.development) test::writeFile(sources.developmentCopy, *row.development);

        const ModelManager manager(sources);
        EXPECT_EQ(manager.modelsData ? manager.modelsData->models.size() : 0u, row.expectedModels) << row.what;
        const test::LogLines lines(support);
        ASSERT_EQ(lines.lines().size(), 1u) << row.what;
        // Finding no usable list is logged as a warning, a successful load as information.
        EXPECT_EQ(lines.count(row.expectedLine, row.expectedModels ? "INFO" : "WARN"), 1u)
            << row.what << ": " << lines.lines()[0];
    }
}

TEST_F(ModelManagerTest, OneMalformedEntryRejectsTheWholeFile) {
    struct Row {
        const char* what;
        // Makes one change to an otherwise valid list, so a rejection can be traced to that
        // change.
        std::function<void(Json&)> change;
        bool loads;
    };
    const std::vector<Row> rows = {
        {"unchanged", [](Json&) {}, true},
        {"a general model without contextWindow", [](Json& l) { l["models"][1].erase("contextWindow"); }, false},
        {"contextWindow as text", [](Json& l) { l["models"][1]["contextWindow"] = "8k"; }, false},
        {"without the optional Booleans", [](Json& l) { l["models"][0].erase("costEfficient"); }, true},
        {"an optional Boolean as a number", [](Json& l) { l["models"][0]["costEfficient"] = 1; }, false},
        {"a transcription model without language", [](Json& l) { l["transcriptionModels"][0].erase("language"); },
         false},
        {"no transcription models member", [](Json& l) { l.erase("transcriptionModels"); }, false},
        {"a capability that is no text", [](Json& l) { l["models"][0]["capabilities"][0] = 7; }, false},
        {"unknown keys", [](Json& l) { l["models"][0]["pricing"] = Json::object(); }, true},
    };
    for (const auto& row : rows) {
        Json list = modelList(Json::array({generalModel("a", "Groq"), generalModel("b", "Groq")}),
                              Json::array({transcriptionModel("whisper", "Groq")}));
        // The first model starts with both optional fields set, so rows can remove one or give it
        // a wrong type. Leaving it out is accepted, but the number 1 is not taken for a Boolean.
        list["models"][0]["recommendedForAutoCorrect"] = true;
        list["models"][0]["costEfficient"] = false;
        row.change(list);
        test::writeFile(bundle(), list.dump());
        const ModelManager manager(sources());
        EXPECT_EQ(manager.modelsData.has_value(), row.loads) << row.what;
        // After a rejection the built-in models answer, even where the transcription entry itself
        // was valid. Nothing is kept from a file that failed in part.
        const Names expected = row.loads ? Names{{"whisper", "whisper name"}} : builtInGroq;
        EXPECT_EQ(manager.transcriptionModelsForService("Groq"), expected) << row.what;
    }
    // Six of the nine rows do not load, and each leaves one warning in the log that the rows
    // share.
    EXPECT_EQ(log().count(fallbackLine, "WARN"), 6u);
}

TEST_F(ModelManagerTest, DecodeKeepsEveryField) {
    Json list = modelList(Json::array({generalModel("a", "Groq"), generalModel("b", "OpenAI")}),
                          Json::array({transcriptionModel("w", "Groq")}));
    list["models"][0]["recommendedForAutoCorrect"] = true;
    list["models"][0]["costEfficient"] = false;
    // A null is read like a missing field: the second model is expected without a value for either
    // Boolean, one being absent and the other null. The false of the first model must stay
    // distinct from that.
    list["models"][1]["costEfficient"] = nullptr;
    EXPECT_EQ(ModelManager::decode(list.dump()),
              (ModelsData{.models = {{"a", "a name", "Groq", {"chat"}, 8192, true, false},
                                     {"b", "b name", "OpenAI", {"chat"}, 8192, std::nullopt, std::nullopt}},
                          .transcriptionModels = {{"w", "w name", "Groq", "stt", "en"}}}));
}

TEST_F(ModelManagerTest, AFailedLoadKeepsTheListAndAnAssignedListAnswers) {
    ModelManager manager(sources());
    EXPECT_FALSE(manager.modelsData);
    // No file exists here, so there is no list and no service is named, although the built-in
    // models would still answer for "Groq".
    EXPECT_TRUE(manager.availableServices().empty());
    manager.modelsData = ModelsData{.models = {{"a", "A", "Groq", {}, 1, {}, {}},
                                               {"b", "B", "OpenAI", {}, 1, {}, {}},
                                               {"c", "C", "groq", {}, 1, {}, {}}},
                                    .transcriptionModels = {}};
    // The fallback depends on whether a list is present, not on whether it has a match. The
    // assigned list has no transcription models, so the answer is now empty.
    EXPECT_EQ(manager.transcriptionModelsForService("Groq"), Names{});
    EXPECT_EQ(manager.modelsForService("GROQ"), (Names{{"a", "A"}, {"c", "C"}}));
    // The lookup above treats "Groq" and "groq" as the same provider, but here each spelling is
    // reported as its own service.
    EXPECT_EQ(manager.availableServices(), (std::vector<std::string>{"Groq", "OpenAI", "groq"}));
}

}  // namespace
}  // namespace sayloom

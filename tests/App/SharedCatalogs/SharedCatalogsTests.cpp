// The catalogues as the application reaches them: through the run's folder,
// fixed or made on first use. Each process of this program starts from one
// application-support folder of its own, so that what the first use fixes
// never leaks into another program's tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Base/ProgramLocation.hpp"
#include "JSON/JSONCoding.hpp"
#include "Local/LocalEngineCatalog.hpp"
#include "Local/ModelManager.hpp"
#include "LogLines.hpp"
#include "Settings/CloudTranscriptionCatalog.hpp"
#include "Support/AppEnvironment.hpp"
#include "TempHome.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;

// The tests of this program share this one folder and find in it what earlier ones wrote, so a
// test that needs a catalogue file to be missing removes it first.
class RunFolder : public ::testing::Environment {
public:
    void SetUp() override {
        // The home must exist before support() is called, because that reads the path out of
        // home_.
        home_ = std::make_unique<test::TempHome>();
        home_->setEnv("SAYLOOM_APP_SUPPORT_DIR", support().string());
        AppEnvironment::install(home_->environment());
    }
    void TearDown() override {
        // The installed environment is taken out before the folder it points into is dropped.
        AppEnvironment::install(std::shared_ptr<const AppEnvironment>());
        home_.reset();
    }

    static fs::path support() { return home_->path() / "support"; }
    static test::TempHome& home() { return *home_; }

private:
    // Static because the framework owns the one RunFolder object, while the tests reach the folder
    // through the class. It is set only between SetUp and TearDown; support() and home()
    // dereference it unchecked.
    static inline std::unique_ptr<test::TempHome> home_;
};

// The variable exists only to make the call run during static initialisation, before the tests
// start. The framework takes ownership of the object and deletes it.
const auto* const runFolder = ::testing::AddGlobalTestEnvironment(new RunFolder);

// Installs another run's environment for one test, and the first one again
// afterwards.
class OtherRun {
public:
    // install() hands back the environment it replaces, which is all the destructor needs to undo
    // the change. Two of these must therefore end in the reverse order of their making.
    OtherRun() {
        home_.setEnv("SAYLOOM_APP_SUPPORT_DIR", support().string());
        previous_ = AppEnvironment::install(home_.environment());
    }
    // The destructor's body runs before the members go, so the previous environment is back in
    // place before this run's home folder disappears.
    ~OtherRun() { AppEnvironment::install(previous_); }
    fs::path support() const { return home_.path() / "other-support"; }

private:
    test::TempHome home_;
    std::shared_ptr<const AppEnvironment> previous_;
};

TEST(SharedCatalogs, TheCloudCatalogueFileFollowsTheRunsEnvironment) {
    const fs::path expected = RunFolder::support() / "cloud-transcription.json";
    EXPECT_EQ(CloudTranscriptionCatalog::fileURL(), expected);
    // An earlier lookup may have left the file here. Removing it, which is no error when there is
    // none, lets the check inside the block show that the other run's lookup wrote nothing into
    // this folder.
    fs::remove(expected);
    {
        OtherRun other;
        EXPECT_EQ(CloudTranscriptionCatalog::fileURL(), other.support() / "cloud-transcription.json");
        // Looking up a model is what makes the file: the folder had none, and the next check finds
        // the seed there.
        EXPECT_EQ(CloudTranscriptionCatalog::model("groq", "whisper-large-v3-turbo").name, "Whisper Large v3 Turbo");
        EXPECT_EQ(test::readFile(other.support() / "cloud-transcription.json"), CloudTranscriptionCatalog::seed());
        EXPECT_FALSE(fs::exists(expected));
    }
    // The closing brace has put the first environment back, so the same calls now resolve to the
    // shared folder. Its file is still missing, and the lookup below writes it afresh.
    EXPECT_EQ(CloudTranscriptionCatalog::fileURL(), expected);
    EXPECT_EQ(CloudTranscriptionCatalog::model("groq", "whisper-large-v3-turbo").name, "Whisper Large v3 Turbo");
    EXPECT_EQ(test::readFile(expected), CloudTranscriptionCatalog::seed());
}

TEST(SharedCatalogs, TheLocalEngineCatalogueWritesIntoTheRunsFolderAndKeepsOneDocument) {
    const fs::path file = RunFolder::support() / "local-engines.json";
    fs::remove(file);
    // The parsed document outlives the file it came from, so removing the file is not enough for a
    // known start: one kept from before has to be dropped too.
    LocalEngineCatalog::reload();

    LocalEngineCatalog::installSeedIfMissing();
    EXPECT_EQ(test::readFile(file), LocalEngineCatalog::seedJSON());
    EXPECT_EQ(test::LogLines(RunFolder::support()).count("LocalEngineCatalog: wrote local-engines.json", "INFO"), 1u);
    EXPECT_EQ(LocalEngineCatalog::engine(std::nullopt).id, "whisper-large-v3-turbo");

    // One engine with an id the seed does not use as its default, so that each answer below tells
    // which of the two documents it came from.
    const Json edited = {{"version", 1},
                         {"defaultEngine", "p"},
                         {"engines", Json::array({{{"id", "p"},
                                                   {"name", "Parakeet"},
                                                   {"repo", "mlx-community/parakeet"},
                                                   {"runtime", "parakeet"},
                                                   {"packages", Json::array()},
                                                   {"minimumPython", "3.10"}}})}};
    test::writeFile(file, edited.dump());
    // The file has changed but the kept document still answers; only the reload below takes up the
    // edit.
    EXPECT_EQ(LocalEngineCatalog::engine(std::nullopt).id, "whisper-large-v3-turbo");
    LocalEngineCatalog::reload();
    EXPECT_EQ(LocalEngineCatalog::engine(std::nullopt).id, "p");
    // This id is not in the edited document, so the lookup falls back to the default engine, "p",
    // instead of failing.
    EXPECT_EQ(LocalEngineCatalog::engine("whisper-large-v3-turbo").id, "p");

    // The folder is the run's at each call; the kept document is the process's.
    OtherRun other;
    LocalEngineCatalog::installSeedIfMissing();
    EXPECT_EQ(test::readFile(other.support() / "local-engines.json"), LocalEngineCatalog::seedJSON());
    EXPECT_EQ(LocalEngineCatalog::engine(std::nullopt).id, "p");
    // The reload reads the other run's folder, which holds the seed. The shared folder still has
    // the edited file, so a later reload there would bring "p" back.
    LocalEngineCatalog::reload();
    EXPECT_EQ(LocalEngineCatalog::engine(std::nullopt).id, "whisper-large-v3-turbo");
}

TEST(SharedCatalogs, TheModelListShipsBesideTheProgram) {
    const auto program = platform::runningProgramPath();
    ASSERT_TRUE(program);
    const auto sources = ModelManager::applicationSources();
    // Two parent steps drop the program's name and its folder: a program at /x/bin/t expects its
    // list at /x/share/sayloom/models.json.
    EXPECT_EQ(sources.bundleResource, program->parent_path().parent_path() / "share" / "sayloom" / "models.json");
    EXPECT_EQ(sources.developmentCopy.filename(), "models.json");
    EXPECT_EQ(sources.developmentCopy.parent_path().filename(), "data");
    EXPECT_TRUE(sources.developmentCopy.is_absolute());
    // The build copies the checkout's list as it stands.
    EXPECT_EQ(test::readFile(sources.bundleResource), test::readFile(sources.developmentCopy));

    ModelManager& manager = ModelManager::shared();
    EXPECT_EQ(&ModelManager::shared(), &manager);
    ASSERT_TRUE(manager.modelsData);
    EXPECT_EQ(*manager.modelsData, ModelManager::decode(test::readFile(sources.bundleResource)));
    // Start-up checks the stored hosted model against these two: without them
    // every user's choice would be reset.
    EXPECT_EQ(manager.transcriptionModelsForService("Groq"),
              (std::vector<ModelManager::ModelName>{{"whisper-large-v3-turbo", "Whisper Large v3 Turbo"},
                                                    {"whisper-large-v3", "Whisper Large v3"}}));
    // The expected line contains the number of models decoded above. A count of one shows that the
    // repeated calls to shared() loaded the list once.
    EXPECT_EQ(test::LogLines(RunFolder::support())
                  .count("Loaded models from bundle: " + std::to_string(manager.modelsData->models.size()) + " models",
                         "INFO"),
              1u);
}

}  // namespace
}  // namespace sayloom

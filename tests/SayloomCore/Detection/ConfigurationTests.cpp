/*
 * Checks the configuration the detector builds from an environment: the folders it will scan and
 * the ordered lists of places where it looks for the two tools. Most tests call
 * Configuration::live and compare paths as values, so the folders need not exist. The last one
 * runs a live scan over a temporary home, which shows the lists being resolved to real files. The
 * expected lists come from the two helpers, to which a test adds its overrides and search path
 * entries.
 */
#include <gtest/gtest.h>

#include "Detection/LocalModelDetector.hpp"
#include "DetectionFixtures.hpp"

using namespace sayloom;
using namespace sayloom::test;
using Configuration = LocalModelDetector::Configuration;

namespace {

// The list is written out in full, order included, because a scan takes the first candidate that
// is executable. Moving an entry changes which installation wins.
std::vector<std::string> fixedMLXCandidates(const fs::path& home, const fs::path& appSupport) {
    std::vector<std::string> out{(appSupport / "local-runtime-venv/bin/mlx_whisper").string(),
                                 "/opt/homebrew/bin/mlx_whisper", "/usr/local/bin/mlx_whisper",
                                 (home / ".local/bin/mlx_whisper").string()};
    // One user-level installation folder for each listed Python version, oldest first.
    for (const char* version : {"3.9", "3.10", "3.11", "3.12", "3.13", "3.14"})
        out.push_back((home / "Library/Python" / version / "bin/mlx_whisper").string());
    out.push_back("/Library/Frameworks/Python.framework/Versions/Current/bin/mlx_whisper");
    return out;
}

std::vector<std::string> fixedFFmpegCandidates(const fs::path& appSupport) {
    return {(appSupport / "local-runtime-venv/bin/ffmpeg").string(), "/opt/homebrew/bin/ffmpeg",
            "/usr/local/bin/ffmpeg", "/usr/bin/ffmpeg"};
}

}  // namespace

TEST(DetectorConfiguration, DefaultsFollowTheHomeAndDataFolders) {
    TempHome home;
    auto environment = home.environment();
    // Search path entries are appended to the candidates. Without PATH the lists must equal the
    // fixed ones, whatever the machine running the test has set.
    environment.erase("PATH");
    auto configuration = Configuration::live(environment);
    const fs::path appSupport = home.path() / ".local/share/Sayloom";

    EXPECT_EQ(configuration.appSupportModelsDirectory, appSupport / "Models");
    EXPECT_EQ(configuration.sharedOnDeviceWhisperCacheDirectory,
              home.path() / "Documents/huggingface/models/argmaxinc/whisperkit-coreml");
    EXPECT_EQ(configuration.huggingFaceHubCacheDirectory, home.path() / ".cache/huggingface/hub");
    EXPECT_EQ(configuration.mlxWhisperExecutableCandidates, fixedMLXCandidates(home.path(), appSupport));
    EXPECT_EQ(configuration.ffmpegExecutableCandidates, fixedFFmpegCandidates(appSupport));
    // This expectation holds only where the tests run on something other than Apple silicon.
    EXPECT_FALSE(configuration.isAppleSilicon);
    EXPECT_FALSE(fs::exists(appSupport)) << "building a configuration must create nothing";
}

TEST(DetectorConfiguration, ApplicationSupportFolder) {
    TempHome home;
    const fs::path fallback = home.path() / ".local/share/Sayloom";
    // The detector takes an override only if it is absolute as written. " /tmp/x" and "~/x"
    // therefore give the default folder here, whereas appSupportDirectory trims and expands them
    // in its own tests. An absolute override also beats an absolute data home.
    struct Case {
        std::optional<std::string> override;
        std::optional<std::string> xdgDataHome;
        fs::path expected;
    } cases[] = {
        {"/tmp/x", std::nullopt, "/tmp/x"},       {"/tmp/x", "/data", "/tmp/x"},
        {" /tmp/x", std::nullopt, fallback},      {"~/x", std::nullopt, fallback},
        {"relative/x", std::nullopt, fallback},   {"", std::nullopt, fallback},
        {std::nullopt, "/data", "/data/Sayloom"}, {std::nullopt, "data", fallback},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.override.value_or("(absent)") + " / " + c.xdgDataHome.value_or("(absent)"));
        home.setEnv("XDG_DATA_HOME", c.xdgDataHome);
        auto environment = home.environment();
        // An absent override adds no key, which keeps it a separate case from the empty string.
        if (c.override) environment["SAYLOOM_APP_SUPPORT_DIR"] = *c.override;
        auto configuration = Configuration::live(environment);
        EXPECT_EQ(configuration.appSupportModelsDirectory, c.expected / "Models");
        // With no tool override in play, the runtime folder inside application support leads both
        // lists, so it has to move together with the models folder.
        EXPECT_EQ(configuration.mlxWhisperExecutableCandidates.front(),
                  (c.expected / "local-runtime-venv/bin/mlx_whisper").string());
        EXPECT_EQ(configuration.ffmpegExecutableCandidates.front(),
                  (c.expected / "local-runtime-venv/bin/ffmpeg").string());
    }
}

TEST(DetectorConfiguration, HubCacheFolder) {
    TempHome home;
    const fs::path h = home.path();
    // HF_HUB_CACHE names the hub folder itself and comes first; HF_HOME is its parent and gets
    // "hub" appended. An empty value counts as unset, so an empty HF_HUB_CACHE with HF_HOME at
    // "~/hf" gives "hf/hub" below the home.
    struct Case {
        platform::EnvironmentMap environment;
        fs::path expected;
    } cases[] = {
        {{}, h / ".cache/huggingface/hub"},
        {{{"HF_HUB_CACHE", "/cache/hub"}, {"HF_HOME", "/hf"}}, "/cache/hub"},
        {{{"HF_HUB_CACHE", "~/c"}}, h / "c"},
        {{{"HF_HUB_CACHE", ""}, {"HF_HOME", "~/hf"}}, h / "hf/hub"},
        {{{"HF_HOME", "/opt/hf"}}, "/opt/hf/hub"},
        {{{"HF_HUB_CACHE", ""}, {"HF_HOME", ""}}, h / ".cache/huggingface/hub"},
    };
    for (const auto& c : cases) {
        auto configuration = Configuration::live(home.environment(c.environment));
        EXPECT_EQ(configuration.huggingFaceHubCacheDirectory, c.expected);
    }
}

TEST(DetectorConfiguration, ToolCandidatesTakeOverridesFirstAndSearchPathLast) {
    TempHome home;
    const fs::path appSupport = "/srv/app";
    // The PATH value has two empty entries and a trailing slash. Empty entries are dropped instead
    // of meaning the current folder, and "/b/" joins to "/b/ffmpeg" without a double slash.
    auto environment = home.environment({{"SAYLOOM_APP_SUPPORT_DIR", "/srv/app"},
                                         {"MLX_WHISPER_PATH", "~/nowhere/mlx_whisper"},
                                         {"FFMPEG_PATH", "relative/ffmpeg"},
                                         {"PATH", "/a::/b/:"}});
    auto configuration = Configuration::live(environment);

    auto mlx = fixedMLXCandidates(home.path(), appSupport);
    // The override goes in exactly as written, neither expanded nor checked for existence. The
    // tilde is resolved later, when a scan tries the candidates.
    mlx.insert(mlx.begin(), "~/nowhere/mlx_whisper");
    mlx.push_back("/a/mlx_whisper");
    mlx.push_back("/b/mlx_whisper");
    EXPECT_EQ(configuration.mlxWhisperExecutableCandidates, mlx);

    auto ffmpeg = fixedFFmpegCandidates(appSupport);
    ffmpeg.insert(ffmpeg.begin(), "relative/ffmpeg");
    ffmpeg.push_back("/a/ffmpeg");
    ffmpeg.push_back("/b/ffmpeg");
    EXPECT_EQ(configuration.ffmpegExecutableCandidates, ffmpeg);

    // Empty overrides must add no entry at all, or the lists would begin with an empty path.
    environment["MLX_WHISPER_PATH"] = "";
    environment["FFMPEG_PATH"] = "";
    environment.erase("PATH");
    configuration = Configuration::live(environment);
    EXPECT_EQ(configuration.mlxWhisperExecutableCandidates, fixedMLXCandidates(home.path(), appSupport));
    EXPECT_EQ(configuration.ffmpegExecutableCandidates, fixedFFmpegCandidates(appSupport));
}

TEST(DetectorConfiguration, LiveScanFindsModelsAndToolsButSkipsMLXOffAppleSilicon) {
    TempHome home;
    makeCoreMLModel(home.path() / ".local/share/Sayloom/Models/openai_whisper-base");
    makeExecutable(home.path() / "bin/ffmpeg");
    makeExecutable(home.path() / "bin/mlx_whisper");
    // The repository is complete, so its absence from the result can only come from the platform
    // flag.
    makeMLXRepository(home.path() / ".cache/huggingface/hub", "models--mlx-community--whisper-large-v3-turbo");

    // The system's own ffmpeg would come before the search path, so the override names ours.
    auto result = LocalModelDetector::scan(home.environment(
        {{"PATH", "/nonexistent:" + (home.path() / "bin").string()}, {"FFMPEG_PATH", "~/bin/ffmpeg"}}));

    ASSERT_EQ(result.models.size(), 1u);
    EXPECT_EQ(result.models[0].modelName, "openai_whisper-base");
    EXPECT_EQ(result.models[0].source, LocalModelSource::appSupportOnDeviceWhisper);
    // Found in the second PATH folder, after the fixed locations and "/nonexistent" gave nothing.
    // The tools are reported even though no MLX model is listed.
    EXPECT_EQ(result.mlxWhisperPath, (home.path() / "bin/mlx_whisper").string());
    // The result holds the expanded path, not the "~/bin/ffmpeg" of the override.
    EXPECT_EQ(result.ffmpegPath, (home.path() / "bin/ffmpeg").string());
    EXPECT_FALSE(result.hasReadyMLXModel());
    EXPECT_TRUE(result.hasReadyOnDeviceWhisperModel());
}

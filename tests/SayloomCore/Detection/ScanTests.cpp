/*
 * Runs the detector over folder trees built in a temporary home and checks which models it lists,
 * in what order, with what size and with which tools. The fixture installs both tools and points
 * the configuration at three folders, for the application's models, the shared cache and the hub
 * cache; each test then adds the models it needs and scans. Results come in that order of folders,
 * ranked within each. MLX models appear only with the Apple-silicon flag and both tools, so the
 * flag defaults to true here.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "Detection/LocalModelDetector.hpp"
#include "DetectionFixtures.hpp"

using namespace sayloom;
using namespace sayloom::test;

namespace {

// Relative path at which a downloader nests Core ML models; the detector looks there as well as
// directly in the configured folder.
constexpr const char* coreMLLayout = "models/argmaxinc/whisperkit-coreml";

/// A home folder with the three scanned folders and both tools installed;
/// `configuration()` scans them with the Apple-silicon flag of choice.
class DetectorFixture : public ::testing::Test {
protected:
    fs::path appModels() const { return home_.path() / "app/Models"; }
    fs::path shared() const { return home_.path() / "shared"; }
    fs::path hub() const { return home_.path() / "hub"; }
    fs::path mlxTool() const { return home_.path() / "tools/mlx_whisper"; }
    fs::path ffmpegTool() const { return home_.path() / "tools/ffmpeg"; }

    void SetUp() override {
        makeExecutable(mlxTool());
        makeExecutable(ffmpegTool());
    }

    // The values are matched to the configuration's members by position, so their order must
    // follow its declaration. Each tool has a single candidate inside the temporary home, which
    // keeps tools installed on the machine out of the results. The home itself is passed last.
    LocalModelDetector::Configuration configuration(bool appleSilicon = true) const {
        return {appModels(),  shared(),    hub(), {mlxTool().string()}, {ffmpegTool().string()},
                appleSilicon, home_.path()};
    }

    LocalModelDetectionResult scan(bool appleSilicon = true) const {
        return LocalModelDetector(configuration(appleSilicon)).scan();
    }

    // Keeps the order of the models, so that a comparison of names also checks ranking.
    static std::vector<std::string> names(const std::vector<DetectedLocalModel>& models) {
        std::vector<std::string> out;
        for (const auto& model : models) out.push_back(model.modelName);
        return out;
    }

    TempHome home_;
};

// MARK: - Core ML folders

TEST_F(DetectorFixture, ModelFolderNeedsEachComponentAsAFolder) {
    // Each of the three components must be present as a folder with either suffix, and the
    // suffixes may be mixed. A plain file of the right name does not count, but does no harm
    // either when the package folder stands beside it.
    struct Case {
        const char* name;
        std::vector<std::string> folders;
        std::vector<std::string> files;
        bool isModel;
    } cases[] = {
        {"mixed-suffixes", {"MelSpectrogram.mlmodelc", "AudioEncoder.mlpackage", "TextDecoder.mlmodelc"}, {}, true},
        {"all-packages", {"MelSpectrogram.mlpackage", "AudioEncoder.mlpackage", "TextDecoder.mlpackage"}, {}, true},
        {"no-decoder", {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc"}, {}, false},
        {"encoder-is-a-file", {"MelSpectrogram.mlmodelc", "TextDecoder.mlmodelc"}, {"AudioEncoder.mlmodelc"}, false},
        {"encoder-file-and-package",
         {"MelSpectrogram.mlmodelc", "AudioEncoder.mlpackage", "TextDecoder.mlmodelc"},
         {"AudioEncoder.mlmodelc"},
         true},
        {"lower-case", {"melspectrogram.mlmodelc", "audioencoder.mlmodelc", "textdecoder.mlmodelc"}, {}, false},
        {"empty", {}, {}, false},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        fs::path folder = appModels() / c.name;
        makeFolder(folder);
        for (const auto& f : c.folders) makeFolder(folder / f);
        for (const auto& f : c.files) writeFile(folder / f, "x");
        // The expected list grows from the table, so a new row needs no second edit.
        if (c.isModel) expected.push_back(c.name);
    }
    // Components reached through links to folders count as well.
    fs::path linked = appModels() / "linked";
    // The real model lies outside the scanned folders, so it can be found only through the links.
    makeCoreMLModel(home_.path() / "elsewhere/real");
    for (const char* component : {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc", "TextDecoder.mlmodelc"})
        makeLink(home_.path() / "elsewhere/real" / component, linked / component);
    expected.push_back("linked");
    // A hidden folder is never a model, a plain file never a folder.
    makeCoreMLModel(appModels() / ".hidden-model");
    writeFile(appModels() / "notes.txt", "x");

    // Ranking has its own test, so both lists are sorted here and only membership is compared.
    auto found = names(scan().models);
    std::sort(found.begin(), found.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected);
}

TEST_F(DetectorFixture, CoreMLTierIsRankedByVariantThenName) {
    // Only the exact, case-sensitive prefix "openai_whisper-" is removed to get the variant:
    // "openai_whisper-small.en" gives "small.en", while "OpenAI_Whisper-Large-V3-TURBO" stays
    // whole.
    struct Case {
        const char* folder;
        const char* variant;
    } cases[] = {
        {"openai_whisper-large-v3_turbo", "large-v3_turbo"},
        {"distil-whisper_distil-large-v3", "distil-whisper_distil-large-v3"},
        {"openai_whisper-small.en", "small.en"},
        {"openai_whisper-small", "small"},
        {"openai_whisper-base", "base"},
        {"openai_whisper-tiny.en", "tiny.en"},
        {"openai_whisper-large-v2", "large-v2"},
        {"openai_whisper-medium", "medium"},
        {"Zeta-Custom", "Zeta-Custom"},
        {"OpenAI_Whisper-Large-V3-TURBO", "OpenAI_Whisper-Large-V3-TURBO"},
    };
    // Created in reverse so that listing order cannot give the expected order by chance.
    for (auto it = std::rbegin(cases); it != std::rend(cases); ++it) makeCoreMLModel(appModels() / it->folder);

    auto models = scan().models;
    // Groups run turbo, large-v3, small, base, tiny, then the rest, where large-v2 and medium also
    // belong. Ranking ignores case, but names within a group compare by character code: "O" sorts
    // before "o", and "small" before the longer "small.en".
    std::vector<std::string> expectedOrder{"OpenAI_Whisper-Large-V3-TURBO",  // rank 0 whatever the case
                                           "openai_whisper-large-v3_turbo",
                                           "distil-whisper_distil-large-v3",
                                           "openai_whisper-small",
                                           "openai_whisper-small.en",
                                           "openai_whisper-base",
                                           "openai_whisper-tiny.en",
                                           "Zeta-Custom",  // rank 5, upper case sorts first
                                           "openai_whisper-large-v2",
                                           "openai_whisper-medium"};
    EXPECT_EQ(names(models), expectedOrder);
    for (const auto& c : cases) {
        // Looked up by name because the table is not in ranked order.
        auto model = std::find_if(models.begin(), models.end(), [&](auto& m) { return m.modelName == c.folder; });
        ASSERT_NE(model, models.end()) << c.folder;
        EXPECT_EQ(model->variant, c.variant);
        EXPECT_EQ(model->engineKind, LocalEngineKind::onDeviceWhisper);
        EXPECT_EQ(model->source, LocalModelSource::appSupportOnDeviceWhisper);
        EXPECT_EQ(model->path, appModels() / c.folder);
        // Core ML models carry no tool paths, although the fixture has installed both tools.
        EXPECT_FALSE(model->executablePath);
        EXPECT_FALSE(model->ffmpegPath);
    }
}

TEST_F(DetectorFixture, DownloadLayoutInsideAFolderIsScannedToo) {
    makeCoreMLModel(appModels() / "openai_whisper-base");
    makeCoreMLModel(appModels() / coreMLLayout / "openai_whisper-base");
    makeCoreMLModel(appModels() / coreMLLayout / "openai_whisper-tiny");

    auto models = scan().models;
    ASSERT_EQ(models.size(), 3u);
    // Equal names keep the order of the roots: the folder itself first.
    EXPECT_EQ(models[0].path, appModels() / "openai_whisper-base");
    // The same name in another folder is a model of its own; duplicates are judged by location,
    // not by name.
    EXPECT_EQ(models[1].path, appModels() / coreMLLayout / "openai_whisper-base");
    EXPECT_EQ(models[2].path, appModels() / coreMLLayout / "openai_whisper-tiny");
}

TEST_F(DetectorFixture, SizeCountsEachFileOnceAndFollowsLinksToFilesOnly) {
    fs::path model = appModels() / "openai_whisper-base";
    makeCoreMLModel(model, 10);                                         // 3 x 10
    writeFile(model / "config.json", std::string(5, 'c'));              // 5
    // A relative link target is resolved from the folder holding the link, so this one points to
    // the file beside it.
    makeLink("config.json", model / "config-alias.json");               // same file: 0
    makeLink(model / "config.json", model / "nested/deep/again.json");  // same file again: 0
    writeFile(model / ".hidden", std::string(3, 'h'));                  // 3
    writeFile(home_.path() / "outside/blob", std::string(7, 'o'));
    makeLink(home_.path() / "outside/blob", model / "external.bin");  // target outside: 7
    makeLink("missing-target", model / "dangling.bin");               // nothing
    // The size is large on purpose: entering the linked folder would add 1000 bytes and could not
    // be missed.
    writeFile(home_.path() / "outside/folder/big", std::string(1000, 'b'));
    makeLink(home_.path() / "outside/folder", model / "linked-folder");  // never entered

    makeCoreMLModel(appModels() / "openai_whisper-tiny");  // components but no files

    auto models = scan().models;
    ASSERT_EQ(models.size(), 2u);
    EXPECT_EQ(models[0].modelName, "openai_whisper-base");
    // 45 bytes in all. Counting the configuration again through either of its links would add 5
    // each time.
    EXPECT_EQ(models[0].sizeBytes, 30 + 5 + 3 + 7);
    EXPECT_EQ(models[1].modelName, "openai_whisper-tiny");
    // A model whose components hold no files is still listed, with size 0; size plays no part in
    // readiness.
    EXPECT_EQ(models[1].sizeBytes, 0);
}

// MARK: - Tiers and tools

TEST_F(DetectorFixture, EarlierTierWinsOverABetterVariantLater) {
    // The variants run against the order of the folders: the worst one sits in the application's
    // folder and a turbo model in each later one. Ranking across folders would put tiny last.
    makeCoreMLModel(appModels() / "openai_whisper-tiny");
    makeCoreMLModel(shared() / "openai_whisper-large-v3_turbo");
    makeMLXRepository(hub(), "models--mlx-community--whisper-large-v3-turbo");

    auto result = scan();
    ASSERT_EQ(result.models.size(), 3u);
    EXPECT_EQ(result.preferredModel()->modelName, "openai_whisper-tiny");
    EXPECT_EQ(result.models[1].modelName, "openai_whisper-large-v3_turbo");
    EXPECT_EQ(result.models[1].source, LocalModelSource::sharedHuggingFaceOnDeviceWhisper);
    EXPECT_EQ(result.models[2].modelName, "mlx-community/whisper-large-v3-turbo");
    EXPECT_EQ(result.onDeviceWhisperModels().size(), 2u);
    EXPECT_EQ(result.mlxModels().size(), 1u);
    EXPECT_TRUE(result.isAnyModelReady());
}

TEST_F(DetectorFixture, OneFolderSeenThroughBothFieldsIsListedOnceWithTheApplicationSource) {
    makeCoreMLModel(appModels() / "openai_whisper-small");
    // The subfolder must exist, or the system could not resolve "sub/.." back to the models
    // folder.
    makeFolder(appModels() / "sub");
    auto config = configuration();
    // A second spelling of the application's folder. Comparing paths as text would list the model
    // twice; the application's folder is read first, so its source is the one kept.
    config.sharedOnDeviceWhisperCacheDirectory = appModels() / "sub/..";

    auto result = LocalModelDetector(config).scan();
    ASSERT_EQ(result.models.size(), 1u);
    EXPECT_EQ(result.models[0].source, LocalModelSource::appSupportOnDeviceWhisper);
}

TEST_F(DetectorFixture, FirstExecutableCandidateWins) {
    // Exists but lacks the execute permission, so it must be passed over like a missing file.
    writeFile(home_.path() / "plain/mlx_whisper", "not executable");
    makeExecutable(home_.path() / "bin/mlx_whisper");
    makeExecutable(home_.path() / "bin/second");
    auto config = configuration();
    // The first two candidates fail, one missing and one not executable. The third wins after its
    // tilde is expanded, and the fourth, although usable, is never chosen.
    config.mlxWhisperExecutableCandidates = {(home_.path() / "missing/mlx_whisper").string(),
                                             (home_.path() / "plain/mlx_whisper").string(), "~/bin/mlx_whisper",
                                             (home_.path() / "bin/second").string()};
    // Neither an empty candidate nor a missing one may yield a path; the tool is then absent from
    // the result instead of being an empty string.
    config.ffmpegExecutableCandidates = {"", "~/missing/ffmpeg"};

    auto result = LocalModelDetector(config).scan();
    EXPECT_EQ(result.mlxWhisperPath, (home_.path() / "bin/mlx_whisper").string());
    EXPECT_EQ(result.ffmpegPath, std::nullopt);
}

TEST_F(DetectorFixture, MLXModelsNeedAppleSiliconAndBothTools) {
    makeCoreMLModel(appModels() / "openai_whisper-base");
    makeMLXRepository(hub(), "models--mlx-community--whisper-small");

    // The flag hides MLX models only. Both tools are still looked up and reported, so a caller can
    // tell a missing tool from an unsuitable machine.
    auto result = scan(/*appleSilicon=*/false);
    EXPECT_EQ(names(result.models), std::vector<std::string>{"openai_whisper-base"});
    EXPECT_EQ(result.mlxWhisperPath, mlxTool().string());
    EXPECT_EQ(result.ffmpegPath, ffmpegTool().string());
    EXPECT_FALSE(result.hasReadyMLXModel());

    auto config = configuration(true);
    // Takes away one tool while the flag stays on, which shows that finding mlx_whisper alone is
    // not enough.
    config.ffmpegExecutableCandidates = {(home_.path() / "no/ffmpeg").string()};
    result = LocalModelDetector(config).scan();
    EXPECT_EQ(result.mlxWhisperPath, mlxTool().string());
    EXPECT_FALSE(result.ffmpegPath);
    EXPECT_TRUE(result.mlxModels().empty());

    // The counter-check: the same files with the flag and both tools give the model, so its
    // absence above came from the missing condition and not from a faulty repository. The model
    // also carries the two tool paths found by the scan.
    result = scan(true);
    ASSERT_EQ(result.mlxModels().size(), 1u);
    EXPECT_EQ(result.mlxModels()[0].executablePath, mlxTool().string());
    EXPECT_EQ(result.mlxModels()[0].ffmpegPath, ffmpegTool().string());
}

TEST_F(DetectorFixture, NothingThereFindsNothing) {
    // The tools are still installed here, so readiness has to follow from the models and not from
    // the tools.
    auto result = scan();
    EXPECT_TRUE(result.models.empty());
    EXPECT_FALSE(result.preferredModel());
    EXPECT_FALSE(result.isAnyModelReady());
    EXPECT_FALSE(result.hasReadyOnDeviceWhisperModel());
    EXPECT_FALSE(fs::exists(appModels())) << "a scan creates nothing";
}

// MARK: - MLX hub cache

TEST_F(DetectorFixture, HubCacheRepositoryWithLinkedSnapshot) {
    fs::path snapshot = makeMLXRepository(hub(), "models--mlx-community--whisper-large-v3-turbo", "abc123", 1000);
    // An older revision linking the same blobs, and a second link to one blob.
    makeLink("../../blobs/weights-blob", hub() / "models--mlx-community--whisper-large-v3-turbo/snapshots/old/w.npz");
    // Two links now lead from the snapshot to one configuration file, which may be counted only
    // once.
    makeLink("../../blobs/config-blob", snapshot / "config-alias.json");

    auto models = scan().mlxModels();
    ASSERT_EQ(models.size(), 1u);
    const auto& model = models[0];
    EXPECT_EQ(model.variant, "whisper-large-v3-turbo");
    EXPECT_EQ(model.modelName, "mlx-community/whisper-large-v3-turbo");
    EXPECT_EQ(model.engineKind, LocalEngineKind::mlxWhisper);
    EXPECT_EQ(model.source, LocalModelSource::huggingFaceMLX);
    // The path stays that of the snapshot the main reference names; the links inside it are not
    // resolved into the blobs folder.
    EXPECT_EQ(model.path, snapshot);
    auto configSize = static_cast<std::int64_t>(fs::file_size(snapshot / "config.json"));
    // The configuration is 15 bytes, giving 1015. Its second link adds nothing, nor does the older
    // revision, which links the same weights.
    EXPECT_EQ(model.sizeBytes, 1000 + configSize);
    EXPECT_EQ(model.id(), "mlxWhisper:hf-mlx:" + snapshot.string());
}

TEST_F(DetectorFixture, HubCacheReadinessAndOrder) {
    const std::string p = "models--mlx-community--";
    // Complete repositories, in an order that listing cannot produce by chance.
    makeMLXRepository(hub(), p + "whisper-tiny");
    makeMLXRepository(hub(), p + "whisper-small-mlx");
    makeMLXRepository(hub(), p + "whisper-large-v3-turbo");
    makeMLXRepository(hub(), p + "whisper-medium");

    // Reference to a missing revision: the ready revision is used instead.
    fs::path fallback = hub() / (p + "whisper-base");
    // By name this folder comes before "ready", so taking the first revision without checking its
    // contents could pick it. A revision is used only if it is complete.
    makeFolder(fallback / "snapshots/empty-revision");
    writeFile(fallback / "snapshots/ready/config.json", "{}");
    writeFile(fallback / "snapshots/ready/model.npz", "w");
    writeFile(fallback / "refs/main", "  missing-revision \n");

    // No snapshots: the repository folder holds the model itself, extension in upper case.
    fs::path flat = hub() / (p + "whisper-large-v3");
    writeFile(flat / "config.json", "{}");
    // Together with the two-byte configuration this makes the 3 bytes expected below. The capitals
    // show that the extension is compared without regard to case.
    writeFile(flat / "WEIGHTS.SAFETENSORS", "w");

    // Not ready, each for one reason.
    makeMLXRepository(hub(), p + "whisper-empty-weights", "rev1", 0);
    // The weights link has no target, so the name alone must not count as weights.
    fs::path dangling = hub() / (p + "whisper-dangling");
    writeFile(dangling / "config.json", "{}");
    makeLink("gone.safetensors", dangling / "weights.safetensors");
    fs::path configFolder = hub() / (p + "whisper-config-folder");
    // A folder named like the configuration file; only a file, direct or linked, satisfies the
    // check.
    makeFolder(configFolder / "config.json");
    writeFile(configFolder / "weights.bin", "w");
    fs::path noConfig = hub() / (p + "whisper-no-config");
    writeFile(noConfig / "weights.bin", "w");
    fs::path hiddenWeights = hub() / (p + "whisper-hidden-weights");
    writeFile(hiddenWeights / "config.json", "{}");
    // Hidden files count towards a model's size but not as its weights.
    writeFile(hiddenWeights / ".weights.bin", "w");
    // Has a configuration and a non-empty data file, but ".gguf" is not among the accepted weights
    // extensions.
    fs::path otherExtension = hub() / (p + "whisper-gguf");
    writeFile(otherExtension / "config.json", "{}");
    writeFile(otherExtension / "model.gguf", "w");

    // Repositories of other owners or models.
    makeMLXRepository(hub(), p + "distil-whisper-large-v3");
    // The folder name must begin with the exact prefix, case included, and go on with "whisper-".
    // Another owner, other capitals or a leading dot therefore exclude an otherwise complete
    // repository, as "distil-" after the owner does above.
    makeMLXRepository(hub(), "models--openai--whisper-large-v3");
    makeMLXRepository(hub(), "models--MLX-community--whisper-tiny");
    makeMLXRepository(hub(), "." + p + "whisper-hidden");

    auto models = scan().mlxModels();
    // Same grouping as for Core ML: medium belongs to the rest and comes last, though by name it
    // would precede tiny. The suffix in "whisper-small-mlx" does not take it out of the small
    // group.
    EXPECT_EQ(names(models), (std::vector<std::string>{
                                 "mlx-community/whisper-large-v3-turbo",
                                 "mlx-community/whisper-large-v3",
                                 "mlx-community/whisper-small-mlx",
                                 "mlx-community/whisper-base",
                                 "mlx-community/whisper-tiny",
                                 "mlx-community/whisper-medium",
                             }));
    // Checks the two repositories whose model folder is not the one named by their main reference.
    for (const auto& model : models) {
        if (model.variant == "whisper-base") {
            EXPECT_EQ(model.path, fallback / "snapshots/ready");
        }
        if (model.variant == "whisper-large-v3") {
            EXPECT_EQ(model.path, flat);
            EXPECT_EQ(model.sizeBytes, 3);
        }
    }
}

TEST_F(DetectorFixture, ConfigLinkedToADataFileCounts) {
    fs::path repository = hub() / "models--mlx-community--whisper-small";
    // Only the configuration is a link here and the weights are a plain file, so the result
    // depends on following that one link. The reference is written without a final newline, unlike
    // in the shared helper.
    writeFile(repository / "blobs/config", "{}");
    writeFile(repository / "snapshots/r/weights.bin", "w");
    makeLink("../../blobs/config", repository / "snapshots/r/config.json");
    writeFile(repository / "refs/main", "r");

    auto models = scan().mlxModels();
    ASSERT_EQ(models.size(), 1u);
    EXPECT_EQ(models[0].path, repository / "snapshots/r");
}

}  // namespace

/*
 * Checks the smoke runner at two levels. The plain tests call the argument resolvers and the
 * report encoder directly, while the fixture tests launch the driver program as a child process,
 * cut the JSON report from the end of its standard output and compare fields, key order and exit
 * code. Each fixture test has a home of its own with a support and a temporary folder, handed to
 * the child through its environment, so that leftover clips can be looked for afterwards. The
 * errors expected from the child are those of a machine that is not an Apple Silicon Mac, so the
 * fixture tests hold only on such a host.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Base/ChildProcess.hpp"
#include "Base/FileIO.hpp"
#include "Local/SayloomSmokeRunner.hpp"
#include "Local/SyntheticTestAudio.hpp"
#include "PeerEnvironment.hpp"
#include "Support/AppEnvironment.hpp"
#include "TempHome.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;
using Runner = SayloomSmokeRunner;

TEST(SayloomSmokeRunner, LaunchOptions) {
    struct Row {
        std::vector<std::string> arguments;
        std::string variant;
        std::optional<std::string> audio;
        std::optional<std::string> output;
    };
    const std::string turbo = "openai_whisper-large-v3_turbo";
    // The first occurrence of a flag wins, and the word after it is its value even when that word
    // looks like a flag. In the eighth row --smoke-output takes "--smoke-model" as its path, yet
    // the separate search for --smoke-model still finds "base". Values are trimmed at both ends; a
    // blank or absent one gives the default variant or no path. Short names ignore case, whereas a
    // full name such as "openai_whisper-Small" keeps its own.
    std::vector<Row> rows{
        {{"/bin/Sayloom", "--smoke-test-local"}, turbo, std::nullopt, std::nullopt},
        {{"/bin/Sayloom", "--smoke-model"}, turbo, std::nullopt, std::nullopt},
        {{"/bin/Sayloom", "--smoke-model", "  turbo \n"}, turbo, std::nullopt, std::nullopt},
        {{"/bin/Sayloom", "--smoke-model", "Base", "--smoke-model", "large"}, "openai_whisper-base", {}, {}},
        {{"/bin/Sayloom", "--smoke-model", " openai_whisper-Small "}, "openai_whisper-Small", {}, {}},
        {{"/bin/Sayloom", "--smoke-audio", " \t\n"}, turbo, std::nullopt, std::nullopt},
        {{"/bin/Sayloom", "--smoke-audio", " /tmp/a b.wav\n", "--smoke-audio", "/x"}, turbo, "/tmp/a b.wav", {}},
        {{"/bin/Sayloom", "--smoke-output", "--smoke-model", "base"}, "openai_whisper-base", {}, "--smoke-model"},
        {{"/bin/Sayloom", "--smoke-audio", "--smoke-output", "/r.json"}, turbo, "--smoke-output", "/r.json"},
        {{"/bin/Sayloom", "x", "--smoke-output"}, turbo, std::nullopt, std::nullopt},
    };
    for (const Row& row : rows) {
        std::string label;
        // The brackets make blank arguments and stray line feeds visible in a failure message.
        for (const auto& a : row.arguments) label += "[" + a + "]";
        EXPECT_EQ(Runner::resolveOnDeviceWhisperVariant(row.arguments), row.variant) << label;
        EXPECT_EQ(Runner::resolveSmokeAudioPath(row.arguments), row.audio) << label;
        EXPECT_EQ(Runner::resolveSmokeOutputPath(row.arguments), row.output) << label;
    }
}

TEST(SayloomSmokeRunner, ReportLayout) {
    Runner::Report full{.success = true,
                        .version = "1.2",
                        .build = "7",
                        .macOS = "Debian GNU/Linux 12 (bookworm), kernel 6.1",
                        .architecture = "x86_64",
                        .runtimeSource = "system",
                        .mlxWhisperPath = "/opt/bin/mlx_whisper",
                        .ffmpegPath = "/usr/bin/ffmpeg",
                        .transcript = "Hi",
                        .elapsedSeconds = 1.5,
                        .error = std::nullopt};
    // The comparison is byte for byte: keys in alphabetical order, a space on both sides of the
    // colon, slashes escaped, no final line feed. The empty error leaves no key at all rather than
    // a null.
    EXPECT_EQ(Runner::encode(full),
              "{\n"
              "  \"architecture\" : \"x86_64\",\n"
              "  \"build\" : \"7\",\n"
              "  \"elapsedSeconds\" : 1.5,\n"
              "  \"ffmpegPath\" : \"\\/usr\\/bin\\/ffmpeg\",\n"
              "  \"macOS\" : \"Debian GNU\\/Linux 12 (bookworm), kernel 6.1\",\n"
              "  \"mlxWhisperPath\" : \"\\/opt\\/bin\\/mlx_whisper\",\n"
              "  \"runtimeSource\" : \"system\",\n"
              "  \"success\" : true,\n"
              "  \"transcript\" : \"Hi\",\n"
              "  \"version\" : \"1.2\"\n"
              "}");
    // Success is left at its default, which must encode as false. The paths, the runtime source
    // and the transcript are unset and so must vanish from the text, and zero seconds prints as 0,
    // not 0.0.
    Runner::Report failed{.version = "unknown",
                          .build = "unknown",
                          .macOS = "m",
                          .architecture = "a",
                          .elapsedSeconds = 0,
                          .error = "No."};
    EXPECT_EQ(Runner::encode(failed),
              "{\n  \"architecture\" : \"a\",\n  \"build\" : \"unknown\",\n  \"elapsedSeconds\" : 0,\n"
              "  \"error\" : \"No.\",\n  \"macOS\" : \"m\",\n  \"success\" : false,\n  \"version\" : \"unknown\"\n}");
}

// The self-test run as the application runs it, through the driver program.
class SayloomSmokeRunnerBlackBox : public ::testing::Test {
protected:
    // The report is parsed from reportText; it is a discarded value instead of an object when that
    // text is not valid JSON.
    struct Run {
        std::string standardOutput;
        platform::ChildExit exit;
        nlohmann::json report;
        std::string reportText;
    };

    void SetUp() override {
        fs::create_directories(support());
        fs::create_directories(temporary());
    }

    fs::path support() const { return home_.path() / "support"; }
    fs::path temporary() const { return home_.path() / "tmp"; }

    // Puts --smoke-test-local in front, since the driver returns 2 without it, then waits for the
    // child to end, for at most 120 seconds.
    Run run(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "--smoke-test-local");
        auto result = platform::ChildProcess::runToEnd(
            {.program = SAYLOOM_SMOKE_DRIVER_PATH,
             .arguments = arguments,
             .environment = test::withoutTheDesktop(
                 home_.environment(),
                 {{"SAYLOOM_APP_SUPPORT_DIR", support().string()}, {"TMPDIR", temporary().string()}})},
            {.timeLimit = std::chrono::seconds(120)});
        Run out{.standardOutput = result.standardOutput, .exit = result.exit, .report = {}, .reportText = {}};
        // The report is the last block: from the last line that is exactly "{".
        auto start = out.standardOutput.rfind("\n{\n");
        // The match begins at the line feed before the brace, so one is added to skip it: in
        // "log\n{\n" it is found at 3 and the report starts at 4. Without a match the whole output
        // is taken, which covers a report with no log lines before it.
        start = start == std::string::npos ? 0 : start + 1;
        out.reportText = out.standardOutput.substr(start);
        // The false turns parse exceptions off, so a test can fail with the child's output in its
        // message.
        out.report = nlohmann::json::parse(out.reportText, nullptr, false);
        return out;
    }

    // Asks the host for its processor name, so the expected architecture holds on whatever machine
    // runs the tests.
    static std::string machine() {
        auto run = platform::ChildProcess::runToEnd({.program = "/usr/bin/uname", .arguments = {"-m"}},
                                                    {.timeLimit = std::chrono::seconds(30)});
        return run.standardOutput.substr(0, run.standardOutput.find('\n'));
    }

    // Reads the top-level keys in the order they stand in the text. The parsed object cannot show
    // that order, because nlohmann::json sorts its keys by default. Deeper keys would have more
    // than two spaces before the quote and do not match.
    static std::vector<std::string> keys(const std::string& text) {
        std::vector<std::string> found;
        std::size_t at = 0;
        while ((at = text.find("\n  \"", at)) != std::string::npos) {
            // Steps over the line feed, two spaces and the quote. In "{\n  \"build\"" the match is
            // at 1, the name starts at 5 and its closing quote is at 10, which gives five
            // characters.
            at += 4;
            found.push_back(text.substr(at, text.find('"', at) - at));
        }
        return found;
    }

    test::TempHome home_;
};

// The recording named here does not exist, yet the processor error is the one expected: it has to
// win over a missing file.
TEST_F(SayloomSmokeRunnerBlackBox, TheMLXRouteReportsTheUnsupportedProcessor) {
    fs::path output = home_.path() / "report.json";
    Run result = run({"--smoke-model", "base", "--smoke-legacy-mlx", "--smoke-audio", "/nowhere.wav", "--smoke-output",
                      output.string()});

    EXPECT_EQ(result.exit, (platform::ChildExit{.reason = platform::ChildExit::Reason::exited, .code = 1}));
    ASSERT_TRUE(result.report.is_object()) << result.standardOutput;
    EXPECT_EQ(result.report["success"], false);
    EXPECT_EQ(result.report["architecture"], machine());
    EXPECT_EQ(result.report["error"], "Local transcription requires an Apple Silicon Mac. Choose Cloud instead.");
    EXPECT_EQ(result.report["version"], PROJECT_VERSION_FOR_TESTS);
    EXPECT_EQ(keys(result.reportText), (std::vector<std::string>{"architecture", "build", "elapsedSeconds", "error",
                                                                 "macOS", "success", "version"}));
    EXPECT_TRUE(result.report["macOS"].get<std::string>().find(", kernel ") != std::string::npos);
    EXPECT_NE(result.standardOutput.find("Legacy MLX smoke test started"), std::string::npos);
    ASSERT_TRUE(result.standardOutput.ends_with("}\n"));
    EXPECT_EQ(test::readFile(output) + "\n", result.reportText) << "the file holds the report without its line feed";
}

// A blank audio path counts as none, so the route has to make a clip of its own and delete it even
// though the transcription fails.
TEST_F(SayloomSmokeRunnerBlackBox, TheOnDeviceRouteMakesItsClipAndRemovesIt) {
    Run result = run({"--smoke-audio", "  "});
    EXPECT_EQ(result.exit.code, 1);
    ASSERT_TRUE(result.report.is_object()) << result.standardOutput;
    EXPECT_EQ(result.report["success"], false);
    EXPECT_EQ(result.report["runtimeSource"], "whisper:openai_whisper-large-v3_turbo");
    // Had the clip not been made, its own error would stand here.
    EXPECT_EQ(result.report["error"], "On-device Whisper requires an Apple Silicon Mac.");
    EXPECT_EQ(keys(result.reportText), (std::vector<std::string>{"architecture", "build", "elapsedSeconds", "error",
                                                                 "macOS", "runtimeSource", "success", "version"}));
    EXPECT_NE(result.standardOutput.find("Whisper clean smoke test started variant=openai_whisper-large-v3_turbo"),
              std::string::npos);
    // The speech program may leave its sound client's folder; no clip stays.
    std::vector<fs::path> left;
    // The search goes into subfolders because a clip without a given folder is made in a private
    // folder below the temporary one.
    for (const auto& entry : fs::recursive_directory_iterator(temporary())) {
        std::string name = entry.path().filename().string();
        if (name.starts_with("sayloom-smoke-") || name.starts_with(".speaker-")) left.push_back(entry.path());
    }
    // GoogleTest builds the message only on failure, so front() is not called on an empty list.
    EXPECT_TRUE(left.empty()) << left.front();
}

TEST_F(SayloomSmokeRunnerBlackBox, TheOnDeviceRouteReportsAClipItCouldNotMake) {
    // A temporary folder that is a file: the clip has nowhere to go.
    fs::remove(temporary());
    // The removal before this works because SetUp has just made the folder and it is still empty;
    // fs::remove does not delete a folder with entries.
    test::writeFile(temporary(), "");
    Run result = run({"--smoke-model", "base"});
    EXPECT_EQ(result.exit.code, 1);
    EXPECT_EQ(result.report["runtimeSource"], "whisper:openai_whisper-base");
    // The wording of the clip's error is left open; it only must not be the processor error, which
    // would mean the failed clip went unnoticed.
    EXPECT_NE(result.report["error"], "On-device Whisper requires an Apple Silicon Mac.");
}

// The route may delete only a clip it made itself, so the caller's file must outlive the failed
// run.
TEST_F(SayloomSmokeRunnerBlackBox, TheOnDeviceRouteLeavesAGivenRecording) {
    fs::path clip = SyntheticTestAudio::create({.folder = home_.path()});
    Run result = run({"--smoke-audio", clip.string(), "--smoke-model", "large"});
    EXPECT_EQ(result.exit.code, 1);
    EXPECT_EQ(result.report["runtimeSource"], "whisper:openai_whisper-large-v3");
    EXPECT_EQ(result.report["error"], "On-device Whisper requires an Apple Silicon Mac.");
    EXPECT_TRUE(fs::exists(clip));
}

}  // namespace
}  // namespace sayloom

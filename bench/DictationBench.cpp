// How long a dictation takes from the stop press to the text in the focused
// window, beyond the cloud's own time, on the end-to-end tests' private
// desktop. The baseline is a shell pipeline over the same take, loopback and
// text window that spawns four programs for it (ffmpeg for the speed-up,
// curl for the upload, xclip for the clipboard, xdotool for the paste); the
// application does that work in process. Prints the medians, the ratio
// baseline / application, the application's overhead as a share of the take,
// and where the application's time goes after the stop press, read from the
// time stamps of its log.
//
// Options: --runs N (10), --take-seconds S (10), --service-ms M (the
// loopback's delay before it answers, subtracted from every run; 200).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "Base/ChildProcess.hpp"
#include "Base/FileIO.hpp"
#include "Base/UserDefaults.hpp"
#include "BenchSupport.hpp"
#include "DesktopSession.hpp"
#include "TempHome.hpp"

namespace {

using namespace sayloom;
using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::duration<double, std::milli>;

const std::string benchTranscript = "Ten seconds of dictation for the benchmark.";

struct DictationBenchOptions {
    int runs = 10;
    int takeSeconds = 10;
    std::chrono::milliseconds serviceTime{200};
};

// The pipeline a user could write instead: the take sped up, uploaded as the
// application uploads it, the reply's text put on the clipboard and pasted.
// The text is cut out of the JSON by the shell itself, so that exactly four
// programs run.
constexpr const char* baselineScript = R"SH(set -euo pipefail
take=$1 url=$2 token=$3 work=$4
stamp() { printf '%s %s\n' "$EPOCHREALTIME" "$1" >>"$work/stages"; }
stamp start
ffmpeg -nostdin -loglevel error -y -i "$take" -filter:a atempo=1.5 -c:a aac "$work/fast.m4a"
stamp ffmpeg
reply=$(curl -sS -H "Authorization: Bearer $token" -F preset=balanced -F sourceSpeed=1.5 -F language=en \
  -F "file=@$work/fast.m4a;filename=audio.m4a;type=audio/mp4" "${url}v1/transcribe")
text=${reply#*\"text\":\"}
text=${text%%\"*}
stamp curl
printf '%s' "$text" | xclip -selection clipboard -i
stamp xclip
xdotool key --clearmodifiers ctrl+v
stamp xdotool
)SH";

// Exactly `seconds` of speech: the sentence again and again, cut at the end.
std::optional<std::string> benchTakeSamples(int seconds) {
    const auto sentence = test::DesktopSession::speechSamples(
        "Sayloom turns what you say into text in the window you are typing in, and this take is "
        "long enough to measure.");
    if (!sentence || sentence->empty()) return std::nullopt;
    const std::size_t size = static_cast<std::size_t>(seconds) * test::DesktopSession::microphoneRate * 2;
    std::string samples;
    while (samples.size() < size) samples += *sentence;
    samples.resize(size);
    return samples;
}

std::string benchWav(const std::string& samples) {
    auto number = [](std::uint32_t value, int width) {
        std::string out;
        for (int i = 0; i < width; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
        return out;
    };
    const auto rate = static_cast<std::uint32_t>(test::DesktopSession::microphoneRate);
    const auto size = static_cast<std::uint32_t>(samples.size());
    return "RIFF" + number(36 + size, 4) + "WAVE" + "fmt " + number(16, 4) + number(1, 2) + number(1, 2) +
           number(rate, 4) + number(rate * 2, 4) + number(2, 2) + number(16, 2) + "data" + number(size, 4) + samples;
}

// The milliseconds between the stamps the script wrote ("<seconds> <stage>"
// lines; bash's own clock, no program spawned for it), per stage.
std::vector<std::pair<std::string, double>> benchStages(const std::string& lines) {
    std::vector<std::pair<std::string, double>> stages;
    std::istringstream in(lines);
    double previous = -1;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        double seconds = 0;
        std::string stage;
        if (!(fields >> seconds >> stage)) continue;
        if (previous >= 0) stages.emplace_back(stage, (seconds - previous) * 1000);
        previous = seconds;
    }
    return stages;
}

double benchMedian(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const auto n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One run of the pipeline per fresh text window: from its start to the
// window's text, less the loopback's service time.
std::optional<std::vector<double>> measureBaseline(test::DesktopSession& session, const std::filesystem::path& take,
                                                   const std::filesystem::path& work,
                                                   const DictationBenchOptions& options,
                                                   std::map<std::string, std::vector<double>>& stages) {
    const auto script = work / "baseline.sh";
    test::writeFile(script, baselineScript);
    const auto url = session.environment().at("SAYLOOM_CLOUD_API_URL");
    std::vector<double> overheads;
    for (int run = 0; run < options.runs; ++run) {
        auto window = session.openTextWindow();
        if (!window->failure().empty()) {
            std::fprintf(stderr, "text window: %s\n", window->failure().c_str());
            return std::nullopt;
        }
        std::filesystem::remove(work / "stages");
        const auto start = Clock::now();
        auto pipeline = platform::ChildProcess::launch(
            {.program = "/bin/bash",
             .arguments = {script.string(), take.string(), url, session.accessToken(), work.string()},
             .environment = session.environment()});
        if (!window->waitForText(benchTranscript, std::chrono::seconds(60), &test::DesktopSession::pump)) {
            std::fprintf(stderr, "baseline run %d: the text never arrived (%s)\n", run, window->text().c_str());
            return std::nullopt;
        }
        const Milliseconds elapsed = Clock::now() - start;
        const auto exit = pipeline->waitForExit(std::chrono::seconds(30));
        if (!exit || !exit->succeeded()) {
            std::fprintf(stderr, "baseline run %d: the pipeline failed\n", run);
            return std::nullopt;
        }
        overheads.push_back(elapsed.count() - Milliseconds(options.serviceTime).count());
        for (const auto& [stage, ms] : benchStages(test::readFile(work / "stages"))) stages[stage].push_back(ms);
    }
    return overheads;
}

// The application's log ("yyyy-MM-dd HH:mm:ss.SSS [LEVEL] ..." lines, local
// time), or nothing yet.
std::string benchAppLog(test::DesktopSession& session) {
    auto bytes = platform::readRegularFile(session.appSupportFolder() / "Logs" / "app.log");
    if (auto* text = std::get_if<std::string>(&bytes)) return *text;
    return {};
}

std::size_t benchCount(const std::string& text, const std::string& line) {
    std::size_t count = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) ++count;
    return count;
}

// Seconds since midnight of a log line's local time stamp.
std::optional<double> benchLogSeconds(const std::string& line) {
    int hours = 0, minutes = 0, seconds = 0, millis = 0;
    if (line.size() < 23 || std::sscanf(line.c_str() + 11, "%2d:%2d:%2d.%3d", &hours, &minutes, &seconds, &millis) != 4)
        return std::nullopt;
    return hours * 3600.0 + minutes * 60.0 + seconds + millis / 1000.0;
}

// The same clock as the log's stamps: local seconds since midnight, now.
double benchLocalSecondsNow() {
    const auto now = std::chrono::system_clock::now();
    const auto whole = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&whole, &local);
    const double fraction = std::chrono::duration<double>(now - std::chrono::system_clock::from_time_t(whole)).count();
    return local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec + fraction;
}

// The steps of one dictation after the stop press, as the application logs
// them; each is timed from the press to the first line holding its text.
struct BenchMilestone {
    const char* name;
    const char* line;
};
constexpr BenchMilestone benchMilestones[] = {
    {"stop taken", "Recording duration:"},
    {"file written", "Recording completed:"},
    {"recording stopped", "Recording stopped, processing audio file"},
    {"speed-up started", "Processing audio with"},
    {"copy made during the take used", "Using the copy sped up while recording"},
    {"speed-up done", "Audio speed processing completed"},
    {"upload started", "Uploading Cloud STT chunk"},
    {"response handled", "Transcription successful"},
    {"delivery started", "Handling successful transcription"},
    {"paste sent", "Simulating Command+V paste"},
    {"paste done", "Done with paste"},
};

using BenchMilestoneTimes = std::map<std::string, std::vector<double>>;

// Adds this run's milestones (milliseconds after the press) from the log
// written since `logOffset`.
void benchCollectMilestones(const std::string& log, std::size_t logOffset, double pressSeconds,
                            BenchMilestoneTimes& times) {
    std::istringstream in(log.substr(std::min(logOffset, log.size())));
    std::map<std::string, double> seen;
    for (std::string line; std::getline(in, line);) {
        for (const auto& milestone : benchMilestones) {
            if (seen.count(milestone.name) || line.find(milestone.line) == std::string::npos) continue;
            if (auto at = benchLogSeconds(line)) seen[milestone.name] = (*at - pressSeconds) * 1000;
        }
    }
    for (const auto& [name, ms] : seen) times[name].push_back(ms);
}

// The application half: the real program on the same desktop, Alt+V to start,
// the take spoken in real time, Alt+V to stop; measured from just before the
// stop press to the first change of the window's text. Nothing when the
// program is not built.
std::optional<std::vector<double>> measureApplication(test::DesktopSession& session, const std::string& takeSamples,
                                                      const DictationBenchOptions& options,
                                                      BenchMilestoneTimes& milestones) {
    if (!std::filesystem::exists(test::DesktopSession::builtProgram("Sayloom"))) return std::nullopt;
    {
        // Corrections off: the figure is the delivery's, not a second request's.
        platform::UserDefaults defaults("com.tollivar.Sayloom", session.preferencesFile());
        defaults.set("correctSpelling", false);
        defaults.set("correctGrammar", false);
        defaults.set("correctContext", false);
    }
    std::shared_ptr<platform::ChildProcess> application;
    {
        // The application echoes its log on standard output; the child gets
        // the null device for it, so the report stays readable.
        bench::QuietStandardOutput quiet;
        application = session.launch("Sayloom");
    }
    // Every component is set up once the IPC socket exists (it comes after
    // the tray item and the hotkeys), and the microphone is ready once it
    // says so.
    if (!session.waitFor(
            [&] {
                return std::filesystem::exists(session.appSupportFolder() / "ipc.sock") && session.trayItem() &&
                       benchAppLog(session).find("Microphone access granted") != std::string::npos;
            },
            std::chrono::seconds(60))) {
        std::fprintf(stderr, "the application did not get ready:\n%s\n", benchAppLog(session).c_str());
        return std::nullopt;
    }
    auto press = [&] {
        return session.display()
            .runTool("xdotool", {"key", "--clearmodifiers", "alt+v"}, &test::DesktopSession::pump)
            .has_value();
    };
    std::vector<double> overheads;
    for (int run = 0; run < options.runs; ++run) {
        auto window = session.openTextWindow();
        if (!window->failure().empty()) {
            std::fprintf(stderr, "text window: %s\n", window->failure().c_str());
            return std::nullopt;
        }
        const auto requestsBefore = session.transcriptionRequests().size();
        const auto startsBefore = benchCount(benchAppLog(session), "Recording started successfully");
        const auto pastesBefore = benchCount(benchAppLog(session), "Done with paste");
        if (!press()) return std::nullopt;
        // The take begins once the recorder runs, as a speaker would wait for
        // the badge.
        if (!session.waitFor(
                [&] { return benchCount(benchAppLog(session), "Recording started successfully") > startsBefore; },
                std::chrono::seconds(20))) {
            std::fprintf(stderr, "application run %d: the recording never started\n%s\n", run,
                         benchAppLog(session).c_str());
            return std::nullopt;
        }
        session.feedMicrophone(takeSamples, {.realTime = true});
        const auto logOffset = benchAppLog(session).size();
        const double pressSeconds = benchLocalSecondsNow();
        const auto start = Clock::now();
        if (!press()) return std::nullopt;
        // The first change of the text, whatever the dictionary made of it.
        if (!window->waitForTextWhere([](const std::string& text) { return !text.empty(); }, std::chrono::seconds(60),
                                      &test::DesktopSession::pump)) {
            std::fprintf(stderr, "application run %d: the text never arrived\n%s\n", run,
                         benchAppLog(session).substr(logOffset).c_str());
            return std::nullopt;
        }
        const Milliseconds elapsed = Clock::now() - start;
        if (session.transcriptionRequests().size() == requestsBefore) {
            std::fprintf(stderr, "application run %d: no request reached the loopback\n", run);
            return std::nullopt;
        }
        overheads.push_back(elapsed.count() - Milliseconds(options.serviceTime).count());
        // The dictation is over once the paste is logged; the next take
        // starts after the badge has cleared.
        session.waitFor([&] { return benchCount(benchAppLog(session), "Done with paste") > pastesBefore; },
                        std::chrono::seconds(10));
        if (window->text() != benchTranscript)
            std::fprintf(stderr, "application run %d: the window holds \"%s\"\n", run, window->text().c_str());
        benchCollectMilestones(benchAppLog(session), logOffset, pressSeconds, milestones);
        milestones["text in the window"].push_back(elapsed.count());
        session.waitFor(
            [&] {
                const auto item = session.trayItem();
                if (!item) return false;
                const auto picture = session.trayClient(*item).iconPixmap();
                return picture && test::colourName(test::badgeColour(picture->image)) == "none";
            },
            std::chrono::seconds(10));
    }
    application->terminate();
    application->waitForExit(std::chrono::seconds(5));
    return overheads;
}

}  // namespace

int main(int argc, char** argv) {
    DictationBenchOptions options;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--runs") == 0)
            options.runs = std::max(1, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--take-seconds") == 0)
            options.takeSeconds = std::max(1, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--service-ms") == 0)
            options.serviceTime = std::chrono::milliseconds(std::max(0, std::atoi(argv[i + 1])));
    }

    test::DesktopSession session({.transcript = benchTranscript});
    if (!session.running()) {
        std::fprintf(stderr, "no private desktop: %s\n", session.failure().c_str());
        return 2;
    }
    session.setCloudReply({.headers = {{"Content-Type", "application/json"}},
                           .body = test::DesktopSession::transcriptBody(benchTranscript),
                           .delay = options.serviceTime});
    const auto samples = benchTakeSamples(options.takeSeconds);
    if (!samples) {
        std::fprintf(stderr, "espeak-ng made no speech\n");
        return 2;
    }
    bench::Folder work;
    const auto take = work.path / "take.wav";
    test::writeFile(take, benchWav(*samples));

    std::map<std::string, std::vector<double>> stages;
    const auto baseline = measureBaseline(session, take, work.path, options, stages);
    if (!baseline) return 1;
    const double baselineMedian = benchMedian(*baseline);
    std::printf("take %d s, loopback service time %lld ms subtracted, median of %d runs\n", options.takeSeconds,
                static_cast<long long>(options.serviceTime.count()), options.runs);
    std::printf("%-44s %10.1f ms\n", "baseline: ffmpeg | curl | xclip | xdotool", baselineMedian);
    for (const char* stage : {"ffmpeg", "curl", "xclip", "xdotool"})
        if (stages.count(stage))
            std::printf("  %-42s %10.1f ms%s\n", stage, benchMedian(stages[stage]),
                        std::strcmp(stage, "curl") == 0 ? " (with the service time)" : "");

    BenchMilestoneTimes milestones;
    const auto application = measureApplication(session, *samples, options, milestones);
    if (!application) {
        std::printf("%-44s %10s\n", "application: Sayloom", "not built");
        return 0;
    }
    const double applicationMedian = benchMedian(*application);
    std::printf("%-44s %10.1f ms\n", "application: Sayloom", applicationMedian);
    std::printf("%-44s %10.2f (goal >= 2)\n", "baseline / application", baselineMedian / applicationMedian);
    std::printf("%-44s %10.4f (goal <= 0.03)\n", "application overhead / take",
                applicationMedian / (options.takeSeconds * 1000.0));
    // Where the application's time goes, from its log's stamps (millisecond
    // resolution): each step's median time after the stop press, and the
    // step from the one before (the service time is inside the upload).
    std::printf("application, from the log (ms after the stop press; step)\n");
    double previous = 0;
    auto row = [&](const std::string& name) {
        if (!milestones.count(name)) {
            std::printf("  %-42s %10s\n", name.c_str(), "not logged");
            return;
        }
        const double at = benchMedian(milestones[name]);
        std::printf("  %-42s %10.1f ms  (+%.1f)\n", name.c_str(), at, at - previous);
        previous = at;
    };
    for (const auto& milestone : benchMilestones) row(milestone.name);
    row("text in the window");
    return 0;
}

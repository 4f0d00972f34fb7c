// The media layer against the ffmpeg program doing the same work on the same
// 60-second recording: the 1.5-times speed-up into AAC at 128 kbit/s, and the
// decoding to 16 kHz mono 16-bit WAV. Beside them the application's own
// operations on that recording (AudioSpeedProcessor, CloudAudioPreparer), the
// CPU time the AAC writer needs per second of captured audio, and the CPU
// time a whole take through AudioRecorder uses per second of recording
// (capture from a private PulseAudio daemon, writer, meter). Run:
// bench/run-audio-bench, or build/<flavour>/bin/MediaBench (needs espeak-ng,
// ffmpeg and pulseaudio on the PATH).

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <numbers>
#include <stdexcept>
#include <string>

#include "Media/AudioFileServices.hpp"

#if SAYLOOM_BENCH_WITH_APP
#include <atomic>
#include <chrono>
#include <thread>

#include "Audio/AudioRecorder.hpp"
#include "Audio/AudioSpeedProcessor.hpp"
#include "Audio/CloudAudioPreparer.hpp"
#include "Base/DispatchQueue.hpp"
#include "PulseAudioDaemon.hpp"
#endif

using namespace sayloom::platform;
namespace fs = std::filesystem;

namespace {

// The directory is made by whichever caller comes first and shared by the rest of the run, since a
// function-local static is initialised once. Should creation throw, the static stays unset and the
// next call tries again.
const fs::path& workDir() {
    static const fs::path dir = [] {
        std::string pattern = (fs::temp_directory_path() / "sayloom-bench-XXXXXX").string();
        // mkdtemp overwrites the six X's in the string's own buffer, so afterwards the pattern
        // holds the real directory name.
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        return fs::path(pattern);
    }();
    return dir;
}

// Goes through the shell, so callers put paths in single quotes to keep spaces intact. The
// program's output is discarded, which leaves the exception's copy of the command as the only
// trace of a failure.
void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// Speech from espeak-ng, repeated to 60 seconds, as AAC in M4A like a take.
const fs::path& recording() {
    // The benchmarks fetch this path before their timing loops, so synthesis and encoding happen
    // once and are never measured.
    static const fs::path path = [] {
        const auto dir = workDir();
        run("espeak-ng -w '" + (dir / "speech.wav").string() +
            "' 'Dictation turns spoken words into text. The quick brown fox jumps over the lazy dog, "
            "and then the recording goes on for a while so that every part of the pipeline has work to do.'");
        const auto out = dir / "recording.m4a";
        // Placed before -i, -stream_loop -1 repeats the input without end; -t 60 after it limits
        // the output and is what stops the program.
        run("ffmpeg -v error -y -stream_loop -1 -i '" + (dir / "speech.wav").string() +
            "' -t 60 -ar 44100 -ac 1 -c:a aac -b:a 128k '" + out.string() + "'");
        return out;
    }();
    return path;
}

void SpeedUp_MediaLayer(benchmark::State& state) {
    const auto source = recording();
    const auto out = workDir() / "ours.m4a";
    for (auto _ : state) {
        // The deletion is inside the timed loop, but it is tiny beside the export. It gives each
        // iteration a destination with no file from the one before.
        fs::remove(out);
        TimeStretchRequest request;
        request.source = source;
        request.speed = 1.5;
        request.destination = out;
        auto session = AudioFileServices::shared().makeTimeStretchExport(request);
        if (session->exportAndWait() != AudioExportStatus::completed) state.SkipWithError("export failed");
    }
}

// Each iteration pays for starting a shell and ffmpeg as well as for the conversion, as anyone
// calling the program would.
void SpeedUp_FFmpegProgram(benchmark::State& state) {
    const auto source = recording();
    const auto out = workDir() / "theirs.m4a";
    for (auto _ : state)
        run("ffmpeg -v error -y -i '" + source.string() + "' -filter:a atempo=1.5 -c:a aac -b:a 128k '" + out.string() +
            "'");
}

// Both helpers write the integer in the machine's own byte order, which matches WAV's
// little-endian fields only on a little-endian machine.
void put32(std::ofstream& out, std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); }
void put16(std::ofstream& out, std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); }

void Wav16k_MediaLayer(benchmark::State& state) {
    const auto source = recording();
    const auto out = workDir() / "ours.wav";
    for (auto _ : state) {
        auto reader =
            AudioFileServices::shared().makeReader(source, AudioFormat{SampleFormat::signed16, 16000, 1, true});
        reader->startReading();
        std::string bytes;
        // An empty result ends the reading. The samples are gathered in memory first because the
        // header, written before them, needs their total size: about 60 * 16000 * 2 = 1,920,000
        // bytes.
        while (auto b = reader->copyNextSampleBuffer())
            bytes.append(reinterpret_cast<const char*>(b->block(0).data()), b->block(0).size());
        std::ofstream file(out, std::ios::binary | std::ios::trunc);
        file.write("RIFF", 4);
        // The RIFF size leaves out its own first 8 bytes: a 44-byte header less 8 gives 36, so
        // 1,920,000 bytes of samples are entered as 1,920,036.
        put32(file, static_cast<std::uint32_t>(bytes.size() + 36));
        file.write("WAVEfmt ", 8);
        // The format chunk is 16 bytes long: PCM (1), one channel, the sample rate, 16000 * 2 =
        // 32000 bytes per second, 2 bytes per frame, 16 bits per sample. These must agree with the
        // format asked of the reader above.
        put32(file, 16);
        put16(file, 1);
        put16(file, 1);
        put32(file, 16000);
        put32(file, 32000);
        put16(file, 2);
        put16(file, 16);
        file.write("data", 4);
        put32(file, static_cast<std::uint32_t>(bytes.size()));
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
}

void Wav16k_FFmpegProgram(benchmark::State& state) {
    const auto source = recording();
    const auto out = workDir() / "theirs.wav";
    // No codec is named, because ffmpeg writes 16-bit PCM to a .wav file by default.
    for (auto _ : state) run("ffmpeg -v error -y -i '" + source.string() + "' -ar 16000 -ac 1 '" + out.string() + "'");
}

// The writer's share of a take: 60 seconds of 16-bit 44.1 kHz mono in
// 1024-frame buffers, as capture delivers them. Reports CPU seconds used per
// second of audio.
void WriterCpuPerSecondOfAudio(benchmark::State& state) {
    const AudioFormat format{SampleFormat::signed16, 44100, 1, true};
    std::vector<SampleBuffer> buffers;
    // The 2,646,000 frames do not divide by 1024, and the last buffer is still filled whole: 2584
    // buffers hold 2,646,016 frames, 16 more than 60 seconds.
    for (std::size_t at = 0; at < 44100 * 60; at += 1024) {
        SampleBuffer::Block block(1024 * 2);
        for (std::size_t i = 0; i < 1024; ++i) {
            // The phase comes from the absolute frame at + i, so the sine runs on without a jump
            // between buffers. A peak of 8000 stays well inside the 16-bit range.
            const auto v =
                static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 440 * double(at + i) / 44100));
            std::memcpy(block.data() + i * 2, &v, 2);
        }
        // The timestamp is in seconds, so the second buffer starts at 1024 / 44100, about 0.0232.
        // The first starts at 0, where the session below is opened.
        buffers.push_back(SampleBuffer::interleaved(format, double(at) / 44100, std::move(block)));
    }
    const auto out = workDir() / "take.m4a";
    double cpu = 0;
    for (auto _ : state) {
        fs::remove(out);
        // RUSAGE_SELF adds up all threads of the process, so encoding done away from this thread
        // is counted too.
        rusage before{}, after{};
        ::getrusage(RUSAGE_SELF, &before);
        auto writer = AudioFileServices::shared().makeWriter(out);
        writer->addInput(AacEncoderSettings{});
        writer->startWriting();
        writer->startSession(0);
        for (const auto& b : buffers) writer->append(b);
        // Completion is reported through a callback. Waiting for it puts the closing work before
        // the second reading, and keeps the promise alive while the callback refers to it.
        std::promise<void> done;
        writer->finishWriting([&] { done.set_value(); });
        done.get_future().wait();
        ::getrusage(RUSAGE_SELF, &after);
        auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
        cpu += seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_stime);
    }
    // Two iterations using 0.6 CPU seconds in total give 0.6 * 1000 / 60 / 2 = 5 ms per second of
    // audio.
    state.counters["cpu_ms_per_audio_s"] = cpu * 1000 / 60 / double(state.iterations());
}

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

#if SAYLOOM_BENCH_WITH_APP

void SpeedUp_AudioSpeedProcessor(benchmark::State& state) {
    const auto source = recording();
    for (auto _ : state) {
        // A promise can be fulfilled only once, so each iteration needs its own.
        std::promise<sayloom::AudioSpeedProcessor::Result> done;
        sayloom::AudioSpeedProcessor::processAudioWithSpeed(
            source, 1.5f, [&](sayloom::AudioSpeedProcessor::Result r) { done.set_value(std::move(r)); });
        auto result = done.get_future().get();
        if (!result.url) {
            state.SkipWithError("speed-up failed");
            break;
        }
        // The processor picks the output path itself, so its file is removed here rather than left
        // to the clean-up of the working directory.
        fs::remove(*result.url);
    }
}

void Wav16k_CloudAudioPreparer(benchmark::State& state) {
    const auto source = recording();
    for (auto _ : state) {
        // One chunk of up to 110 seconds: the same single WAV file as ffmpeg's.
        for (const auto& chunk : sayloom::CloudAudioPreparer::prepare(source, 110)) fs::remove(chunk);
    }
}

// A whole take through the recorder: capture from the default source of a
// private PulseAudio daemon (a 44.1 kHz float sine, paced in real time),
// metering, the progressive tap's hand-off and the AAC writer, for 10
// seconds. The daemon is another process; what is counted is this process.
void RecorderCpuPerSecondOfRecording(benchmark::State& state) {
    // Declared first and therefore destroyed last, so the sound server outlasts the local recorder
    // handle and the queue.
    sayloom::test::PulseAudioDaemon daemon({sayloom::test::PulseAudioDaemon::sineSource("sine", 44100, 440)}, "sine");
    if (!daemon.running()) {
        state.SkipWithError(("no PulseAudio daemon: " + daemon.failure()).c_str());
        return;
    }
    ::setenv("SAYLOOM_APP_SUPPORT_DIR", (workDir() / "support").c_str(), 1);
    // This thread blocks on futures below and could not serve the recorder's main queue, so the
    // recorder is given a separate one. It gets a bare pointer, hence the declaration ahead of the
    // recorder.
    DispatchQueue main("bench.main");
    sayloom::AudioRecorder::Dependencies deps;
    deps.captureSystem = AudioCaptureSystem::make();
    deps.mainQueue = &main;
    auto recorder = sayloom::AudioRecorder::create(deps);
    // Sets both the length of the take, 10 * 44100 = 441,000 frames, and the divisor of the final
    // figure, so the two stay in step.
    constexpr double seconds = 10;
    double cpu = 0;
    for (auto _ : state) {
        // Atomic because the tap adds to it while this thread polls it.
        std::atomic<std::size_t> frames{0};
        recorder->setProgressiveTap([&](const SampleBufferRef& b) { frames += b->frameCount(); });
        const double before = cpuSeconds();
        std::promise<bool> started;
        recorder->startRecording([&](bool ok) { started.set_value(ok); });
        if (!started.get_future().get()) {
            state.SkipWithError("the take did not start");
            break;
        }
        while (frames < std::size_t(seconds * 44100)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::promise<std::optional<fs::path>> stopped;
        recorder->stopRecording([&](std::optional<fs::path> url) { stopped.set_value(url); });
        auto url = stopped.get_future().get();
        // Read after the stop callback has delivered its result, so starting and stopping the take
        // are part of the cost.
        cpu += cpuSeconds() - before;
        // The tap refers to this iteration's frame counter, so it is detached before the counter
        // goes out of scope.
        recorder->setProgressiveTap(nullptr);
        if (!url) {
            state.SkipWithError("the take left no file");
            break;
        }
        fs::remove(*url);
    }
    std::promise<void> released;
    recorder->releaseMicrophone([&] { released.set_value(); });
    released.get_future().wait();
    state.counters["cpu_ms_per_recorded_s"] = cpu * 1000 / seconds / double(state.iterations());
}

#endif

}  // namespace

#if SAYLOOM_BENCH_WITH_APP
// Wall-clock time is what counts, as this thread mostly waits for work done elsewhere. Each
// repetition runs three iterations, and only the statistics over the five repetitions are printed.
BENCHMARK(SpeedUp_AudioSpeedProcessor)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(Wav16k_CloudAudioPreparer)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
// One iteration already takes over 10 seconds of real time. The time column mostly shows that
// wait; the CPU counter is the result.
BENCHMARK(RecorderCpuPerSecondOfRecording)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
#endif

BENCHMARK(SpeedUp_MediaLayer)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
// The conversion runs in a child process, whose CPU time would not appear in this thread's, so
// real time is needed for a comparison with the media layer.
BENCHMARK(SpeedUp_FFmpegProgram)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(Wav16k_MediaLayer)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(Wav16k_FFmpegProgram)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
// The function is called anew for each repetition, so the input buffers are rebuilt each time,
// outside the timed loop.
BENCHMARK(WriterCpuPerSecondOfAudio)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

// Written out instead of using BENCHMARK_MAIN so that the working directory can be removed after
// the last benchmark.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    // The error_code overload reports a failed removal without throwing, so leftover files do not
    // change the exit status. If no benchmark needed the directory, this call creates it and
    // removes it at once.
    fs::remove_all(workDir(), ignored);
    return 0;
}

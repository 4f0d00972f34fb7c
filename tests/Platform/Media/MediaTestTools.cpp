/*
 * Gives the media tests their signals and their measurements: sine buffers in the sample layouts
 * the tests use, files decoded back to mono floats, and the frequency or level read from those
 * floats, so a tone can go through an encoder or a capture and be recognised afterwards. What a
 * container says about itself comes by a second path, ffprobe run through a pipe and parsed into a
 * map. LogCapture replaces the platform log sink while it lives; the logging threads and the test
 * share its lines under one mutex.
 */
#include "MediaTestTools.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <sstream>
#include <stdexcept>

#include "Base/Log.hpp"
#include "Media/AudioFileServices.hpp"

namespace sayloom::test {

using namespace platform;

LogCapture::LogCapture() {
    // The sink holds `this`, so the object must keep its address while it is installed, and the
    // destructor replaces the sink before the members go.
    platform::setLogSink([this](LogLevel level, std::string_view message, const std::source_location&) {
        const char* tag = level == LogLevel::error ? "ERROR " : level == LogLevel::warning ? "WARN " : "INFO ";
        {
            // The lock ends before the notification, so a woken waitFor does not block again on
            // this mutex.
            std::lock_guard lock(mutex_);
            lines_.push_back(tag + std::string(message));
        }
        changed_.notify_all();
    });
}

LogCapture::~LogCapture() { platform::setLogSink({}); }

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

namespace {

std::string firstHolding(const std::vector<std::string>& lines, const std::vector<std::string>& fragments) {
    for (const auto& line : lines) {
        bool all = true;
        // Fragments may stand in any order within the line; an empty list matches the first line,
        // since `all` stays true.
        for (const auto& fragment : fragments) all = all && line.find(fragment) != std::string::npos;
        if (all) return line;
    }
    return {};
}

}  // namespace

std::string LogCapture::find(const std::vector<std::string>& fragments) const {
    std::lock_guard lock(mutex_);
    return firstHolding(lines_, fragments);
}

std::string LogCapture::waitFor(const std::vector<std::string>& fragments, std::chrono::seconds limit) const {
    std::unique_lock lock(mutex_);
    std::string found;
    // The predicate runs before the first wait too, so a line logged earlier is found at once. It
    // also stores its result: after a timeout `found` is the empty string of the last search.
    changed_.wait_for(lock, limit, [&] { return !(found = firstHolding(lines_, fragments)).empty(); });
    return found;
}

bool shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::string shellOutput(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("popen failed");
    std::string output;
    std::array<char, 4096> chunk{};
    std::size_t n;
    while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) output.append(chunk.data(), n);
    ::pclose(pipe);
    return output;
}

// When ffprobe prints nothing the map is empty, so a caller reading a field with [] gets "" and
// fails its comparison.
std::map<std::string, std::string> probe(const std::filesystem::path& file) {
    const auto text = shellOutput(
        "ffprobe -v error -select_streams a:0 -show_entries "
        "stream=codec_name,sample_rate,channels,duration:format=format_name,duration,bit_rate:format_tags=major_brand "
        "-of flat '" +
        file.string() + "' 2>/dev/null");
    std::map<std::string, std::string> fields;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        auto key = line.substr(0, eq);
        auto value = line.substr(eq + 1);
        // The flat format puts strings in quotes: "aac" with its quotes has 5 characters, and
        // substr(1, 3) leaves aac.
        if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
        // "streams.stream.0.codec_name" -> "stream.codec_name"; "format.tags.major_brand" -> "format.major_brand"
        if (key.rfind("streams.stream.0.", 0) == 0) key = "stream." + key.substr(17);
        if (key.rfind("format.tags.", 0) == 0) key = "format." + key.substr(12);
        fields[key] = value;
    }
    return fields;
}

SampleBuffer tone(const AudioFormat& format, double frequency, std::size_t frames, std::size_t startFrame,
                  double presentationTime, double amplitude) {
    const auto bytes = static_cast<std::size_t>(format.bytesPerSample());
    std::vector<SampleBuffer::Block> blocks(
        static_cast<std::size_t>(format.blockCount()),
        SampleBuffer::Block(frames * static_cast<std::size_t>(format.bytesPerFrameInBlock())));
    for (std::size_t f = 0; f < frames; ++f) {
        // The phase comes from the absolute frame number, not from a running sum: at 1000 Hz and
        // 16000 frames a second, frame 4 is a quarter period, so v is the full amplitude.
        const double v = amplitude * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(startFrame + f) /
                                              format.sampleRate);
        for (int c = 0; c < format.channels; ++c) {
            auto& block = blocks[format.interleaved ? 0 : static_cast<std::size_t>(c)];
            // In interleaved stereo, frame 3 of channel 1 is sample 3 * 2 + 1 = 7 of block 0; in
            // planar layout it is sample 3 of block 1.
            const std::size_t index =
                format.interleaved ? f * static_cast<std::size_t>(format.channels) + static_cast<std::size_t>(c) : f;
            std::uint8_t* p = block.data() + index * bytes;
            switch (format.sampleFormat) {
                // Silence is 128 here, and v = 0.5 gives 191.5, rounded to 192. The integer
                // formats need an amplitude of at most 1 to stay in range.
                case SampleFormat::unsigned8: *p = static_cast<std::uint8_t>(std::lround(128 + v * 127)); break;
                case SampleFormat::signed16: {
                    const auto s = static_cast<std::int16_t>(std::lround(v * 32767));
                    std::memcpy(p, &s, 2);
                    break;
                }
                case SampleFormat::signed32: {
                    // A double holds 2147483647 exactly, so v = 1 still fits; a float would round
                    // the factor up to 2147483648.
                    const auto s = static_cast<std::int32_t>(std::llround(v * 2147483647.0));
                    std::memcpy(p, &s, 4);
                    break;
                }
                case SampleFormat::float32: {
                    const auto s = static_cast<float>(v);
                    std::memcpy(p, &s, 4);
                    break;
                }
            }
        }
    }
    return SampleBuffer(format, presentationTime, std::move(blocks));
}

std::vector<float> floats(const SampleBuffer& buffer) {
    std::vector<float> out(buffer.frameCount());
    std::memcpy(out.data(), buffer.block(0).data(), out.size() * sizeof(float));
    return out;
}

std::vector<float> decodeMono(const std::filesystem::path& file, int rate) {
    auto reader = AudioFileServices::shared().makeReader(file, AudioFormat{SampleFormat::float32, rate, 1, true});
    if (!reader->startReading()) throw std::runtime_error("cannot read " + file.string());
    std::vector<float> all;
    while (auto buffer = reader->copyNextSampleBuffer()) {
        auto f = floats(*buffer);
        all.insert(all.end(), f.begin(), f.end());
    }
    // A null buffer only ends the loop; the status tells a finished file from one that broke off.
    if (reader->status() != AudioReaderStatus::completed) throw std::runtime_error("reading failed: " + file.string());
    return all;
}

double toneFrequency(const std::vector<float>& samples, int rate) {
    double first = -1, last = -1;
    int crossings = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        if (samples[i - 1] < 0 && samples[i] >= 0) {
            // Interpolates between the two samples: -0.25 at index 10 and 0.75 at 11 cross at
            // 10.25. The divisor cannot be zero, as the first is negative and the second is not.
            const double t = static_cast<double>(i - 1) + samples[i - 1] / (samples[i - 1] - samples[i]);
            if (first < 0) first = t;
            last = t;
            ++crossings;
        }
    }
    if (crossings < 2) return 0;
    // n crossings enclose n - 1 periods: 101 crossings over 800 samples at rate 8000 give 100 *
    // 8000 / 800 = 1000 Hz.
    return (crossings - 1) * static_cast<double>(rate) / (last - first);
}

// Correlates the samples with a cosine and a sine, so the tone's phase does not matter. Over whole
// periods a tone of amplitude 0.5 gives 0.25; `samples` must not be empty.
double levelAt(const std::vector<float>& samples, int rate, double frequency) {
    const double w = 2 * std::numbers::pi * frequency / rate;
    double re = 0, im = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        re += samples[i] * std::cos(w * static_cast<double>(i));
        im -= samples[i] * std::sin(w * static_cast<double>(i));
    }
    return std::sqrt(re * re + im * im) / static_cast<double>(samples.size());
}

}  // namespace sayloom::test

// The on-device engine's speech gate over 180 seconds of 16 kHz samples (the
// longest take), against the named baseline "SumOfSquares": one plain pass
// that sums the squares of every sample in 32-bit floats, the least any
// energy measure must do. Run bench/run-speech-gate-bench for the ratio.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "Local/OnDeviceWhisperTranscriber.hpp"

using namespace sayloom;

namespace {

// Speech-like bursts over low noise, so both branches of the gate are taken.
const std::vector<float>& speechGateClip() {
    static const std::vector<float> samples = [] {
        std::vector<float> out(180 * 16000);
        std::mt19937 random(7);
        std::normal_distribution<float> noise(0.0f, 0.002f);
        for (std::size_t i = 0; i < out.size(); ++i) {
            bool burst = (i / 8000) % 3 != 0;
            out[i] = noise(random) + (burst ? 0.2f * std::sin(static_cast<float>(i) * 0.07f) : 0.0f);
        }
        return out;
    }();
    return samples;
}

void BM_SpeechGate_SumOfSquares(benchmark::State& state) {
    const auto& samples = speechGateClip();
    for (auto _ : state) {
        float sum = 0;
        for (float s : samples) sum += s * s;
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_SpeechGate_SumOfSquares)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_SpeechGate_AnalyzeSpeech(benchmark::State& state) {
    const auto& samples = speechGateClip();
    for (auto _ : state) {
        auto analysis =
            OnDeviceWhisperTranscriber::analyzeSpeech(samples, 16000, OnDeviceWhisperTranscriber::speechThreshold);
        benchmark::DoNotOptimize(analysis);
    }
}
BENCHMARK(BM_SpeechGate_AnalyzeSpeech)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();

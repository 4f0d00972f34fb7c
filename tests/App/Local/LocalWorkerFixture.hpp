#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Local/LocalEngine.hpp"
#include "LogLines.hpp"
#include "TempHome.hpp"

namespace sayloom::test {

/// A private home for the local engine's tests: the application-support
/// folder under it, the stand-in MLX packages on PYTHONPATH (they echo what
/// they are given), and, unless a test says otherwise, a private runtime whose
/// interpreter is a link to Debian's /usr/bin/python3 (which has NumPy; a
/// `python3` on PATH may be a shim without it). The run's environment is
/// installed from it.
class LocalWorkerHome {
public:
    struct Options {
        bool linkSystemPython = true;
        /// Extra variables for the run (the stubs read SAYLOOM_STUB_*).
        platform::EnvironmentMap variables = {};
    };

    LocalWorkerHome();
    explicit LocalWorkerHome(const Options& options);
    ~LocalWorkerHome();

    const std::filesystem::path& path() const { return home_.path(); }
    std::filesystem::path support() const { return home_.path() / "support"; }
    std::filesystem::path runtimeFolder() const { return support() / "local-runtime-venv"; }
    std::filesystem::path stderrLog() const { return support() / "Logs" / "local-worker.stderr.log"; }
    LogLines log() const { return LogLines(support()); }
    TempHome& home() { return home_; }

    /// Sets a variable and installs the run's environment again.
    void setVariable(const std::string& name, const std::string& value);

    /// Makes `bin/python3` of the private runtime a shell script that answers
    /// the version question with "3.12" and otherwise runs `scenario` (shell
    /// text) with the worker's arguments: a scripted worker.
    void scriptWorker(const std::string& scenario);

    /// The folder of the stand-in packages.
    static std::filesystem::path stubFolder();
    /// The checkout's copy of the worker script.
    static std::filesystem::path shippedScript();

private:
    TempHome home_;
};

/// An engine of the catalogue's shape for the tests.
LocalEngine testEngine(LocalEngine::Runtime runtime = LocalEngine::Runtime::whisper,
                       const std::string& minimumPython = "3.9");

/// A PCM WAV file of `samples` (16-bit, or 8-bit when `bitsPerSample` is 8)
/// with `channels` interleaved channels at 16 kHz.
void writeTestWAV(const std::filesystem::path& path, const std::vector<std::int16_t>& samples, int channels = 1,
                  int bitsPerSample = 16);

}  // namespace sayloom::test

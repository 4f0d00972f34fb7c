/*
 * Builds the private surroundings the local engine's tests run in, and the scripts, engine records
 * and WAV files they feed to it. LocalWorkerHome fills a temporary home's environment, creates the
 * folders and then installs that environment for the process; its destructor takes it out again. A
 * test can later change a variable or put a scripted worker in the interpreter's place.
 */
#include "LocalWorkerFixture.hpp"

#include <fstream>

#include "Local/LocalEngineCatalog.hpp"
#include "Support/AppEnvironment.hpp"

namespace sayloom::test {

namespace fs = std::filesystem;

LocalWorkerHome::LocalWorkerHome() : LocalWorkerHome(Options{}) {}

LocalWorkerHome::LocalWorkerHome(const Options& options) {
    home_.setEnv("SAYLOOM_APP_SUPPORT_DIR", support().string());
    home_.setEnv("PYTHONPATH", stubFolder().string());
    // Compiled byte code would land next to the stand-ins in the checkout.
    home_.setEnv("PYTHONDONTWRITEBYTECODE", "1");
    for (const auto& [name, value] : options.variables) home_.setEnv(name, value);
    fs::create_directories(support());
    if (options.linkSystemPython) {
        fs::create_directories(runtimeFolder() / "bin");
        fs::create_symlink("/usr/bin/python3", runtimeFolder() / "bin" / "python3");
    }
    // Installed after the variables and folders are in place, and before the reload, so the
    // catalogue is reloaded with this home in force.
    AppEnvironment::install(home_.environment());
    LocalEngineCatalog::reload();
}

LocalWorkerHome::~LocalWorkerHome() {
    // This body runs before home_ is destroyed, so the environment is withdrawn while its folder
    // still exists.
    AppEnvironment::install(std::shared_ptr<const AppEnvironment>());
    LocalEngineCatalog::reload();
}

void LocalWorkerHome::setVariable(const std::string& name, const std::string& value) {
    // Changing home_ alone is not enough; the environment has to be installed again. The catalogue
    // is not reloaded here, unlike in the constructor.
    home_.setEnv(name, value);
    AppEnvironment::install(home_.environment());
}

void LocalWorkerHome::scriptWorker(const std::string& scenario) {
    const fs::path python = runtimeFolder() / "bin" / "python3";
    const fs::path scenarioFile = path() / "scenario.sh";
    writeFile(scenarioFile, scenario);
    std::error_code ignored;
    // By default this is a link to /usr/bin/python3, and writing through it would aim at the
    // system's interpreter. Removing it deletes the link and leaves the target. The error code
    // keeps a missing file from throwing.
    fs::remove(python, ignored);
    // `exec` replaces the shell, so the scenario keeps the process id the caller started.
    writeFile(python, "#!/bin/sh\nif [ \"$1\" = \"-c\" ]; then echo 3.12; exit 0; fi\nexec /bin/sh " +
                          scenarioFile.string() + " \"$@\"\n");
    fs::permissions(python, fs::perms::owner_all);
}

fs::path LocalWorkerHome::stubFolder() { return fs::path(__FILE__).parent_path() / "python"; }

fs::path LocalWorkerHome::shippedScript() {
    return fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path() / "data" / "local_worker.py";
}

LocalEngine testEngine(LocalEngine::Runtime runtime, const std::string& minimumPython) {
    return {.id = "test-engine",
            .name = "Test Engine",
            .repo = "org/test-model",
            .runtime = runtime,
            .packages = {},
            .minimumPython = minimumPython,
            .approximateDownloadMB = std::nullopt,
            .summary = std::nullopt};
}

namespace {

void putLE(std::string& out, std::uint32_t value, int bytes) {
    // Lowest byte first: 16000 is 0x3E80, so four bytes come out as 80 3E 00 00.
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

void writeTestWAV(const fs::path& path, const std::vector<std::int16_t>& samples, int channels, int bitsPerSample) {
    std::string data;
    for (auto sample : samples) {
        // WAV stores 8-bit samples unsigned around 128: -32768 becomes 0, 0 becomes 128 and 32767
        // becomes 255.
        if (bitsPerSample == 8)
            data.push_back(static_cast<char>((sample >> 8) + 128));
        else
            putLE(data, static_cast<std::uint16_t>(sample), 2);
    }
    const std::uint32_t frameBytes = static_cast<std::uint32_t>(channels * bitsPerSample / 8);
    std::string out = "RIFF";
    // The RIFF size leaves out its own 8-byte header: 4 for WAVE, 24 for the format chunk and 8
    // for the data header make 36.
    putLE(out, 36 + static_cast<std::uint32_t>(data.size()), 4);
    out += "WAVEfmt ";
    putLE(out, 16, 4);
    putLE(out, 1, 2);
    putLE(out, static_cast<std::uint32_t>(channels), 2);
    putLE(out, 16000, 4);
    // Bytes per second: 16-bit stereo has 4-byte frames, which gives 64000.
    putLE(out, 16000 * frameBytes, 4);
    putLE(out, frameBytes, 2);
    putLE(out, static_cast<std::uint32_t>(bitsPerSample), 2);
    out += "data";
    putLE(out, static_cast<std::uint32_t>(data.size()), 4);
    out += data;
    writeFile(path, out);
}

}  // namespace sayloom::test

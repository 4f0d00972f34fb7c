#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "Base/Published.hpp"
#include "Base/Signal.hpp"
#include "Local/LocalEngine.hpp"
#include "Local/MLXWhisperInstaller.hpp"
#include "Local/ProcessorCheck.hpp"
#include "Local/SyntheticTestAudio.hpp"

namespace sayloom {

/// Why the spoken test of a setup failed, with the text the user is shown.
class LocalSetupError : public std::exception {
public:
    enum class Kind { testAudioFailed, unexpectedTranscript };

    /// `detail` is the speech program's error text for `testAudioFailed` and
    /// the transcript for `unexpectedTranscript`.
    LocalSetupError(Kind kind, std::string detail);

    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    /// The user-facing text; the detail is cut to 300 (`testAudioFailed`) or
    /// 200 (`unexpectedTranscript`) user-perceived characters.
    std::string description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const LocalSetupError& a, const LocalSetupError& b) {
        return a.kind_ == b.kind_ && a.detail_ == b.detail_;
    }

private:
    Kind kind_;
    std::string detail_;
    std::string description_;
};

/// A failure of the spoken test's transcriber, as its own error described it.
struct LocalSetupTranscriptionFailure {
    std::string description;

    friend bool operator==(const LocalSetupTranscriptionFailure&, const LocalSetupTranscriptionFailure&) = default;
};

/// Why a setup run ended without a runtime: the installer's error (among
/// them `unsupportedArchitecture` and `cancelled`), the controller's own, or
/// the test transcriber's.
struct LocalSetupFailure {
    std::variant<MLXWhisperInstallerError, LocalSetupError, LocalSetupTranscriptionFailure> cause;

    /// The cause's user-facing text.
    std::string description() const;
    /// The installer's error, when it is the cause.
    const MLXWhisperInstallerError* installerError() const { return std::get_if<MLXWhisperInstallerError>(&cause); }

    friend bool operator==(const LocalSetupFailure&, const LocalSetupFailure&) = default;
};

/// The transcriber of the spoken test: runs one clip on a prepared runtime.
/// The controller makes one per test and drops it afterwards.
class LocalSetupTestTranscriber {
public:
    using Result = std::variant<std::string, LocalSetupTranscriptionFailure>;
    using Completion = std::function<void(const Result&)>;

    virtual ~LocalSetupTestTranscriber() = default;
    /// Starts transcribing `clip`; `completion` runs once, on any thread.
    virtual void transcribe(const std::filesystem::path& clip, Completion completion) = 0;
    /// Stops a running transcription (its child process is terminated).
    /// Whatever it reports afterwards is ignored by the controller.
    virtual void cancel() = 0;

    /// The test through the dictation's own local transcriber
    /// (`LocalMLXTranscriber`) for `engine`, with the runtime's `mlx_whisper`;
    /// `processor` goes to the preparation that a whisper engine runs again.
    /// Each transcription runs on a background queue, never on the caller's
    /// thread; a failure carries the transcriber's error text.
    static std::shared_ptr<LocalSetupTestTranscriber> local(LocalEngine engine, const MLXRuntime& runtime,
                                                            ProcessorCheck processor);
};

/// The one observable object that checks, prepares and tests the local MLX
/// engine, and shows how far it got as a `State` the windows observe.
///
/// The MLX runtime needs Apple silicon: on any other processor `refresh()`
/// ends in `failed` and `prepareAndTest` fails with the installer's
/// `unsupportedArchitecture`, both with "Local transcription requires an Apple
/// Silicon Mac. Choose Cloud instead.".
///
/// Threading: every field belongs to the main queue. `refresh()` and
/// `prepareAndTest` may be called on any thread and move themselves there (at
/// once when already on the main thread); `cancel()` is called on the main
/// queue. Completions and observers run on the main queue.
class LocalSetupController : public std::enable_shared_from_this<LocalSetupController> {
public:
    /// What the windows show.
    class State {
    public:
        enum class Kind { needsSetup, installing, verifyingModel, ready, testing, failed, idle, checking, cancelled };

        static State needsSetup(std::string message) { return {Kind::needsSetup, std::move(message)}; }
        static State installing(MLXInstallProgress progress) { return {Kind::installing, std::move(progress)}; }
        static State verifyingModel(std::string message) { return {Kind::verifyingModel, std::move(message)}; }
        static State ready(std::string message) { return {Kind::ready, std::move(message)}; }
        static State testing(std::string message) { return {Kind::testing, std::move(message)}; }
        static State failed(std::string message) { return {Kind::failed, std::move(message)}; }
        static State idle() { return {Kind::idle, std::monostate{}}; }
        static State checking() { return {Kind::checking, std::monostate{}}; }
        static State cancelled() { return {Kind::cancelled, std::monostate{}}; }

        Kind kind() const { return kind_; }
        /// The text the state carries: the progress message for `installing`,
        /// the payload for the other five with a text, nothing for `idle`,
        /// `checking` and `cancelled`.
        std::optional<std::string> message() const;
        /// The progress of `installing`; null for every other state.
        const MLXInstallProgress* progress() const { return std::get_if<MLXInstallProgress>(&payload_); }
        /// `installing`, `verifyingModel`, `testing` or `checking`.
        bool isBusy() const;

        friend bool operator==(const State&, const State&) = default;

    private:
        using Payload = std::variant<std::monostate, std::string, MLXInstallProgress>;
        State(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

        Kind kind_;
        Payload payload_;
    };

    using Result = std::variant<MLXRuntime, LocalSetupFailure>;
    using Completion = std::function<void(const Result&)>;

    /// What the controller works with. Only the processor check matters on a
    /// processor other than Apple silicon; the rest serves the Apple-silicon
    /// flow, and tests replace it there.
    struct Dependencies {
        ProcessorCheck processor = {};
        /// Starts one runtime preparation, with `MLXWhisperInstaller::ensureInstalled`'s
        /// contract (reports and then one completion on the main queue).
        std::function<std::shared_ptr<MLXInstallationTask>(MLXWhisperInstaller::ProgressHandler,
                                                           MLXWhisperInstaller::Completion)>
            prepareRuntime = {};
        /// Makes the spoken clip; runs off the main queue, may block and throw
        /// (`LocalSetupError` or the speech program's launch error).
        std::function<std::filesystem::path()> makeTestClip = {};
        /// The test transcriber for a prepared runtime; nothing when there is
        /// none to be had (the run then fails as the processor check would).
        std::function<std::shared_ptr<LocalSetupTestTranscriber>(const MLXRuntime&)> makeTestTranscriber = {};
        /// The runtime already on the machine, for `refresh()`; nothing when
        /// there is none.
        std::function<std::optional<MLXRuntime>()> findRuntime = {};
        /// The engine the settings select (`engine()` by default).
        std::function<LocalEngine()> selectedEngine = {};

        /// The installer, the test clip, the local transcriber of the selected
        /// engine (`LocalSetupTestTranscriber::local`), the tool search and the
        /// settings of this run.
        static Dependencies application();
    };

    /// Names the user-defaults entry that holds the id of the engine whose
    /// setup passed its spoken test (Apple silicon only).
    static constexpr const char* verifiedModelKey = "localSetupVerifiedModel";
    /// The sentence of the spoken test, and what its transcript must contain
    /// once lower-cased and stripped of punctuation.
    static constexpr const char* expectedPhrase = "local transcription is ready";

    /// The one instance, with the application's dependencies, made on first
    /// use from any thread; it lives as long as the process.
    static LocalSetupController& shared();
    /// A controller of its own, for tests.
    static std::shared_ptr<LocalSetupController> make(Dependencies dependencies);

    /// The engine of the settings' "selectedLocalEngine" (the catalogue's
    /// default when the key is absent or names no engine).
    static LocalEngine engine();

    /// Observers are told before each change of `state` or `lastTranscript`.
    platform::Signal<> objectWillChange;
    /// Main queue only.
    platform::Published<State> state{objectWillChange, State::idle()};
    /// The transcript of the last spoken test; cleared when a run starts.
    /// Main queue only.
    platform::Published<std::optional<std::string>> lastTranscript{objectWillChange, std::nullopt};

    /// Checks readiness unless a busy state shows. Any thread.
    void refresh();
    /// Prepares the runtime and runs the spoken test; ignored (and the
    /// completion never called) while a busy state shows. `completion`, when
    /// given, runs once on the main queue. Any thread.
    void prepareAndTest(Completion completion = {});
    /// Stops whatever runs, removes the test clip, shows `cancelled` and hands
    /// a waiting completion the installer's `cancelled`. Runs in every state.
    /// Main queue.
    void cancel();

    /// Makes the spoken test clip (see `SyntheticTestAudio`): blocks the
    /// calling thread until the speech program ends; touches no field.
    static std::filesystem::path createSyntheticTestAudio(bool asWave);

    /// True when `transcript`, lower-cased and stripped of punctuation,
    /// contains `expectedPhrase`.
    static bool isExpectedTranscript(const std::string& transcript);

    ~LocalSetupController();

private:
    explicit LocalSetupController(Dependencies dependencies);

    void onMainQueue(std::function<void(LocalSetupController&)> step);
    void refreshNow();
    void prepareAndTestNow(Completion completion);
    void startPreparation(std::uint64_t run);
    void runtimePrepared(std::uint64_t run, const MLXWhisperInstaller::Result& result);
    void clipMade(std::uint64_t run, const MLXRuntime& runtime,
                  std::variant<std::filesystem::path, LocalSetupFailure> clip);
    void transcribed(std::uint64_t run, const MLXRuntime& runtime, const LocalSetupTestTranscriber::Result& result);
    /// True while the run `run` is the current one and was not cancelled.
    bool isCurrent(std::uint64_t run) const;
    void finish(const Result& result);
    void cleanupTestAudio();

    Dependencies dependencies_;
    std::shared_ptr<MLXInstallationTask> installationTask_;
    std::shared_ptr<LocalSetupTestTranscriber> testTranscriber_;
    std::optional<std::filesystem::path> testAudioURL_;
    Completion completion_;
    bool wasCancelled_ = false;
    /// Counts `prepareAndTest` runs, so that a report of an earlier run is
    /// never taken for one of the current run.
    std::uint64_t run_ = 0;
};

}  // namespace sayloom

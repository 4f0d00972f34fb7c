#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "Base/Date.hpp"
#include "Base/DispatchQueue.hpp"

namespace sayloom {

/// A gateway credential that cannot be had: a credential tool missing, failing
/// or hanging (`unavailable`, carrying the tool's file name, or "Relvane
/// access" when there is no source of a token at all), or what a tool printed
/// failing its checks (`invalid`). The texts never quote what a tool printed.
class CredentialError : public std::exception {
public:
    enum class Code { unavailable, invalid };

    static CredentialError unavailable(std::string name) { return CredentialError(Code::unavailable, std::move(name)); }
    static CredentialError invalid() { return CredentialError(Code::invalid, {}); }

    Code code() const { return code_; }
    /// The name carried by `unavailable`; empty for `invalid`.
    const std::string& name() const { return name_; }
    /// "keyward is unavailable. Check Services in Settings. The OpenRouter key
    /// stays in Keyward." or "Credential receipt is invalid; no cloud request
    /// was sent."
    std::string description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const CredentialError& a, const CredentialError& b) {
        return a.code_ == b.code_ && a.name_ == b.name_;
    }

private:
    CredentialError(Code code, std::string name);

    Code code_;
    std::string name_;
    std::string description_;
};

/// The two secrets of the gateway route that the makers' own command-line
/// tools in "~/.local/bin" hold for the user, so that neither lives in the
/// settings: the gateway access token (issued on demand by `vantry`) and the
/// OpenRouter key (read by `keyward`). Both are cached for the life of the
/// process under one lock, which is held across the tool run that fills a
/// cache: a second caller waits for the first one's run and then finds the
/// cache filled.
///
/// A tool runs with a fixed argument list and an environment of exactly
/// `HOME`, `PATH` (the user's tool folders, then the system's) and `TMPDIR`;
/// its standard error is discarded, and a run that takes longer than the time
/// limit (20 seconds) is killed and reported `unavailable`, so that a hung
/// tool cannot hold every later gateway request behind the lock for good.
///
/// Nothing here writes a file, a setting or a log line; no error carries what
/// a tool printed. Every call may block for as long as a tool runs: callers
/// are background queues that may wait (an `ElasticQueue`), never the main
/// queue.
class SecureCloudCredentials {
public:
    SecureCloudCredentials() = delete;

    /// How long one tool run may take before it is killed.
    static constexpr std::chrono::seconds toolTimeLimit{20};
    /// The namespace the token must name (the one the client sends).
    static constexpr const char* tokenNamespace = "sayloom";

    /// The bearer token for the gateway. Without an executable token tool,
    /// `manualToken` (the user's token from the settings, empty when none) is
    /// returned unchanged, neither checked nor cached, without taking the lock;
    /// with none either, throws `CredentialError::unavailable("Relvane
    /// access")`. With the tool, `manualToken` is never used: a cached token
    /// with more than 60 seconds left is returned, else the tool issues one
    /// (lifetime 300 s) and it must pass `validateToken`. Throws what `tool`
    /// and `validateToken` throw; a failure leaves the cache as it was.
    static std::string authorization(const std::string& manualToken);

    /// The OpenRouter key, read by the key tool the first time and then kept
    /// for the life of the process. Throws what the tool run throws, and
    /// `CredentialError::invalid()` when the tool printed nothing or a text
    /// spanning several lines.
    static std::string openRouterKey();

    /// Checks a token (three Base64url pieces between dots, of which the
    /// payload is read) against `now` and returns its expiry. The payload must
    /// be a JSON object naming the namespace "sayloom" with an `exp` number
    /// (seconds since 1970) more than 60 and at most 900 seconds after `now`;
    /// otherwise `CredentialError::invalid()`. A payload that is not JSON
    /// throws the JSON parser's `nlohmann::json::parse_error`, cleared of the
    /// bytes the parser quotes (a piece of the token).
    static platform::Date validateToken(const std::string& token, platform::Date now);

    /// Where the tools are looked for, the rest of their environment, the time
    /// limit of a run and the clock.
    struct Configuration {
        std::filesystem::path home;
        std::filesystem::path temporaryDirectory;
        platform::Duration toolTimeLimit;
        std::function<platform::Date()> now;
    };

    /// The configuration in use: worked out on first use from the run's
    /// environment (`AppEnvironment`: its home folder and temporary folder),
    /// the 20-second limit and the system clock.
    static Configuration configuration();

    /// For tests only: empties both caches and puts `configuration` in place
    /// (nothing: worked out again on next use). Must not race a running call.
    static void resetForTesting(std::optional<Configuration> configuration);
};

}  // namespace sayloom

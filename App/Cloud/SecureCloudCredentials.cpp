#include "Cloud/SecureCloudCredentials.hpp"

#include <array>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "Base/Base64.hpp"
#include "Base/ChildProcess.hpp"
#include "Base/FileIO.hpp"
#include "Base/JsonParsing.hpp"
#include "Base/Unicode.hpp"
#include "JSON/ParserMessage.hpp"
#include "Support/AppEnvironment.hpp"

namespace sayloom {

CredentialError::CredentialError(Code code, std::string name) : code_(code), name_(std::move(name)) {
    description_ = code_ == Code::unavailable ? name_ +
                                                    " is unavailable. Check Services in Settings. "
                                                    "The OpenRouter key stays in Keyward."
                                              : "Credential receipt is invalid; no cloud request was sent.";
}

namespace {

struct CachedToken {
    std::string value;
    platform::Date expires;
};

/// The process-wide state. `lock` guards the caches and is held across the
/// tool run that fills one; the configuration has its own lock because the
/// manual-token path reads it without taking `lock`.
struct Store {
    std::mutex lock;
    std::optional<CachedToken> cachedToken;
    std::optional<std::string> cachedOpenRouterKey;

    std::mutex configurationLock;
    std::optional<SecureCloudCredentials::Configuration> configuration;
};

// Never destroyed: a queue's task that outlives `main` may still ask for a
// credential.
Store& store() {
    static auto* instance = new Store;
    return *instance;
}

constexpr double refreshMargin = 60;  // seconds a token must have left to be used
constexpr double longestLifetime = 900;

std::string toolPath(const SecureCloudCredentials::Configuration& configuration, const std::string& name) {
    return configuration.home.string() + "/.local/bin/" + name;
}

platform::EnvironmentMap toolEnvironment(const SecureCloudCredentials::Configuration& configuration) {
    const std::string home = configuration.home.string();
    return {
        {"HOME", home},
        {"PATH", home + "/.local/bin:" + home + "/.bun/bin:" + home +
                     "/.local/opt/node/current/bin:" + "/opt/homebrew/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
        {"TMPDIR", configuration.temporaryDirectory.string()},
    };
}

/// Runs one of the tools and returns what it printed, trimmed. A tool that
/// cannot be started throws the launch error; one that is missing, fails,
/// prints something that is not UTF-8 or outlives the time limit (then it and
/// whatever it started are killed) is `unavailable` under its name.
std::string tool(const SecureCloudCredentials::Configuration& configuration, const std::string& name,
                 std::vector<std::string> arguments) {
    const std::string program = toolPath(configuration, name);
    if (!platform::isExecutable(program)) throw CredentialError::unavailable(name);
    // A credential tool keeps its secrets in memory only: nothing for it to
    // tidy up, so SIGKILL comes at once when the limit passes.
    const auto result = platform::ChildProcess::runToEnd(
        {.program = program,
         .arguments = std::move(arguments),
         .environment = toolEnvironment(configuration),
         .standardInput = platform::ChildStream::nullDevice(),
         .standardError = platform::ChildStream::nullDevice()},
        {.timeLimit = configuration.toolTimeLimit, .terminationGrace = platform::Duration::zero()});
    if (result.timedOut || !result.exit.succeeded() || !platform::unicode::isValidUTF8(result.standardOutput)) {
        throw CredentialError::unavailable(name);
    }
    return platform::unicode::trim(result.standardOutput, platform::unicode::CharacterSet::whitespacesAndNewlines);
}

/// The parser's error without the bytes it quotes, which would carry a piece
/// of the token into every place the error is shown.
nlohmann::json::parse_error withoutQuotedInput(const nlohmann::json::parse_error& error) {
    const std::string text = json_text::withoutQuotedInput(error.what());
    // "[json.exception.parse_error.101] parse error at line 1, column 3: <message>"
    const auto start = text.find(": ", text.find("parse error"));
    const std::string message = start == std::string::npos ? std::string() : text.substr(start + 2);
    return nlohmann::json::parse_error::create(error.id, error.byte, message, nullptr);
}

nlohmann::json parsePayload(const std::string& bytes) {
    try {
        return platform::parseJson(bytes);
    } catch (const nlohmann::json::parse_error& error) {
        throw withoutQuotedInput(error);
    }
}

}  // namespace

SecureCloudCredentials::Configuration SecureCloudCredentials::configuration() {
    Store& s = store();
    std::lock_guard lock(s.configurationLock);
    if (!s.configuration) {
        const auto environment = AppEnvironment::current();
        s.configuration = Configuration{.home = environment->paths().home,
                                        .temporaryDirectory = environment->paths().temporaryDirectory,
                                        .toolTimeLimit = toolTimeLimit,
                                        .now = [] { return platform::Date::now(); }};
    }
    return *s.configuration;
}

void SecureCloudCredentials::resetForTesting(std::optional<Configuration> configuration) {
    Store& s = store();
    std::scoped_lock lock(s.lock, s.configurationLock);
    s.cachedToken.reset();
    s.cachedOpenRouterKey.reset();
    s.configuration = std::move(configuration);
}

std::string SecureCloudCredentials::authorization(const std::string& manualToken) {
    const Configuration settings = configuration();
    if (!platform::isExecutable(toolPath(settings, "vantry"))) {
        if (!manualToken.empty()) return manualToken;
        throw CredentialError::unavailable("Relvane access");
    }
    Store& s = store();
    std::lock_guard lock(s.lock);
    if (s.cachedToken &&
        s.cachedToken->expires.timeIntervalSince1970() - settings.now().timeIntervalSince1970() > refreshMargin) {
        return s.cachedToken->value;
    }
    std::string token = tool(settings, "vantry", {"secrets", "infra", "token", tokenNamespace, "--expires", "300"});
    const platform::Date expires = validateToken(token, settings.now());
    s.cachedToken = CachedToken{.value = token, .expires = expires};
    return token;
}

std::string SecureCloudCredentials::openRouterKey() {
    const Configuration settings = configuration();
    Store& s = store();
    std::lock_guard lock(s.lock);
    if (s.cachedOpenRouterKey) return *s.cachedOpenRouterKey;
    std::string key = tool(settings, "keyward", {"keys", "read", tokenNamespace, "OPENROUTER_API_KEY"});
    if (key.empty() || key.find_first_of("\n\r") != std::string::npos) throw CredentialError::invalid();
    s.cachedOpenRouterKey = key;
    return key;
}

platform::Date SecureCloudCredentials::validateToken(const std::string& token, platform::Date now) {
    std::vector<std::string_view> pieces;
    std::string_view rest = token;
    for (;;) {
        const auto dot = rest.find('.');
        const std::string_view piece = rest.substr(0, dot);
        if (!piece.empty()) pieces.push_back(piece);
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    if (pieces.size() != 3) throw CredentialError::invalid();

    std::string payload(pieces[1]);
    for (char& c : payload) {
        if (c == '-') c = '+';
        if (c == '_') c = '/';
    }
    while (payload.size() % 4 != 0) payload += '=';
    const auto bytes = platform::base64Decode(payload);
    if (!bytes) throw CredentialError::invalid();

    const nlohmann::json claims = parsePayload(*bytes);
    if (!claims.is_object()) throw CredentialError::invalid();
    const auto space = claims.find("namespace");
    if (space == claims.end() || !space->is_string() || space->get_ref<const std::string&>() != tokenNamespace) {
        throw CredentialError::invalid();
    }
    const auto exp = claims.find("exp");
    if (exp == claims.end() || !exp->is_number()) throw CredentialError::invalid();
    const double expires = exp->get<double>();
    const double left = expires - now.timeIntervalSince1970();
    if (!(left > refreshMargin && left <= longestLifetime)) throw CredentialError::invalid();
    return platform::Date::fromUnix(expires);
}

}  // namespace sayloom

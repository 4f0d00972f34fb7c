/*
 * Sets up what the hosted client's tests run on and reads back the log they leave. The constructor
 * points the application at a temporary home before it creates the preferences and then the flags
 * that read them. makeClient fills the gaps in a test's options with these parts. A test takes
 * logMark(), acts, and passes the mark to logSince(), which returns the later lines split into
 * level and message.
 */
#include "GroqTestSupport.hpp"

#include <regex>
#include <sstream>

#include "Base/DispatchQueue.hpp"
#include "Support/AppEnvironment.hpp"

namespace sayloom::test {

std::string groqKey(char seed, std::size_t length) {
    std::string key = "gsk_";
    // The characters cycle through seven values from `seed`: 'a' gives "gsk_abcdefgabc...". A
    // length of four or less gives just "gsk_".
    for (std::size_t i = 0; key.size() < length; ++i) key += static_cast<char>(seed + (i % 7));
    return key;
}

std::ostream& operator<<(std::ostream& out, const LogLine& line) {
    return out << "[" << line.level << "] " << line.message;
}

GroqClientTest::GroqClientTest() {
    // Successes are recorded on the main queue, which the test's thread pumps.
    platform::MainQueue::adoptCurrentThread();
    home_.setEnv("SAYLOOM_APP_SUPPORT_DIR", (home_.path() / "support").string());
    std::filesystem::create_directories(home_.path() / "tmp");
    home_.setEnv("TMPDIR", (home_.path() / "tmp").string());
    AppEnvironment::install(home_.environment());
    defaults_ = std::make_unique<platform::UserDefaults>(platform::UserDefaults::applicationDomain,
                                                         home_.path() / "preferences.json");
    flags_ = std::make_unique<FeatureFlags>(*defaults_, home_.environment());
}

std::shared_ptr<GroqAPI> GroqClientTest::makeClient(GroqAPI::Options options) {
    if (!options.environment) options.environment = platform::EnvironmentMap{};
    if (!options.scheduler) options.scheduler = &scheduler_;
    if (!options.featureFlags) options.featureFlags = flags_.get();
    if (!options.userDefaults) options.userDefaults = defaults_.get();
    return GroqAPI::make(std::move(options));
}

std::filesystem::path GroqClientTest::logFile() const { return home_.path() / "support" / "Logs" / "app.log"; }

namespace {

std::vector<std::string> lines(const std::filesystem::path& file) {
    std::vector<std::string> out;
    // A log not yet written counts as no lines, so a mark taken then is 0.
    if (!std::filesystem::exists(file)) return out;
    std::istringstream in(readFile(file));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

}  // namespace

std::size_t GroqClientTest::logMark() const { return lines(logFile()).size(); }

std::vector<LogLine> GroqClientTest::logSince(std::size_t mark) const {
    // The prefix ends at the first colon after the bracketed fields, so a message may hold colons
    // itself. A line of another shape is kept whole under the level "?".
    static const std::regex shape(R"(^\S+ \S+ \[(INFO|WARN|ERROR)\] \[[^\]]*\] [^:]*: (.*)$)");
    std::vector<LogLine> out;
    const auto all = lines(logFile());
    for (std::size_t i = mark; i < all.size(); ++i) {
        std::smatch match;
        if (std::regex_match(all[i], match, shape))
            out.push_back({match[1], match[2]});
        else
            out.push_back({"?", all[i]});
    }
    return out;
}

void GroqClientTest::enableHistory() {
    defaults_->set(FeatureFlags::adminModeKey, true);
    defaults_->set(FeatureFlags::userDefaultsKey, Json::array({"transcriptionHistory"}));
    // Call this before makeClient: clients made earlier were given a pointer to the flags object
    // that is replaced here.
    flags_ = std::make_unique<FeatureFlags>(*defaults_, home_.environment());
}

}  // namespace sayloom::test

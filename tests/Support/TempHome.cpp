/*
 * Gives a test a private home folder through the process environment, and adds whole-file read and
 * write helpers. The constructor makes the folder, then routes each change through setEnv, which
 * notes a variable's former value in saved_ before changing it. The destructor writes saved_ back
 * and deletes the folder.
 */
#include "TempHome.hpp"

#include <unistd.h>  // environ

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace sayloom::test {

TempHome::TempHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "sayloom-test-XXXXXX").string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = std::filesystem::canonical(buf.data());

    std::vector<std::string> names;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        auto name = entry.substr(0, entry.find('='));
        if (name.rfind("XDG_", 0) == 0 || name.rfind("SAYLOOM_", 0) == 0) names.push_back(name);
    }
    // The names are gathered first, since unsetting a variable while walking environ could shift
    // the entries under the loop.
    for (const auto& name : names) setEnv(name, std::nullopt);
    setEnv("HOME", path_.string());
    setEnv("SAYLOOM_SKIP_LEGACY_MIGRATION", "1");
}

TempHome::~TempHome() {
    for (const auto& [name, value] : saved_) platform::setProcessVariable(name, value);
    std::error_code ec;
    // Gives the owner full access again, in case a test took it away from the folder; errors go to
    // ec instead of being thrown.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

void TempHome::remember(const std::string& name) {
    // Only the first call for a name saves: a test that sets HOME again must not replace the value
    // from before the fixture with the temporary path.
    if (saved_.count(name)) return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
}

void TempHome::setEnv(const std::string& name, const std::optional<std::string>& value) {
    remember(name);
    // The program's threads may read the environment meanwhile (a log line
    // asks for its folder).
    platform::setProcessVariable(name, value);
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

platform::EnvironmentMap TempHome::environment(const platform::EnvironmentMap& overrides) const {
    auto out = platform::processEnvironment();
    for (const auto& [name, value] : overrides) out[name] = value;
    return out;
}

}  // namespace sayloom::test

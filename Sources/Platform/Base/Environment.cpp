#include "Base/Environment.hpp"

#include <pwd.h>
#include <unistd.h>
#include <cstdlib>

extern char** environ;

namespace sayloom::platform {

EnvironmentMap processEnvironment() {
    EnvironmentMap out;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        out.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return out;
}

std::optional<std::string> environmentValue(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

namespace {

std::optional<std::filesystem::path> absoluteVariable(const char* name) {
    const char* v = std::getenv(name);
    if (v && v[0] == '/') return std::filesystem::path(v);
    return std::nullopt;
}

}  // namespace

std::filesystem::path homeDirectory() {
    if (auto home = absoluteVariable("HOME")) return *home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

std::filesystem::path xdgConfigHome() {
    if (auto v = absoluteVariable("XDG_CONFIG_HOME")) return *v;
    return homeDirectory() / ".config";
}

std::filesystem::path xdgDataHome() {
    if (auto v = absoluteVariable("XDG_DATA_HOME")) return *v;
    return homeDirectory() / ".local" / "share";
}

std::filesystem::path temporaryDirectory() {
    if (auto v = absoluteVariable("TMPDIR")) return *v;
    return "/tmp";
}

}  // namespace sayloom::platform

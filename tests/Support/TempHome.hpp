#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "Base/Environment.hpp"

namespace sayloom::test {

/// A fresh temporary home folder for one test: `HOME` points at it, the `XDG_*`
/// and `SAYLOOM_*` variables are unset (and `SAYLOOM_SKIP_LEGACY_MIGRATION` is
/// "1" unless a test sets it otherwise). Everything is restored and the folder
/// removed when it goes away.
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& path() const { return path_; }
    /// Sets (or, with nothing, unsets) a variable for the test's duration.
    void setEnv(const std::string& name, const std::optional<std::string>& value);
    /// The process environment as the test has set it, with `overrides` on top:
    /// the whole environment a component under test is handed.
    platform::EnvironmentMap environment(const platform::EnvironmentMap& overrides = {}) const;

private:
    void remember(const std::string& name);

    std::filesystem::path path_;
    std::map<std::string, std::optional<std::string>> saved_;
};

/// Writes a file, creating its folders.
void writeFile(const std::filesystem::path& path, const std::string& bytes);
std::string readFile(const std::filesystem::path& path);

}  // namespace sayloom::test

#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace sayloom::test {

/// The lines of the application's log, "Logs/app.log" in an application-support
/// folder, as they stand when this is made (none when there is no log).
class LogLines {
public:
    explicit LogLines(const std::filesystem::path& appSupportFolder) {
        std::ifstream in(appSupportFolder / "Logs" / "app.log", std::ios::binary);
        for (std::string line; std::getline(in, line);) lines_.push_back(line);
    }

    const std::vector<std::string>& lines() const { return lines_; }

    /// The lines that hold `text`; with a level ("INFO", "WARN", "ERROR"), only
    /// those of that level.
    std::size_t count(const std::string& text, const std::string& level = {}) const {
        std::size_t n = 0;
        for (const auto& line : lines_)
            if (line.find(text) != std::string::npos &&
                (level.empty() || line.find(" [" + level + "] ") != std::string::npos))
                ++n;
        return n;
    }

private:
    std::vector<std::string> lines_;
};

}  // namespace sayloom::test

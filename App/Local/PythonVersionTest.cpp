/*
 * Tells whether a Python interpreter is at least a given version by running it with a one-line
 * script and parsing the major and minor numbers it prints. An interpreter that cannot be run or
 * prints no usable version counts as not satisfying.
 */
#include "Local/PythonVersionTest.hpp"

#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "Base/ChildProcess.hpp"
#include "Base/Unicode.hpp"

namespace sayloom {

namespace {

std::string_view versionTrimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Splits at dots and keeps only pieces that are whole numbers: "3.12" gives 3 and 12, while an
// empty text gives nothing.
std::vector<int> numbers(std::string_view text) {
    std::vector<int> result;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('.', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view piece = text.substr(start, end - start);
        int value = 0;
        auto [rest, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        if (!piece.empty() && error == std::errc() && rest == piece.data() + piece.size()) result.push_back(value);
        start = end + 1;
    }
    return result;
}

}  // namespace

bool pythonSatisfies(const std::filesystem::path& interpreter, std::pair<int, int> minimum,
                     const platform::EnvironmentMap& environment) {
    platform::ChildProcess::RunResult run;
    try {
        run = platform::ChildProcess::runToEnd({.program = interpreter,
                                                .arguments = {"-c", "import sys;print('%d.%d' % sys.version_info[:2])"},
                                                .environment = environment},
                                               {});
    } catch (const platform::ChildProcessError&) {
        return false;
    }
    std::string_view output = run.standardOutput;
    if (!platform::unicode::isValidUTF8(output)) output = {};
    auto version = numbers(versionTrimmed(output));
    // Both numbers are needed, which also keeps the index accesses below in range.
    if (version.size() < 2) return false;
    // The minor number matters only when the major ones are equal: for a minimum of 3.10, 3.9
    // fails, 3.12 passes and 4.0 passes on its major number alone.
    if (version[0] == minimum.first) return version[1] >= minimum.second;
    return version[0] >= minimum.first;
}

}  // namespace sayloom

/*
 * Builds the operating system text for reports by scanning an os-release file for its display name
 * and adding the kernel release from `uname`, with a fallback at each step so that a result always
 * comes back.
 */
#include "Base/SystemInformation.hpp"

#include <sys/utsname.h>

#include <sstream>

#include "Base/FileIO.hpp"

namespace sayloom::platform {
namespace {

// The value of one assignment of an os-release file: quotes removed, the
// backslash escapes of the format undone.
std::string osReleaseValue(std::string_view raw) {
    // The size test keeps a lone quote character from counting as both its own opening and closing
    // quote.
    if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
        raw = raw.substr(1, raw.size() - 2);
    }
    std::string value;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // A backslash that ends the value has nothing to escape and is kept.
        if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
        value += raw[i];
    }
    return value;
}

}  // namespace

KernelIdentity kernelIdentity() {
    struct utsname name {};
    if (::uname(&name) != 0) return {.machine = "unknown", .release = "unknown"};
    return {.machine = name.machine, .release = name.release};
}

std::string operatingSystemVersionText(const std::filesystem::path& osRelease, const KernelIdentity& kernel) {
    std::string pretty = "Linux";
    if (auto bytes = readFileBytes(osRelease)) {
        std::istringstream lines(*bytes);
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("PRETTY_NAME=")) {
                std::string value = osReleaseValue(std::string_view(line).substr(12));
                // Reading goes on to the end, so the last non-empty assignment wins and an empty
                // one leaves the earlier text.
                if (!value.empty()) pretty = value;
            }
        }
    }
    return pretty + ", kernel " + kernel.release;
}

std::string operatingSystemVersionText() {
    std::filesystem::path file = "/etc/os-release";
    std::error_code error;
    if (!std::filesystem::exists(file, error)) file = "/usr/lib/os-release";
    return operatingSystemVersionText(file, kernelIdentity());
}

}  // namespace sayloom::platform

#include "Base/ProgramLocation.hpp"

#include <string>
#include <string_view>

#include <unistd.h>

namespace sayloom::platform {

std::optional<std::filesystem::path> runningProgramPath() {
    std::string buffer(4096, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    // A full buffer may be a cut path; no program of ours lives that deep.
    if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(length));
    // The kernel marks a program whose file was replaced or removed since it
    // started; its folder, and what was installed beside it, is still the one.
    constexpr std::string_view deleted = " (deleted)";
    if (buffer.ends_with(deleted)) buffer.resize(buffer.size() - deleted.size());
    return std::filesystem::path(buffer);
}

}  // namespace sayloom::platform

#pragma once

#include <filesystem>
#include <string>

namespace sayloom::platform {

/// What the kernel says of the machine (`uname`).
struct KernelIdentity {
    /// The processor architecture the program runs as: "x86_64", "aarch64".
    std::string machine;
    /// The kernel's release: "6.1.0-18-amd64".
    std::string release;
};

/// Never fails: fields the kernel does not give are "unknown". Any thread.
KernelIdentity kernelIdentity();

/// The operating system's version text for reports: `PRETTY_NAME` of the
/// os-release file ("/etc/os-release", else "/usr/lib/os-release"), else
/// "Linux", followed by ", kernel " and the kernel release. Reads the disk on
/// every call; never fails; any thread.
std::string operatingSystemVersionText();
/// The same from a given os-release file (for tests).
std::string operatingSystemVersionText(const std::filesystem::path& osRelease, const KernelIdentity& kernel);

}  // namespace sayloom::platform

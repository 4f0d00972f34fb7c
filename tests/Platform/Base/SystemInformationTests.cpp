/*
 * Checks the text that describes the operating system: the pretty name from an os-release file,
 * followed by the kernel release. Rows use a fixed kernel identity and files in a temporary home;
 * the last checks ask the running system.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "Base/SystemInformation.hpp"
#include "TempHome.hpp"

namespace sayloom::platform {
namespace {

TEST(SystemInformation, OperatingSystemVersionText) {
    test::TempHome home;
    const KernelIdentity kernel{.machine = "x86_64", .release = "6.1.0-18-amd64"};
    struct Row {
        const char* name;
        std::optional<std::string> file;
        std::string expected;
    };
    for (const Row& row : {
             Row{"quoted", "NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
                 "Debian GNU/Linux 12 (bookworm), kernel 6.1.0-18-amd64"},
             Row{"single quotes and escapes", "PRETTY_NAME='Arch \\\"Linux\\\"'\n",
                 "Arch \"Linux\", kernel 6.1.0-18-amd64"},
             Row{"bare", "PRETTY_NAME=Fedora\n", "Fedora, kernel 6.1.0-18-amd64"},
             Row{"no pretty name", "NAME=Alpine\n", "Linux, kernel 6.1.0-18-amd64"},
             Row{"empty pretty name", "PRETTY_NAME=\"\"\n", "Linux, kernel 6.1.0-18-amd64"},
             Row{"no file", std::nullopt, "Linux, kernel 6.1.0-18-amd64"},
         }) {
        std::filesystem::path path = home.path() / (std::string(row.name) + ".os-release");
        // The "no file" row writes nothing, so its path does not exist and the name falls back to
        // "Linux", as with an empty or absent pretty name.
        if (row.file) test::writeFile(path, *row.file);
        EXPECT_EQ(operatingSystemVersionText(path, kernel), row.expected) << row.name;
    }
    EXPECT_FALSE(kernelIdentity().machine.empty());
    // The machine's own name is unknown here, so just the kernel part is looked for.
    EXPECT_NE(operatingSystemVersionText().find(", kernel " + kernelIdentity().release), std::string::npos);
}

}  // namespace
}  // namespace sayloom::platform

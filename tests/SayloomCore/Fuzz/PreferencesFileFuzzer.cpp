// Feeds any bytes to the preferences as the whole of a domain's file, as a
// hand edit or another program may leave it. Reading never fails nor crashes:
// the domain reads as an object, empty when the file cannot be read (nested
// past the system's one limit among those), and a change afterwards is read
// back as written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "Base/JsonParsing.hpp"
#include "Base/UserDefaults.hpp"
#include "FuzzChecks.hpp"

using sayloom::platform::Json;
using sayloom::platform::UserDefaults;

namespace {

const std::filesystem::path& preferencesFolder() {
    static const std::filesystem::path folder = [] {
        char pattern[] = "/tmp/sayloom-preferences-fuzz-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        if (made == nullptr) fuzz::fail("a scratch folder for the preferences");
        return std::filesystem::path(made);
    }();
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto file = preferencesFolder() / "fuzzed.json";
    std::filesystem::remove_all(preferencesFolder());
    std::filesystem::create_directories(preferencesFolder());
    {
        std::ofstream out(file, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    UserDefaults defaults("fuzzed", file);
    const Json all = defaults.dictionary();
    fuzz::check(all.is_object(), "the domain reads as an object");
    if (fuzz::nestingDepth(bytes) > sayloom::platform::maxJsonNestingDepth)
        fuzz::check(all.empty(), "a file nested past the limit reads as empty");
    // Every reader copies and compares what it reads: both recurse per level.
    const Json copy = all;
    fuzz::check(copy == defaults.dictionary(), "the domain reads the same twice");
    defaults.set("fuzz", 1);
    fuzz::check(defaults.integer("fuzz") == 1, "a change reads back");
    return 0;
}

#pragma once

#include <fstream>
#include <string>

namespace sayloom::test {

/// Whether this process has mapped a file whose name starts with `library`
/// (for example "libcurl.so"), as `/proc/self/maps` lists it now.
inline bool isLibraryMapped(const std::string& library) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("/" + library) != std::string::npos) return true;
    return false;
}

}  // namespace sayloom::test

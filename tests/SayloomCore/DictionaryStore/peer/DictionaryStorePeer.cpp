// A second program on the same dictionary folder, for the store's tests:
//   propose <folder> <prefix> <count>   propose <count> rules "<prefix>NNNN"
//   stream <folder> <prefix>            propose rules until killed
//   read <folder> <stop-file>           read and decode the file until <stop-file>
//                                       exists; prints the number of bad reads
//   hold <folder> <ready-file>          take the store's lock, create <ready-file>,
//                                       and keep the lock until killed
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "Base/AtomicFile.hpp"
#include "Base/FileLock.hpp"
#include "Dictionary/DictionaryStore.hpp"

using namespace sayloom;

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    std::string mode = argv[1];
    std::filesystem::path folder = argv[2];
    if (mode == "read") {
        std::filesystem::path stop = argv[3];
        long reads = 0, bad = 0;
        while (!std::filesystem::exists(stop)) {
            auto bytes = platform::readFileBytes(folder / "dictionary.json");
            if (!bytes) continue;
            ++reads;
            try {
                DictionaryDocument::decode(*bytes);
            } catch (const std::exception&) {
                ++bad;
            }
        }
        std::printf("%ld %ld\n", reads, bad);
        return 0;
    }
    if (mode == "hold") {
        auto lock = platform::FileLock::acquire(folder / ".dictionary.json.lock");
        if (!lock.isHeld()) return 1;
        if (platform::writeFileAtomically(argv[3], "")) return 1;
        for (;;) ::pause();
    }
    auto store = DictionaryStore::create({.directory = folder});
    std::string prefix = argv[3];
    long count = mode == "stream" ? -1 : std::stol(argv[4]);
    for (long i = 0; count < 0 || i < count; ++i) {
        char match[64];
        std::snprintf(match, sizeof match, "%s%05ld", prefix.c_str(), i);
        store->proposeReplacement(match, "value", {.source = "peer"});
    }
    return 0;
}

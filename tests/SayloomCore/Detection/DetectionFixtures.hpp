#pragma once

#include <filesystem>
#include <string>

#include <sys/stat.h>

#include "TempHome.hpp"

namespace sayloom::test {

namespace fs = std::filesystem;

inline void makeFolder(const fs::path& path) { fs::create_directories(path); }

inline void makeLink(const fs::path& target, const fs::path& link) {
    fs::create_directories(link.parent_path());
    fs::create_symlink(target, link);
}

inline void makeExecutable(const fs::path& path) {
    writeFile(path, "#!/bin/sh\n");
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

/// A Core ML Whisper model folder with its three components, each holding one
/// file of the given size.
inline void makeCoreMLModel(const fs::path& folder, std::size_t componentFileSize = 0) {
    for (const char* component : {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc", "TextDecoder.mlmodelc"}) {
        makeFolder(folder / component);
        if (componentFileSize > 0) writeFile(folder / component / "weights.bin", std::string(componentFileSize, 'w'));
    }
}

/// An MLX repository in the hub cache laid out as the hub's downloader leaves it:
/// data files in "blobs", a revision in "snapshots" whose files link to them, and
/// "refs/main" naming that revision.
inline fs::path makeMLXRepository(const fs::path& cache, const std::string& name, const std::string& revision = "rev1",
                                  std::size_t weightsSize = 100) {
    fs::path repository = cache / name;
    writeFile(repository / "blobs" / "config-blob", "{\"n_mels\": 128}");
    writeFile(repository / "blobs" / "weights-blob", std::string(weightsSize, 'x'));
    fs::path snapshot = repository / "snapshots" / revision;
    makeLink("../../blobs/config-blob", snapshot / "config.json");
    makeLink("../../blobs/weights-blob", snapshot / "weights.safetensors");
    writeFile(repository / "refs" / "main", revision + "\n");
    return snapshot;
}

}  // namespace sayloom::test

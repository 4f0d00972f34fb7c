#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "RawValueEnum.hpp"

namespace sayloom {

/// One engine of the local engine catalogue (`LocalEngineCatalog`), coded
/// under these member names.
struct LocalEngine {
    /// Which decoding interface runs the model: an encoder-decoder Whisper
    /// model that takes a prompt, or a transducer model that takes none. The
    /// raw value is what the file holds and what the worker is told.
    enum class Runtime { whisper, parakeet };

    /// Stable identifier; the value of the setting "selectedLocalEngine".
    std::string id;
    std::string name;
    /// The model repository on the model hub.
    std::string repo;
    Runtime runtime = Runtime::whisper;
    /// Python requirement specifiers, as "mlx-whisper==0.4.3".
    std::vector<std::string> packages;
    /// The lowest Python that runs the engine: major and minor version, "3.9".
    std::string minimumPython;
    /// Informational only.
    std::optional<std::int64_t> approximateDownloadMB;
    /// Informational only.
    std::optional<std::string> summary;

    /// `minimumPython` as (major, minor): the pieces between dots that read as
    /// decimal integers (optional sign, digits only); other pieces are skipped.
    /// No number gives (3, 0); one number gives a minor version of 0.
    std::pair<int, int> minimumPythonVersion() const;

    friend bool operator==(const LocalEngine&, const LocalEngine&) = default;
};

template <>
struct RawValues<LocalEngine::Runtime> {
    static constexpr std::array cases{std::pair{LocalEngine::Runtime::whisper, std::string_view("whisper")},
                                      std::pair{LocalEngine::Runtime::parakeet, std::string_view("parakeet")}};
};

}  // namespace sayloom

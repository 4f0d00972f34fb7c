#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sayloom::platform {

/// The "file://" form of a local path, as records written for people and other
/// programs carry file locations: the path's bytes percent-encoded except for
/// letters, digits and "!$&'()*+,-./:;=@_~", with one trailing "/" when the
/// location names a folder. A relative path is taken from the current folder.
std::string fileURLString(const std::filesystem::path& path, bool isDirectory);

/// The path of a "file://" URL with an empty or "localhost" host, percent-decoded,
/// without a trailing "/" (except for the root). Nothing for any other text, or
/// when a percent sign is not followed by two hexadecimal digits.
std::optional<std::filesystem::path> pathFromFileURLString(std::string_view url);

}  // namespace sayloom::platform

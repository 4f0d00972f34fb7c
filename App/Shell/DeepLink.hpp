#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sayloom {

/// What a `sayloom://` link asks for.
enum class DeepLinkAction { openSettings, openReplacements, activate };

/// A link of the application's scheme, read: its host and path lower-cased
/// (empty when absent; query and fragment dropped) and the action they name.
struct DeepLink {
    std::string host;
    std::string path;
    DeepLinkAction action = DeepLinkAction::activate;

    friend bool operator==(const DeepLink&, const DeepLink&) = default;
};

/// The link `url` names when its scheme is "sayloom" in any case; nothing for
/// another scheme or none. Host "settings" (any path) and "open" with path
/// "/settings" open the settings window; "replacements" and "/replacements"
/// the dictionary window; anything else only activates the application. Pure.
std::optional<DeepLink> parseDeepLink(std::string_view url);

}  // namespace sayloom

#pragma once

#include <string>
#include <string_view>

#include "Desktop/LoginItem.hpp"

namespace sayloom::platform {

/// The login item as an XDG autostart entry (Desktop Entry Specification 1.5).
class XdgAutostartLoginItem final : public LoginItem {
public:
    explicit XdgAutostartLoginItem(Options options);

    bool isEnabled() const override;
    void registerItem() override;
    void unregisterItem() override;

    std::filesystem::path entryPath() const;
    /// The whole entry as written.
    std::string entryText() const;

    /// One argument of an `Exec` value: in double quotes, with '"', '`', '$'
    /// and '\' escaped by a backslash and '%' doubled, then escaped once more
    /// as a string value ('\' doubled; line breaks and tabs as "\n", "\t", "\r").
    static std::string execArgument(std::string_view argument);

private:
    Options options_;
};

}  // namespace sayloom::platform

#pragma once

#include <array>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "RawValueEnum.hpp"

namespace sayloom {

/// What the guard looks at for one insertion.
struct InputContextSnapshot {
    bool isSecureInputActive = false;
    /// The focused application's identifier; on X11 the class field of its
    /// window's WM_CLASS.
    std::optional<std::string> frontmostBundleIdentifier;

    friend bool operator==(const InputContextSnapshot&, const InputContextSnapshot&) = default;
};

/// Why the replacement rules were skipped; coded by its raw value.
enum class InputContextSkipReason { secureInputActive, terminalAppExcluded };

template <>
struct RawValues<InputContextSkipReason> {
    static constexpr std::array cases{
        std::pair{InputContextSkipReason::secureInputActive, std::string_view("secureInputActive")},
        std::pair{InputContextSkipReason::terminalAppExcluded, std::string_view("terminalAppExcluded")},
    };
};

/// What one insertion may do.
struct InputContextPolicy {
    using SkipReason = InputContextSkipReason;

    bool shouldApplyReplacements = true;
    bool shouldAutoPaste = true;
    std::optional<SkipReason> skipReason;

    friend bool operator==(const InputContextPolicy&, const InputContextPolicy&) = default;
};

/// Decides, for one insertion, whether the user's replacement rules apply
/// and whether the text may be pasted: nothing is pasted and no rule runs
/// while another program holds the keyboard (a password prompt), and the
/// rules can be kept out of terminals. The providers stand for the desktop;
/// the defaults ask the session of this run (`currentDesktopSession`).
///
/// Writes no log lines. The live queries block on a round trip to the
/// display; call them on the main queue, where the success path runs.
struct InputContextGuard {
    std::function<bool()> secureInputProvider;
    std::function<std::optional<std::string>()> frontmostBundleProvider;
    std::set<std::string> terminalBundleIDs;

    /// The terminals whose paste is Control+Shift+V, by WM_CLASS class as
    /// each program sets it: kitty, WezTerm, Ghostty, Warp, GNOME Terminal,
    /// Konsole, Alacritty, Xfce Terminal, Tilix, Terminator, LXTerminal, MATE
    /// Terminal and QTerminal. xterm is not among them: it pastes with
    /// neither chord, so its text stays on the clipboard.
    static const std::set<std::string>& defaultTerminalBundleIDs();

    /// Another program holds the keyboard now (a probe grab is refused);
    /// false without a display.
    static bool isSecureInputActive();
    /// The WM_CLASS class of the focused window; nothing without a display
    /// or a focused window with a class.
    static std::optional<std::string> frontmostBundleIdentifier();
    /// False for an absent or empty identifier, else exact membership.
    static bool isTerminalBundleIdentifier(const std::optional<std::string>& identifier,
                                           const std::set<std::string>& terminalBundleIDs);
    /// The decision table: secure input first (no rules, no paste), then an
    /// excluded terminal when `skipReplacementsInTerminals` (no rules, paste
    /// still), else everything allowed.
    static InputContextPolicy evaluate(const InputContextSnapshot& snapshot, bool skipReplacementsInTerminals,
                                       const std::set<std::string>& terminalBundleIDs);
    /// `evaluate` on the live desktop with the default terminal set.
    static InputContextPolicy currentSystemPolicy(bool skipReplacementsInTerminals);
    /// The guard over the live desktop and the default terminal set.
    static InputContextGuard system();

    /// Asks the secure-input provider, then the frontmost provider.
    InputContextSnapshot currentSnapshot() const;
    InputContextPolicy currentPolicy(bool skipReplacementsInTerminals) const;
    /// Whether the focused application is one of `terminalBundleIDs`,
    /// whatever the setting says.
    bool isFrontmostTerminalApp() const;
};

}  // namespace sayloom

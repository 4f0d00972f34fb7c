/*
 * Turns the state of the desktop into a policy for one text insertion. The static queries ask the
 * current desktop session, system() wraps them as callbacks in a guard, and currentPolicy() takes
 * one snapshot through those callbacks and passes it to evaluate(). That last step depends on its
 * arguments alone, so the decision can be run on a made-up snapshot without a display.
 */
#include "Security/InputContextGuard.hpp"

#include "Support/DesktopConnection.hpp"

namespace sayloom {

// Built on the first call and shared from then on. Matching is case-sensitive, so "Alacritty" is
// found and "alacritty" is not.
const std::set<std::string>& InputContextGuard::defaultTerminalBundleIDs() {
    static const std::set<std::string> classes = {
        "kitty",                   // kitty
        "org.wezfurlong.wezterm",  // WezTerm
        "com.mitchellh.ghostty",   // Ghostty
        "dev.warp.Warp",           // Warp
        "Gnome-terminal",          // GNOME Terminal
        "konsole",                 // Konsole
        "Alacritty",               // Alacritty
        "Xfce4-terminal",          // Xfce Terminal
        "Tilix",                   // Tilix
        "Terminator",              // Terminator
        "Lxterminal",              // LXTerminal
        "Mate-terminal",           // MATE Terminal
        "qterminal",               // QTerminal
    };
    return classes;
}

bool InputContextGuard::isSecureInputActive() {
    const auto session = currentDesktopSession();
    return session && session->isKeyboardGrabbedElsewhere();
}

std::optional<std::string> InputContextGuard::frontmostBundleIdentifier() {
    const auto session = currentDesktopSession();
    if (!session) return std::nullopt;
    return session->focusedWindowClass();
}

bool InputContextGuard::isTerminalBundleIdentifier(const std::optional<std::string>& identifier,
                                                   const std::set<std::string>& terminalBundleIDs) {
    return identifier && !identifier->empty() && terminalBundleIDs.count(*identifier) > 0;
}

InputContextPolicy InputContextGuard::evaluate(const InputContextSnapshot& snapshot, bool skipReplacementsInTerminals,
                                               const std::set<std::string>& terminalBundleIDs) {
    // Tested first so that it wins when both cases hold: with the keyboard grabbed, "kitty"
    // focused and the setting on, the result forbids pasting, whereas the terminal case below
    // would allow it.
    if (snapshot.isSecureInputActive)
        return {.shouldApplyReplacements = false,
                .shouldAutoPaste = false,
                .skipReason = InputContextSkipReason::secureInputActive};
    if (skipReplacementsInTerminals &&
        isTerminalBundleIdentifier(snapshot.frontmostBundleIdentifier, terminalBundleIDs))
        return {.shouldApplyReplacements = false,
                .shouldAutoPaste = true,
                .skipReason = InputContextSkipReason::terminalAppExcluded};
    return {.shouldApplyReplacements = true, .shouldAutoPaste = true, .skipReason = std::nullopt};
}

InputContextPolicy InputContextGuard::currentSystemPolicy(bool skipReplacementsInTerminals) {
    return system().currentPolicy(skipReplacementsInTerminals);
}

// The lambdas query the desktop at each call, not here, so a guard can be kept and still see the
// current focus.
InputContextGuard InputContextGuard::system() {
    return {.secureInputProvider = [] { return isSecureInputActive(); },
            .frontmostBundleProvider = [] { return frontmostBundleIdentifier(); },
            .terminalBundleIDs = defaultTerminalBundleIDs()};
}

InputContextSnapshot InputContextGuard::currentSnapshot() const {
    // Both providers run even when this one returns true, and both must be set: calling an empty
    // std::function throws.
    const bool secure = secureInputProvider();
    return {.isSecureInputActive = secure, .frontmostBundleIdentifier = frontmostBundleProvider()};
}

InputContextPolicy InputContextGuard::currentPolicy(bool skipReplacementsInTerminals) const {
    return evaluate(currentSnapshot(), skipReplacementsInTerminals, terminalBundleIDs);
}

// Does not ask the secure-input provider, so a true result does not mean that pasting is allowed.
bool InputContextGuard::isFrontmostTerminalApp() const {
    return isTerminalBundleIdentifier(frontmostBundleProvider(), terminalBundleIDs);
}

}  // namespace sayloom

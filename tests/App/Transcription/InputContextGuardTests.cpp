/*
 * Checks the rules that decide whether dictated text may have replacements applied and be pasted
 * automatically, given secure input and the focused window's class. One table of cases runs twice,
 * through the static decision and through a guard that gathers the same facts from provider
 * callbacks, so the two routes cannot drift apart. Further tests fix the default terminal list,
 * the order and number of provider calls, and the text form of the skip reasons.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "Security/InputContextGuard.hpp"

namespace sayloom {
namespace {

using GuardReason = InputContextPolicy::SkipReason;

// An absent frontmost means no window has the focus, while an empty string means a focused window
// without a class; both end up allowed, but they are separate inputs.
struct GuardRow {
    std::string name;
    bool secure;
    std::optional<std::string> frontmost;
    bool skipInTerminals;
    InputContextPolicy expected;
};

constexpr InputContextPolicy guardAllowed{.shouldApplyReplacements = true, .shouldAutoPaste = true, .skipReason = {}};

TEST(InputContextGuardTest, DecisionTableTakesTheFirstRowThatApplies) {
    // Secure input blocks both replacements and pasting, whereas a listed terminal loses only the
    // replacements and is still pasted into.
    const InputContextPolicy secure{false, false, GuardReason::secureInputActive};
    const InputContextPolicy terminal{false, true, GuardReason::terminalAppExcluded};
    // The first row satisfies both conditions, so it fails if the terminal check ever comes first.
    // The near misses, such as "Kitty" for "kitty", fail if matching becomes case-insensitive or
    // accepts instance names.
    const std::vector<GuardRow> rows = {
        {"secure input beats a listed terminal", true, "kitty", true, secure},
        {"secure input alone", true, std::nullopt, false, secure},
        {"listed terminal, setting off", false, "kitty", false, guardAllowed},
        {"listed terminal, setting on", false, "kitty", true, terminal},
        {"GNOME Terminal by its class", false, "Gnome-terminal", true, terminal},
        {"Xfce Terminal by its class", false, "Xfce4-terminal", true, terminal},
        {"Xfce Terminal's instance name is not its class", false, "xfce4-terminal", true, guardAllowed},
        {"membership is exact: case counts", false, "Kitty", true, guardAllowed},
        {"membership is exact: the instance name is not the class", false, "gnome-terminal-server", true, guardAllowed},
        {"xterm is no listed terminal", false, "XTerm", true, guardAllowed},
        {"no focused window", false, std::nullopt, true, guardAllowed},
        {"a window without a class", false, "", true, guardAllowed},
        {"any other program", false, "firefox", true, guardAllowed},
    };
    const auto& terminals = InputContextGuard::defaultTerminalBundleIDs();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const InputContextSnapshot snapshot{.isSecureInputActive = row.secure,
                                            .frontmostBundleIdentifier = row.frontmost};
        EXPECT_EQ(InputContextGuard::evaluate(snapshot, row.skipInTerminals, terminals), row.expected);
        // The same answer through a guard over providers.
        const InputContextGuard guard{.secureInputProvider = [&] { return row.secure; },
                                      .frontmostBundleProvider = [&] { return row.frontmost; },
                                      .terminalBundleIDs = terminals};
        EXPECT_EQ(guard.currentSnapshot(), snapshot);
        EXPECT_EQ(guard.currentPolicy(row.skipInTerminals), row.expected);
    }
}

// The classes as `xprop WM_CLASS` shows them for Debian's packages.
TEST(InputContextGuardTest, DefaultTerminalsAreTheClassNamesTheProgramsSet) {
    // The whole set is compared, so adding or removing a default terminal has to be matched here;
    // the order of the names does not matter.
    EXPECT_EQ(InputContextGuard::defaultTerminalBundleIDs(),
              (std::set<std::string>{"kitty", "org.wezfurlong.wezterm", "com.mitchellh.ghostty", "dev.warp.Warp",
                                     "Gnome-terminal", "konsole", "Alacritty", "Xfce4-terminal", "Tilix",
                                     "Terminator", "Lxterminal", "Mate-terminal", "qterminal"}));
}

TEST(InputContextGuardTest, ProvidersAreAskedOnceInOrderAndTheTerminalQuestionIgnoresTheSetting) {
    std::vector<std::string> asked;
    const InputContextGuard guard{.secureInputProvider =
                                      [&] {
                                          asked.push_back("secure");
                                          return false;
                                      },
                                  .frontmostBundleProvider =
                                      [&] {
                                          asked.push_back("frontmost");
                                          return std::optional<std::string>("my.terminal");
                                      },
                                  .terminalBundleIDs = {"my.terminal"}};
    // The focused window is a listed terminal, yet the setting is off, so the policy allows
    // everything. Both providers are still asked, exactly once and secure input first.
    EXPECT_EQ(guard.currentPolicy(false), guardAllowed);
    EXPECT_EQ(asked, (std::vector<std::string>{"secure", "frontmost"}));
    asked.clear();
    // This question takes no setting and never consults secure input, so it answers true where the
    // policy above saw no reason to skip.
    EXPECT_TRUE(guard.isFrontmostTerminalApp());
    EXPECT_EQ(asked, (std::vector<std::string>{"frontmost"}));
}

TEST(InputContextGuardTest, SkipReasonIsCodedByItsRawValue) {
    for (const auto& [reason, text] : {std::pair{GuardReason::secureInputActive, "secureInputActive"},
                                       std::pair{GuardReason::terminalAppExcluded, "terminalAppExcluded"}}) {
        EXPECT_EQ(rawValue(reason), text);
        EXPECT_EQ(nlohmann::json(reason), nlohmann::json(text));
        // Decoding must give back the same reason, so renaming a raw value would break JSON that
        // already holds the old text.
        EXPECT_EQ(nlohmann::json(text).get<GuardReason>(), reason);
    }
    // Parsing accepts exact text only: a different case, an empty string, a fragment and a
    // trailing space each give no value instead of a nearest match.
    for (const auto* text : {"SecureInputActive", "", "terminal", "secureInputActive "})
        EXPECT_EQ(fromRawValue<GuardReason>(text), std::nullopt) << text;
}

}  // namespace
}  // namespace sayloom

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "HotkeyManagerFixture.hpp"

namespace sayloom {
namespace {

using test::hotkeyEvdevK;
using test::hotkeyEvdevL;
using test::hotkeyEvdevV;
using test::hotkeyPump;
using test::hotkeyWaitFor;
using test::MultiHotkeyManagerTest;

TEST(MultiHotkeyManagerParsingTest, StoredStringsGiveTheirKeyCodesAndMasks) {
    struct Row {
        std::string string;
        std::optional<std::uint16_t> keyCode;
        std::uint32_t carbonMask;
    };
    const std::vector<Row> rows{
        {"Option+V", 9, 2048},
        {"Option+L", 37, 2048},
        {"Cmd+Shift+Space", 49, 768},
        {"ctrl+alt+k", 40, 6144},
        {"Command+Control+`", 50, 4352},
        {"Option+A", 0, 2048},
        {"Option+space", 49, 2048},
        {"SHIFT+SPACE", 49, 512},
        {"Ctrl+Option+Shift+Cmd+/", 44, 6912},
        {"V", 9, 0},
        {"Option+V+Q", 12, 2048},
        {"Option+Shift", std::nullopt, 2560},
        {"Option+F5", std::nullopt, 2048},
        {"Option+", std::nullopt, 2048},
        {"Option + V", std::nullopt, 0},
        {"Option+Q+F5", std::nullopt, 2048},
        {"", std::nullopt, 0},
    };
    for (const auto& row : rows) {
        const auto parsed = MultiHotkeyManager::parseHotkeyString(row.string);
        EXPECT_EQ(parsed.keyCode, row.keyCode) << row.string;
        EXPECT_EQ(MultiHotkeyManager::getCarbonFlagsFromCocoaFlags(parsed.modifiers), row.carbonMask) << row.string;
    }
}

TEST(MultiHotkeyManagerParsingTest, StatusesSignatureAndActionsReadAsTheLogWritesThem) {
    const std::vector<std::pair<std::int32_t, std::string>> statuses{
        {-50, "invalid parameter"},
        {-9866, "handler already installed"},
        {-9868, "internal Carbon error"},
        {-9878, "hotkey already registered by another process"},
        {-1, "OSStatus -1"},
        {0, "OSStatus 0"},
    };
    for (const auto& [status, text] : statuses) EXPECT_EQ(MultiHotkeyManager::carbonErrorDescription(status), text);
    EXPECT_EQ(fourCharCodeValue("swat"), 0x73776174u);
    EXPECT_EQ(MultiHotkeyManager::signature(), 0x73776174u);
    EXPECT_EQ(fourCharCodeValue(""), 0u);
    EXPECT_EQ(fourCharCodeValue("\xC3\xA9"), 0u);
    EXPECT_EQ(rawValue(HotkeyAction::recordToggle), "recordToggle");
    EXPECT_EQ(rawValue(HotkeyAction::liveToggle), "liveToggle");
}

TEST_F(MultiHotkeyManagerTest, TheDefaultsAreRegisteredAsLoggedAndEachPressReachesItsAction) {
    makeManager();
    EXPECT_EQ(record(HotkeyAction::recordToggle).id, (EventHotKeyID{0x73776174u, 1}));
    EXPECT_EQ(record(HotkeyAction::liveToggle).id, (EventHotKeyID{0x73776174u, 2}));
    EXPECT_TRUE(record(HotkeyAction::recordToggle).hotKeyRef);
    EXPECT_TRUE(record(HotkeyAction::liveToggle).hotKeyRef);
    const auto lines = log();
    EXPECT_EQ(lines.count("Registering hotkey 'Option+V' -> keyCode 9, carbon modifiers 2048 for action: recordToggle",
                          "INFO"),
              1u);
    EXPECT_EQ(lines.count("Registering hotkey 'Option+L' -> keyCode 37, carbon modifiers 2048 for action: liveToggle",
                          "INFO"),
              1u);
    EXPECT_EQ(lines.count("Hotkey registered successfully for action: recordToggle", "INFO"), 1u);
    EXPECT_EQ(lines.count("Hotkey registered successfully for action: liveToggle", "INFO"), 1u);
    EXPECT_EQ(lines.count("MultiHotkeyManager initialized. Record hotkey: Option+V, Live hotkey: Option+L", "INFO"),
              1u);

    ASSERT_TRUE(xdotool({"key", "alt+v"}));
    ASSERT_TRUE(pressMarkerAndWait());
    EXPECT_EQ(delegate_->actions, (std::vector{HotkeyAction::recordToggle, HotkeyAction::liveToggle}));
    EXPECT_EQ(log().count("Hotkey triggered for action: recordToggle", "INFO"), 1u);
}

TEST_F(MultiHotkeyManagerTest, OnePhysicalPressIsOneCallHoweverLongItIsHeldAndWhateverTheLocks) {
    struct Row {
        std::string name;
        std::vector<std::string> locks;
        std::vector<std::string> press;
    };
    const std::vector<Row> rows{
        {"pressed once", {}, {"key", "alt+v"}},
        // The server repeats the key about 16 times a second while it is held.
        {"held for 1.5 s", {}, {"keydown", "alt+v", "sleep", "1.5", "keyup", "alt+v"}},
        {"Num Lock on", {"Num_Lock"}, {"key", "alt+v"}},
        {"Caps Lock on", {"Caps_Lock"}, {"key", "alt+v"}},
        {"both locks on", {"Num_Lock", "Caps_Lock"}, {"key", "alt+v"}},
        // Alt let go before V: the press still counts once.
        {"Alt released first", {}, {"keydown", "alt+v", "keyup", "alt", "keyup", "v"}},
    };
    makeManager();
    for (const auto& row : rows) {
        delegate_->actions.clear();
        for (const auto& lock : row.locks) ASSERT_TRUE(xdotool({"key", lock})) << row.name;
        ASSERT_TRUE(xdotool(row.press)) << row.name;
        ASSERT_TRUE(pressMarkerAndWait()) << row.name;
        for (const auto& lock : row.locks) ASSERT_TRUE(xdotool({"key", lock})) << row.name;
        EXPECT_EQ(delegate_->actions, (std::vector{HotkeyAction::recordToggle, HotkeyAction::liveToggle})) << row.name;
    }
}

TEST_F(MultiHotkeyManagerTest, AHeldChordCountsOnceWhenItGoesDownAndTheServersRepeatsAreNotPresses) {
    // Repeats start 100 ms after the press and come every 20 ms.
    ASSERT_TRUE(display().setKeyRepeat(std::chrono::milliseconds(100), std::chrono::milliseconds(20)));
    struct Row {
        std::string held;
        HotkeyAction action;
        // The other hotkey, pressed after the release: every repeat has been
        // handled once it arrives.
        std::string marker;
        HotkeyAction markerAction;
    };
    const std::vector<Row> rows{
        {"alt+v", HotkeyAction::recordToggle, "alt+l", HotkeyAction::liveToggle},
        {"alt+l", HotkeyAction::liveToggle, "alt+v", HotkeyAction::recordToggle},
    };
    makeManager();
    for (const auto& row : rows) {
        delegate_->actions.clear();
        ASSERT_TRUE(xdotool({"keydown", row.held})) << row.held;
        // The take starts while the key is still down, not at its release.
        ASSERT_TRUE(hotkeyWaitFor([&] { return !delegate_->actions.empty(); })) << row.held;
        // Well past the repeat delay: some 25 repeats reach the grab.
        ASSERT_TRUE(xdotool({"sleep", "0.6", "keyup", row.held})) << row.held;
        ASSERT_TRUE(xdotool({"key", row.marker})) << row.held;
        ASSERT_TRUE(hotkeyWaitFor([&] { return delegate_->actions.back() == row.markerAction; })) << row.held;
        EXPECT_EQ(delegate_->actions, (std::vector{row.action, row.markerAction})) << row.held;
    }
    ASSERT_TRUE(display().setKeyRepeat(std::chrono::milliseconds(660), std::chrono::milliseconds(40)));
}

TEST_F(MultiHotkeyManagerTest, ALayoutChangeWhileRunningKeepsEachHotkeyOnItsLetter) {
    struct Row {
        std::vector<std::string> layout;
        // How xdotool names Alt+V and Alt+L on that layout, and a chord on the
        // key where V was before (nothing: the same key).
        std::string recordChord;
        std::string liveChord;
        std::optional<std::string> oldKeyOfV;
    };
    const std::vector<Row> rows{
        // Dvorak moves V to the US "." key and puts K where V was.
        {{"us", "-variant", "dvorak"}, "alt+v", "alt+l", "alt+k"},
        // No group types a Latin V: the hotkeys stay on the US positions.
        {{"ru"}, "alt+Cyrillic_em", "alt+Cyrillic_de", "alt+Cyrillic_yu"},
        // A Latin group beside a Cyrillic one holds the letters.
        {{"-layout", "ru,us", "-variant", ",dvorak"}, "alt+v", "alt+l", std::nullopt},
        {{"us"}, "alt+v", "alt+l", "alt+period"},
    };
    test::UsLayoutRestorer restorer{display()};
    makeManager();
    for (const auto& row : rows) {
        delegate_->actions.clear();
        ASSERT_TRUE(display().runTool("setxkbmap", row.layout, hotkeyPump)) << row.recordChord;
        // The server told the hotkey connection before the tool ended.
        ASSERT_TRUE(settleMainQueue());
        hotkeyPump();
        if (row.oldKeyOfV) ASSERT_TRUE(xdotool({"key", *row.oldKeyOfV})) << *row.oldKeyOfV;
        ASSERT_TRUE(xdotool({"key", row.recordChord})) << row.recordChord;
        ASSERT_TRUE(pressMarkerAndWait(row.liveChord)) << row.liveChord;
        EXPECT_EQ(delegate_->actions, (std::vector{HotkeyAction::recordToggle, HotkeyAction::liveToggle}))
            << row.recordChord;
    }
}

TEST_F(MultiHotkeyManagerTest, ASwitchOfTheLayoutGroupMovesEachHotkeyToItsLetterInThatGroup) {
    test::UsLayoutRestorer restorer{display()};
    // US first, Dvorak second. The keys by X keycode: Alt 64; the US keys
    // V 55, L 46, "." 60 and P 33, where Dvorak has K, N, V and L.
    constexpr unsigned int alt = 64;
    struct Row {
        unsigned int group;
        unsigned int v;
        unsigned int l;
        // Where V is in the other group.
        unsigned int oldV;
    };
    const std::vector<Row> rows{{1, 60, 33, 55}, {0, 55, 46, 60}};
    ASSERT_TRUE(display().runTool("setxkbmap", {"-layout", "us,us", "-variant", ",dvorak"}, hotkeyPump));
    makeManager();
    for (const auto& row : rows) {
        delegate_->actions.clear();
        ASSERT_TRUE(display().lockLayoutGroup(row.group));
        // The server told the hotkey connection before the lock returned.
        ASSERT_TRUE(settleMainQueue());
        hotkeyPump();
        ASSERT_TRUE(display().pressKeycodes({alt, row.oldV})) << row.group;
        ASSERT_TRUE(display().pressKeycodes({alt, row.v})) << row.group;
        ASSERT_TRUE(display().pressKeycodes({alt, row.l})) << row.group;
        ASSERT_TRUE(hotkeyWaitFor([&] { return delegate_->actions.size() >= 2; })) << row.group;
        EXPECT_EQ(delegate_->actions, (std::vector{HotkeyAction::recordToggle, HotkeyAction::liveToggle})) << row.group;
    }
}

TEST_F(MultiHotkeyManagerTest, AChordAnotherProgramHoldsIsLoggedWithItsStatusAndTheRestRunsOn) {
    auto other = platform::GlobalHotkeys::open(display().name(), [](std::uint32_t) {});
    ASSERT_TRUE(other);
    ASSERT_EQ(grabElsewhere(*other, hotkeyEvdevV), std::nullopt);

    makeManager();
    EXPECT_FALSE(record(HotkeyAction::recordToggle).hotKeyRef);
    EXPECT_TRUE(record(HotkeyAction::liveToggle).hotKeyRef);
    EXPECT_EQ(log().count("Failed to register hotkey 'Option+V'. Status: -9878 "
                          "(hotkey already registered by another process)",
                          "ERROR"),
              1u);
    // The live hotkey still works, and Alt+V goes to the program that holds it.
    ASSERT_TRUE(xdotool({"key", "alt+v"}));
    ASSERT_TRUE(pressMarkerAndWait());
    EXPECT_EQ(delegate_->actions, std::vector{HotkeyAction::liveToggle});

    // Once the other program lets go, the next change of the setting takes it.
    other.reset();
    store_->hotkey = "Option+V";
    EXPECT_TRUE(record(HotkeyAction::recordToggle).hotKeyRef);
}

// The tool stores any text as a hotkey; one whose key the hotkeys do not know
// leaves the action its default instead of no hotkey at all.
TEST_F(MultiHotkeyManagerTest, AStringNamingNoKeyTheHotkeysKnowRegistersTheActionsDefault) {
    struct Row {
        HotkeyAction action;
        std::string stored;
    };
    const std::vector<Row> rows{
        {HotkeyAction::recordToggle, "F5"},
        {HotkeyAction::recordToggle, "Banana"},
        {HotkeyAction::recordToggle, ""},
        {HotkeyAction::recordToggle, "Option+"},
        {HotkeyAction::recordToggle, "Option+\xC3\xA9"},
        // The empty piece after the last "+" is the key the string names.
        {HotkeyAction::recordToggle, "V+Option+"},
        {HotkeyAction::recordToggle, "Option+Shift"},
        {HotkeyAction::recordToggle, "Option + V"},
        {HotkeyAction::liveToggle, "F5"},
        {HotkeyAction::liveToggle, "V+Option+"},
    };
    // Stored before the start, as after a restart.
    store_->hotkey = "Banana+";
    store_->liveHotkey = "Option+F5";
    makeManager();
    const auto warning = [](const std::string& stored, HotkeyAction action) {
        const std::string fallback = action == HotkeyAction::recordToggle ? "Option+V" : "Option+L";
        return "Hotkey '" + stored + "' names no key the hotkeys know; registering the default '" + fallback +
               "' for action: " + std::string(rawValue(action));
    };
    EXPECT_EQ(log().count(warning("Banana+", HotkeyAction::recordToggle), "WARN"), 1u);
    EXPECT_EQ(log().count(warning("Option+F5", HotkeyAction::liveToggle), "WARN"), 1u);
    ASSERT_TRUE(xdotool({"key", "alt+v"}));
    ASSERT_TRUE(pressMarkerAndWait());
    EXPECT_EQ(delegate_->actions, (std::vector{HotkeyAction::recordToggle, HotkeyAction::liveToggle}));
    for (const auto& row : rows) {
        const bool recordAction = row.action == HotkeyAction::recordToggle;
        (recordAction ? store_->hotkey : store_->liveHotkey) = row.stored;
        // The stored text stays as the user wrote it.
        EXPECT_EQ((recordAction ? manager_->recordHotkey : manager_->liveHotkey).get(), row.stored);
        EXPECT_EQ(log().count(warning(row.stored, row.action), "WARN"), 1u) << row.stored;
        EXPECT_EQ(MultiHotkeyManager::hotkeyInEffect(row.action, store_->hotkey.get(), store_->liveHotkey.get()),
                  recordAction ? "Option+V" : "Option+L")
            << row.stored;
        ASSERT_TRUE(record(row.action).hotKeyRef) << row.stored;
        delegate_->actions.clear();
        ASSERT_TRUE(xdotool({"key", recordAction ? "alt+v" : "alt+l"})) << row.stored;
        EXPECT_TRUE(hotkeyWaitFor([&] { return !delegate_->actions.empty(); })) << row.stored;
        EXPECT_EQ(delegate_->actions, std::vector{row.action}) << row.stored;
    }
    EXPECT_EQ(log().count("no valid key code found", "ERROR"), 0u);
    // A string the hotkeys can grab is in effect as it stands.
    EXPECT_EQ(MultiHotkeyManager::hotkeyInEffect(HotkeyAction::recordToggle, "Ctrl+Shift+K", "Option+L"),
              "Ctrl+Shift+K");
    EXPECT_EQ(MultiHotkeyManager::hotkeyInEffect(HotkeyAction::liveToggle, "Option+V", "q"), "Option+L");
}

TEST_F(MultiHotkeyManagerTest, AStringWithoutAModifierNeverTakesATypingKeyFromOtherPrograms) {
    struct Row {
        HotkeyAction action;
        std::string stored;
        // The typing key that the string names without a modifier (evdev
        // code): it stays free, and the action's default is grabbed instead.
        std::optional<std::uint32_t> bareKey;
        // How xdotool presses the chord grabbed; empty: none is.
        std::string press;
    };
    const std::vector<Row> rows{
        {HotkeyAction::recordToggle, "Banana+Q", 16, "alt+v"},
        {HotkeyAction::recordToggle, "Q", 16, "alt+v"},
        {HotkeyAction::recordToggle, "Space", 57, "alt+v"},
        {HotkeyAction::recordToggle, "1", 2, "alt+v"},
        {HotkeyAction::recordToggle, "/", 53, "alt+v"},
        {HotkeyAction::liveToggle, "l", 38, "alt+l"},
        // Function keys type nothing; this one has no key the manager knows,
        // and its own warning.
        {HotkeyAction::recordToggle, "F5", std::nullopt, "alt+v"},
        {HotkeyAction::recordToggle, "Shift+Q", std::nullopt, "shift+q"},
        {HotkeyAction::recordToggle, "Option+V", std::nullopt, "alt+v"},
    };
    makeManager();
    auto other = platform::GlobalHotkeys::open(display().name(), [](std::uint32_t) {});
    ASSERT_TRUE(other);
    for (const auto& row : rows) {
        const bool recordAction = row.action == HotkeyAction::recordToggle;
        (recordAction ? store_->hotkey : store_->liveHotkey) = row.stored;
        EXPECT_EQ((recordAction ? manager_->recordHotkey : manager_->liveHotkey).get(), row.stored);
        const std::string fallback = recordAction ? "Option+V" : "Option+L";
        const auto warnings = log().count("Hotkey '" + row.stored +
                                              "' has no modifier and would take a typing key from every program; "
                                              "registering the default '" +
                                              fallback + "' for action: " + std::string(rawValue(row.action)),
                                          "WARN");
        EXPECT_EQ(warnings, row.bareKey ? 1u : 0u) << row.stored;
        if (row.bareKey) {
            EXPECT_EQ(other->grab(1, {.evdevCode = *row.bareKey}), std::nullopt) << row.stored;
            other->ungrab(1);
        }
        EXPECT_EQ(record(row.action).hotKeyRef.has_value(), !row.press.empty()) << row.stored;
        if (row.press.empty()) continue;
        delegate_->actions.clear();
        ASSERT_TRUE(xdotool({"key", row.press})) << row.stored;
        EXPECT_TRUE(hotkeyWaitFor([&] { return !delegate_->actions.empty(); })) << row.stored;
        EXPECT_EQ(delegate_->actions, std::vector{row.action}) << row.stored;
    }
    EXPECT_EQ(log().count("Hotkey 'F5' names no key the hotkeys know", "WARN"), 1u);
    EXPECT_EQ(log().count("has no modifier", "WARN"), 6u);
}

// One key must never start a take and live dictation together: a default
// gives way to the chord that the other action's own string holds, and two
// strings of one chord leave it to dictation; the action that gives way has
// no hotkey.
TEST_F(MultiHotkeyManagerTest, OneChordNeverStartsBothActions) {
    struct Row {
        std::string hotkey;
        std::string liveHotkey;
        // What each action has in effect; nothing: no hotkey at all.
        std::optional<std::string> record;
        std::optional<std::string> live;
        // Pressed in order; the last one reaches an action, so every press
        // before it has been handled once its action is there.
        std::vector<std::string> presses;
        std::vector<HotkeyAction> expected;
    };
    const auto conflict = [](const std::string& stored, const std::string& why, const std::string& fallback,
                             HotkeyAction action) {
        const auto other = action == HotkeyAction::recordToggle ? HotkeyAction::liveToggle : HotkeyAction::recordToggle;
        return "Hotkey '" + stored + "' " + why + ", and its default '" + fallback + "' is the hotkey of action " +
               std::string(rawValue(other)) + "; registering no hotkey for action: " + std::string(rawValue(action));
    };
    const auto shared = [](const std::string& stored) {
        return "Hotkey '" + stored +
               "' is also the hotkey of action recordToggle; registering no hotkey for action: "
               "liveToggle";
    };
    const std::string noKey = "names no key the hotkeys know";
    const std::string bare = "has no modifier and would take a typing key from every program";
    const std::vector<Row> rows{
        {"F5", "Option+V", std::nullopt, "Option+V", {"alt+l", "alt+v"}, {HotkeyAction::liveToggle}},
        // The same chord, however it is spelt.
        {"F5", "alt+v", std::nullopt, "alt+v", {"alt+v"}, {HotkeyAction::liveToggle}},
        {"q", "Option+V", std::nullopt, "Option+V", {"alt+v"}, {HotkeyAction::liveToggle}},
        {"Option+L", "F5", "Option+L", std::nullopt, {"alt+v", "alt+l"}, {HotkeyAction::recordToggle}},
        {"Option+L", "l", "Option+L", std::nullopt, {"alt+l"}, {HotkeyAction::recordToggle}},
        // Both strings name one chord: dictation keeps it.
        {"Option+L", "Option+L", "Option+L", std::nullopt, {"alt+l"}, {HotkeyAction::recordToggle}},
        {"Option+V", "alt+v", "Option+V", std::nullopt, {"alt+l", "alt+v"}, {HotkeyAction::recordToggle}},
        {"ctrl+shift+k",
         "Shift+Control+K",
         "ctrl+shift+k",
         std::nullopt,
         {"alt+l", "ctrl+shift+k"},
         {HotkeyAction::recordToggle}},
        // A default that the other action does not hold stays in effect.
        {"F5",
         "Option+K",
         "Option+V",
         "Option+K",
         {"alt+v", "alt+k"},
         {HotkeyAction::recordToggle, HotkeyAction::liveToggle}},
        {"F5",
         "F5",
         "Option+V",
         "Option+L",
         {"alt+v", "alt+l"},
         {HotkeyAction::recordToggle, HotkeyAction::liveToggle}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.hotkey + " / " + row.liveHotkey);
        // Stored before the start, as after a restart.
        manager_.reset();
        store_->hotkey = row.hotkey;
        store_->liveHotkey = row.liveHotkey;
        const auto before = log();
        makeManager();
        const auto lines = log();
        // The lines this start wrote.
        const auto added = [&](const std::string& text, const std::string& level) {
            return lines.count(text, level) - before.count(text, level);
        };
        EXPECT_EQ(record(HotkeyAction::recordToggle).hotKeyRef.has_value(), row.record.has_value());
        EXPECT_EQ(record(HotkeyAction::liveToggle).hotKeyRef.has_value(), row.live.has_value());
        EXPECT_EQ(MultiHotkeyManager::hotkeyInEffect(HotkeyAction::recordToggle, row.hotkey, row.liveHotkey),
                  row.record);
        EXPECT_EQ(MultiHotkeyManager::hotkeyInEffect(HotkeyAction::liveToggle, row.hotkey, row.liveHotkey), row.live);
        // The start names what is in effect, not the stored text.
        EXPECT_EQ(added("MultiHotkeyManager initialized. Record hotkey: " + row.record.value_or("none") +
                            ", Live hotkey: " + row.live.value_or("none"),
                        "INFO"),
                  1u);
        for (const auto action : {HotkeyAction::recordToggle, HotkeyAction::liveToggle}) {
            const bool recordAction = action == HotkeyAction::recordToggle;
            const auto& stored = recordAction ? row.hotkey : row.liveHotkey;
            const bool none = !(recordAction ? row.record : row.live);
            const std::string fallback = recordAction ? "Option+V" : "Option+L";
            const auto warnings = added(conflict(stored, noKey, fallback, action), "WARN") +
                                  added(conflict(stored, bare, fallback, action), "WARN") +
                                  (recordAction ? 0u : added(shared(stored), "WARN"));
            EXPECT_EQ(warnings, none ? 1u : 0u) << rawValue(action);
        }
        EXPECT_EQ(lines.count("no valid key code found", "ERROR"), 0u);
        delegate_->actions.clear();
        for (const auto& press : row.presses) ASSERT_TRUE(xdotool({"key", press})) << press;
        ASSERT_TRUE(hotkeyWaitFor([&] { return delegate_->actions.size() >= row.expected.size(); }));
        ASSERT_TRUE(settleMainQueue());
        EXPECT_EQ(delegate_->actions, row.expected);
    }
}

// The other action's string decides whether a default is free, so a change
// of either string moves the other action's hotkey where it must.
TEST_F(MultiHotkeyManagerTest, ADefaultGivesWayAndComesBackAsTheOtherActionsStringChanges) {
    struct Step {
        HotkeyAction changed;
        std::string stored;
        std::vector<std::string> presses;
        std::vector<HotkeyAction> expected;
    };
    const std::vector<Step> steps{
        // The record hotkey falls back to Alt+V, then gives it to live.
        {HotkeyAction::liveToggle, "Option+V", {"alt+l", "alt+v"}, {HotkeyAction::liveToggle}},
        // Alt+V is free again: the record hotkey takes it back.
        {HotkeyAction::liveToggle,
         "Option+K",
         {"alt+v", "alt+k"},
         {HotkeyAction::recordToggle, HotkeyAction::liveToggle}},
        {HotkeyAction::recordToggle,
         "Option+L",
         {"alt+v", "alt+l", "alt+k"},
         {HotkeyAction::recordToggle, HotkeyAction::liveToggle}},
        // The live hotkey falls back to Alt+L, which the record one holds.
        {HotkeyAction::liveToggle, "F5", {"alt+k", "alt+l"}, {HotkeyAction::recordToggle}},
        // A new record hotkey frees Alt+L for the live default.
        {HotkeyAction::recordToggle,
         "Ctrl+Shift+K",
         {"alt+l", "ctrl+shift+k"},
         {HotkeyAction::liveToggle, HotkeyAction::recordToggle}},
        {HotkeyAction::liveToggle, "Option+L", {"alt+l"}, {HotkeyAction::liveToggle}},
        // Both strings on Alt+L: dictation keeps it, live dictation gives way.
        {HotkeyAction::recordToggle, "Option+L", {"ctrl+shift+k", "alt+l"}, {HotkeyAction::recordToggle}},
        // Dictation moves on, as the recorder moves it: Alt+L, released by
        // dictation, is live dictation's again.
        {HotkeyAction::recordToggle,
         "Option+K",
         {"alt+l", "alt+k"},
         {HotkeyAction::liveToggle, HotkeyAction::recordToggle}},
    };
    store_->hotkey = "F5";
    makeManager();
    for (const auto& step : steps) {
        SCOPED_TRACE(step.stored);
        (step.changed == HotkeyAction::recordToggle ? store_->hotkey : store_->liveHotkey) = step.stored;
        delegate_->actions.clear();
        for (const auto& press : step.presses) ASSERT_TRUE(xdotool({"key", press})) << press;
        ASSERT_TRUE(hotkeyWaitFor([&] { return delegate_->actions.size() >= step.expected.size(); }));
        ASSERT_TRUE(settleMainQueue());
        EXPECT_EQ(delegate_->actions, step.expected);
    }
    // The changes moved only what they had to: once per change, and twice
    // where the other action's hotkey moved with it.
    const auto lines = log();
    EXPECT_EQ(lines.count("Updating hotkey for action: recordToggle", "INFO"), 7u);
    EXPECT_EQ(lines.count("Updating hotkey for action: liveToggle", "INFO"), 8u);
    EXPECT_EQ(lines.count("Hotkey 'F5' names no key the hotkeys know, and its default 'Option+V' is the hotkey of "
                          "action liveToggle; registering no hotkey for action: recordToggle",
                          "WARN"),
              1u);
    EXPECT_EQ(lines.count("Hotkey 'F5' names no key the hotkeys know, and its default 'Option+L' is the hotkey of "
                          "action recordToggle; registering no hotkey for action: liveToggle",
                          "WARN"),
              1u);
    EXPECT_EQ(lines.count("Hotkey 'Option+L' is also the hotkey of action recordToggle; registering no hotkey for "
                          "action: liveToggle",
                          "WARN"),
              1u);
}

// Resetting the settings gives dictation Alt+V back while the live hotkey
// keeps its string, Alt+V, until the next start: one press must still start
// only one of them.
TEST_F(MultiHotkeyManagerTest, AResetOntoTheLiveHotkeysChordLeavesItToDictation) {
    store_->hotkey = "Option+K";
    store_->liveHotkey = "Option+V";
    makeManager();
    store_->resetAllSettings();
    ASSERT_EQ(store_->hotkey.get(), "Option+V");
    ASSERT_EQ(store_->liveHotkey.get(), "Option+V");
    EXPECT_FALSE(record(HotkeyAction::liveToggle).hotKeyRef);
    EXPECT_EQ(log().count("Hotkey 'Option+V' is also the hotkey of action recordToggle; registering no hotkey for "
                          "action: liveToggle",
                          "WARN"),
              1u);
    for (const auto& press : {"alt+k", "alt+v"}) ASSERT_TRUE(xdotool({"key", press})) << press;
    ASSERT_TRUE(hotkeyWaitFor([&] { return !delegate_->actions.empty(); }));
    ASSERT_TRUE(settleMainQueue());
    EXPECT_EQ(delegate_->actions, std::vector{HotkeyAction::recordToggle});
    // Alt+K is given back to the desktop.
    auto other = platform::GlobalHotkeys::open(display().name(), [](std::uint32_t) {});
    ASSERT_TRUE(other);
    EXPECT_EQ(grabElsewhere(*other, hotkeyEvdevK), std::nullopt);
}

// Two chords can land on one key where the layout types one of their
// characters only with Shift: German types "/" as Shift+7, so Alt+/ stays on
// its US position, the key that types "-". Moving one hotkey away must leave
// the other its grab.
TEST_F(MultiHotkeyManagerTest, AKeyTwoHotkeysShareStaysGrabbedUntilBothHaveLeftIt) {
    test::UsLayoutRestorer restorer{display()};
    ASSERT_TRUE(display().runTool("setxkbmap", {"de"}, hotkeyPump));
    // The keys by X keycode: Alt 64, and the US "/" key, German "-".
    constexpr unsigned int alt = 64;
    constexpr unsigned int sharedKey = 61;
    store_->hotkey = "Option+-";
    store_->liveHotkey = "Option+/";
    makeManager();
    ASSERT_TRUE(record(HotkeyAction::recordToggle).hotKeyRef);
    ASSERT_TRUE(record(HotkeyAction::liveToggle).hotKeyRef);
    store_->hotkey = "Option+K";
    ASSERT_TRUE(display().pressKeycodes({alt, sharedKey}));
    ASSERT_TRUE(hotkeyWaitFor([&] { return !delegate_->actions.empty(); }));
    ASSERT_TRUE(settleMainQueue());
    EXPECT_EQ(delegate_->actions, std::vector{HotkeyAction::liveToggle});
    // Released once no hotkey holds it.
    store_->liveHotkey = "Option+L";
    auto other = platform::GlobalHotkeys::open(display().name(), [](std::uint32_t) {});
    ASSERT_TRUE(other);
    EXPECT_EQ(other->grab(1, {.evdevCode = sharedKey - 8, .modifiers = {platform::KeyModifier::alt}}), std::nullopt);
}

TEST_F(MultiHotkeyManagerTest, AChangedSettingMovesTheGrabToTheNewChord) {
    makeManager();
    store_->hotkey = "Ctrl+Shift+K";
    EXPECT_EQ(manager_->recordHotkey.get(), "Ctrl+Shift+K");
    const auto lines = log();
    EXPECT_EQ(lines.count("Updating hotkey for action: recordToggle", "INFO"), 2u);
    EXPECT_EQ(lines.count("Unregistering hotkey for action: recordToggle", "INFO"), 1u);
    EXPECT_EQ(lines.count("Registering hotkey 'Ctrl+Shift+K' -> keyCode 40, carbon modifiers 4608", "INFO"), 1u);

    ASSERT_TRUE(xdotool({"key", "alt+v"}));
    ASSERT_TRUE(xdotool({"key", "ctrl+shift+k"}));
    ASSERT_TRUE(pressMarkerAndWait());
    EXPECT_EQ(delegate_->actions, (std::vector{HotkeyAction::recordToggle, HotkeyAction::liveToggle}));

    // Released when the manager goes.
    manager_.reset();
    EXPECT_EQ(log().count("MultiHotkeyManager deallocating, unregistering all hotkeys", "INFO"), 1u);
    auto other = platform::GlobalHotkeys::open(display().name(), [](std::uint32_t) {});
    ASSERT_TRUE(other);
    EXPECT_EQ(grabElsewhere(*other, hotkeyEvdevL), std::nullopt);
}

TEST_F(MultiHotkeyManagerTest, PressesForNoRecordNoManagerOrNoDelegateAreLoggedAndDropped) {
    makeManager();
    MultiHotkeyManager::eventHandler({MultiHotkeyManager::signature(), 3});
    ASSERT_TRUE(settleMainQueue());
    EXPECT_EQ(log().count("Hotkey event received with unrecognized ID 3", "WARN"), 1u);
    EXPECT_TRUE(delegate_->actions.empty());

    // The signature is not compared.
    MultiHotkeyManager::eventHandler({0, 2});
    ASSERT_TRUE(settleMainQueue());
    EXPECT_EQ(delegate_->actions, std::vector{HotkeyAction::liveToggle});

    delegate_.reset();
    MultiHotkeyManager::eventHandler({MultiHotkeyManager::signature(), 1});
    ASSERT_TRUE(settleMainQueue());
    EXPECT_EQ(log().count("Hotkey triggered for action: recordToggle", "INFO"), 1u);

    manager_.reset();
    MultiHotkeyManager::eventHandler({MultiHotkeyManager::signature(), 1});
    ASSERT_TRUE(settleMainQueue());
    EXPECT_EQ(log().count("Hotkey event received but MultiHotkeyManager instance is gone", "ERROR"), 1u);
}

}  // namespace
}  // namespace sayloom

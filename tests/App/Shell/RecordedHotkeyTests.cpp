#include <gtest/gtest.h>

#include <QApplication>

#include <optional>
#include <string>
#include <vector>

#include "HotkeyManagerFixture.hpp"
#include "Windows/Widgets/ShortcutRecorderControl.hpp"

// The settings' recorder and the hotkey manager on one display: a key pressed
// while recording, on whatever layout, must be the key the manager grabs for
// the string the recorder stored.

namespace sayloom {
namespace {

using test::hotkeyPump;
using test::hotkeyWaitFor;
using test::MultiHotkeyManagerTest;

// The X keycode of the left Alt key, the same on every layout below.
constexpr unsigned int recordedAlt = 64;

TEST_F(MultiHotkeyManagerTest, AHotkeyRecordedOnAnyLayoutIsGrabbedOnTheKeyThatWasPressed) {
    struct Row {
        std::vector<std::string> layout;
        // The key pressed with Alt, by X keycode (the US key at that place).
        unsigned int keycode;
        // What the recorder stores; nothing where it refuses the key.
        std::optional<std::string> stored;
    };
    const std::vector<Row> rows{
        // German: Y and Z change places; ö, ß and - sit on the US ; - and /.
        {{"de"}, 29, "Option+Z"},
        {{"de"}, 52, "Option+Y"},
        // No German key types ";" unshifted: the US position stays.
        {{"de"}, 47, "Option+;"},
        {{"de"}, 61, "Option+-"},
        // ß: its US "-" is typed by another key, which would be grabbed.
        {{"de"}, 20, std::nullopt},
        // French: A and Q, Z and W change places; the digits are shifted.
        {{"fr"}, 24, "Option+A"},
        {{"fr"}, 38, "Option+Q"},
        {{"fr"}, 10, "Option+1"},
        {{"fr"}, 47, "Option+M"},
        {{"fr"}, 58, "Option+,"},
        {{"fr"}, 59, "Option+;"},
        {{"fr"}, 20, std::nullopt},
        // Dvorak: K where US has V, V where US has ".".
        {{"us", "-variant", "dvorak"}, 55, "Option+K"},
        {{"us", "-variant", "dvorak"}, 60, "Option+V"},
        {{"us", "-variant", "dvorak"}, 24, "Option+'"},
        // Russian: a Cyrillic letter keeps its US position.
        {{"ru"}, 52, "Option+Z"},
        {{"ru"}, 10, "Option+1"},
        {{"ru"}, 61, "Option+."},
        // ю: its US "." is typed by the key beside it.
        {{"ru"}, 60, std::nullopt},
        // Russian in effect, German beside it: the hotkeys look for a letter
        // in the German group, so the recorder names it from there.
        {{"-layout", "ru,de"}, 29, "Option+Z"},
        {{"-layout", "ru,de"}, 52, "Option+Y"},
        // Turkish Q: "ı" where US has I; "i" is typed by the US "'" key,
        // which the token "I" (the upper case of both) would grab.
        {{"tr"}, 31, std::nullopt},
        {{"tr"}, 48, "Option+I"},
        // Turkish F: "ı" on the US R key, "i" on the US S key.
        {{"tr", "f"}, 27, std::nullopt},
        {{"tr", "f"}, 39, "Option+I"},
        // The ISO key beside the left Shift types what another key types
        // first: "-" on Colemak, "\" on Romanian.
        {{"us", "-variant", "colemak"}, 94, std::nullopt},
        {{"us", "-variant", "colemak"}, 20, "Option+-"},
        {{"ro"}, 94, std::nullopt},
        {{"ro"}, 51, "Option+\\"},
        // The keypad's "-" and "/" are keys of their own, not the main row's.
        {{"us"}, 82, std::nullopt},
        {{"us"}, 106, std::nullopt},
    };
    test::UsLayoutRestorer restorer{display()};
    ShortcutRecorderControl recorder({.read = [this] { return store_->hotkey.get(); },
                                      .write = [this](const std::string& value) { store_->hotkey = value; }});
    recorder.show();
    recorder.activateWindow();
    ASSERT_TRUE(hotkeyWaitFor([&] { return QApplication::activeWindow() == &recorder; }));
    const std::string refused = "Hold Ctrl, Alt, Shift or Super and press a letter, digit, punctuation key or Space.";
    // What the binding holds before each press: no row stores it.
    const std::string unrecorded = "Ctrl+F5";
    std::vector<std::string> layout;
    for (const auto& row : rows) {
        std::string name;
        for (const auto& word : row.layout) name += word + " ";
        name += std::to_string(row.keycode);
        if (row.layout != layout) {
            ASSERT_TRUE(display().runTool("setxkbmap", row.layout, hotkeyPump)) << name;
            layout = row.layout;
        }
        store_->hotkey = unrecorded;
        recorder.startRecording();
        ASSERT_TRUE(display().pressKeycodes({recordedAlt, row.keycode})) << name;
        ASSERT_TRUE(hotkeyWaitFor([&] { return !recorder.isRecording() || recorder.validationMessage(); })) << name;
        if (!row.stored) {
            EXPECT_EQ(recorder.validationMessage(), refused) << name;
            EXPECT_EQ(store_->hotkey.get(), unrecorded) << name;
            recorder.stopRecording();
            continue;
        }
        EXPECT_EQ(recorder.validationMessage(), std::nullopt) << name;
        EXPECT_EQ(store_->hotkey.get(), *row.stored) << name;

        // The manager, reading the stored string, grabs the same key.
        delegate_->actions.clear();
        makeManager();
        ASSERT_TRUE(record(HotkeyAction::recordToggle).hotKeyRef) << name;
        ASSERT_TRUE(display().pressKeycodes({recordedAlt, row.keycode})) << name;
        EXPECT_TRUE(hotkeyWaitFor([&] { return !delegate_->actions.empty(); })) << name;
        EXPECT_EQ(delegate_->actions, std::vector{HotkeyAction::recordToggle}) << name;
        // No grab is left to catch the next key pressed while recording.
        manager_.reset();
    }
}

}  // namespace
}  // namespace sayloom

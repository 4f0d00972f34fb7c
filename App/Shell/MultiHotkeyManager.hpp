#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Base/Published.hpp"
#include "Base/Signal.hpp"
#include "RawValueEnum.hpp"
#include "Settings/StoredHotkey.hpp"

namespace sayloom {

class SettingsStore;
namespace platform {
class GlobalHotkeys;
}

/// What a hotkey does: start or stop a take, or start or stop live dictation.
/// Written in log lines by its raw value, the case name.
enum class HotkeyAction { recordToggle, liveToggle };

template <>
struct RawValues<HotkeyAction> {
    static constexpr std::array cases{
        std::pair{HotkeyAction::recordToggle, std::string_view("recordToggle")},
        std::pair{HotkeyAction::liveToggle, std::string_view("liveToggle")},
    };
};

/// Receives every press of a hotkey, on the main queue, once per press.
class MultiHotkeyManagerDelegate {
public:
    virtual ~MultiHotkeyManagerDelegate() = default;
    virtual void hotkeyTriggered(HotkeyAction action) = 0;
};

/// The modifier keys a stored hotkey string names ("Cmd", "Ctrl", "Option",
/// "Shift"), with the bit values the desktop's key events of the original
/// platform use.
enum class ModifierFlag : std::uint32_t {
    shift = 1u << 17,
    control = 1u << 18,
    option = 1u << 19,
    command = 1u << 20,
};

struct ModifierFlags {
    std::uint32_t rawValue = 0;

    bool contains(ModifierFlag flag) const { return (rawValue & static_cast<std::uint32_t>(flag)) != 0; }
    void insert(ModifierFlag flag) { rawValue |= static_cast<std::uint32_t>(flag); }
    bool operator==(const ModifierFlags&) const = default;
};

/// The modifier mask of a registered hotkey: these bits, combined. They are
/// what the log lines show; on X11 they become Mod4, Shift, Mod1 and Control.
namespace carbon {
inline constexpr std::uint32_t cmdKey = 256;
inline constexpr std::uint32_t shiftKey = 512;
inline constexpr std::uint32_t optionKey = 2048;
inline constexpr std::uint32_t controlKey = 4096;
}  // namespace carbon

/// The status numbers of registration failures, as logged.
namespace hotkeystatus {
inline constexpr std::int32_t invalidParameter = -50;
inline constexpr std::int32_t handlerAlreadyInstalled = -9866;
inline constexpr std::int32_t internalError = -9868;
inline constexpr std::int32_t eventNotHandled = -9874;
inline constexpr std::int32_t alreadyRegisteredElsewhere = -9878;
}  // namespace hotkeystatus

/// The id under which a hotkey is registered: a four-character signature and
/// a number. Presses are told apart by the number alone.
struct EventHotKeyID {
    std::uint32_t signature = 0;
    std::uint32_t id = 0;
    bool operator==(const EventHotKeyID&) const = default;
};

/// The bytes of `text`, first to last, as value × 256 + byte from 0, kept to
/// 32 bits ("swat" gives 0x73776174). A text with a byte outside ASCII gives 0.
std::uint32_t fourCharCodeValue(std::string_view text);

/// A stored hotkey string read back: the key's position code (the ANSI key
/// codes of the shared key table, `Windows/HotkeyKeyTable`), or no key, and
/// the modifiers.
struct ParsedHotkey {
    std::optional<std::uint16_t> keyCode;
    ModifierFlags modifiers;
};

/// The application's two system-wide hotkeys, read from the settings store's
/// `hotkey` and `liveHotkey` strings ("Option+V": modifier names and one key
/// token joined by "+"), each turned into one `hotkeyTriggered` call on the
/// delegate per press, as the chord goes down (the server's repeats of a held
/// chord are no presses). The two are decided together (`hotkeysInEffect`):
/// a string the hotkeys cannot take gives its action's default, unless the
/// other action's string holds that chord, and then no hotkey; where both
/// strings name one chord, the record hotkey keeps it and the live one has
/// none. One press never starts both. There is no release handling of its
/// own: every press toggles, whatever the stored trigger mode says. A key is
/// grabbed where the layout in effect types its token's character (V stays on
/// V under Dvorak), else at its US position, and follows layout changes.
///
/// Presses come through the process's hotkey connection to the display named
/// by `DISPLAY` in the run's environment (`AppEnvironment`), opened at the
/// first registration that has a key and kept, like the handler it stands
/// for, for the rest of the process. A chord that another program holds is
/// logged with status -9878 ("hotkey already registered by another process")
/// and left unregistered; nothing else happens.
///
/// Lives on the main thread: construction, every call, every assignment of
/// the two strings and the delegate call. Always owned by a `std::shared_ptr`
/// (`make`); the process's press handler finds the newest manager through a
/// weak reference.
class MultiHotkeyManager : public std::enable_shared_from_this<MultiHotkeyManager> {
public:
    /// One action's registration: `hotKeyRef` is set exactly while its chord
    /// is held.
    struct HotkeyRecord {
        HotkeyAction action;
        std::optional<std::uint32_t> hotKeyRef;
        EventHotKeyID id;
    };

    /// The signature of both ids: "swat".
    static std::uint32_t signature();

    /// Reads both strings from `settingsStore`, registers both hotkeys and
    /// follows later changes of the two settings. The delegate is held
    /// weakly. Main thread.
    /// The store is read here and then only followed, so it may go first.
    static std::shared_ptr<MultiHotkeyManager> make(SettingsStore& settingsStore,
                                                    std::weak_ptr<MultiHotkeyManagerDelegate> delegate);
    /// Logs and releases both hotkeys. Main thread.
    ~MultiHotkeyManager();
    MultiHotkeyManager(const MultiHotkeyManager&) = delete;
    MultiHotkeyManager& operator=(const MultiHotkeyManager&) = delete;

    /// Announces changes of the two strings below.
    platform::Signal<> objectWillChange;
    /// Every assignment registers the record hotkey again.
    platform::Published<std::string> recordHotkey{objectWillChange, {}};
    /// Every assignment registers the live hotkey again.
    platform::Published<std::string> liveHotkey{objectWillChange, {}};

    /// The two records, record first. Main thread.
    const std::vector<HotkeyRecord>& hotkeys() const { return hotkeys_; }

    /// Logs, then unregisters and registers the action again; the other
    /// action as well where its hotkey in effect moved with this one's
    /// string (a hotkey that gives way to this chord, or takes its chord
    /// back). Main thread.
    void updateHotkey(HotkeyAction action);
    /// Registers the chord of `hotkeyInEffect` for the action's current
    /// string; failures are logged and leave it unregistered. Where that is
    /// the default, not the string, a WARN line names the stored text and
    /// why; where the action has no hotkey, because its string or its
    /// default is the other action's chord, a WARN line says so and nothing
    /// is registered. The stored string stays as it is. Main thread.
    void registerHotkey(HotkeyAction action);
    /// Releases the action's registration, if any. Main thread.
    void unregisterHotkey(HotkeyAction action);

    /// The key and modifiers of a stored string, read as `StoredHotkey`
    /// reads it: split at every "+" without trimming; "cmd"/"command",
    /// "ctrl"/"control", "alt"/"option" and "shift" (any case) are
    /// modifiers; any other part, the empty one included, replaces the key
    /// with its code (or with no key).
    static ParsedHotkey parseHotkeyString(std::string_view string);
    /// The string whose chord `registerHotkey` takes as the action's hotkey
    /// for the two stored strings, and so the one to name to the user; nothing
    /// where the action has none (`hotkeysInEffect`): the action's own stored
    /// string, or its default ("Option+V", "Option+L") where that names no
    /// key of the shared key table ("F5", "Banana", "", "Option+",
    /// "V+Option+", whose empty last piece is its key), or a key without a
    /// modifier, unless the other action's stored string holds that default;
    /// nothing for the live hotkey whose string is the record one's chord.
    /// Pure.
    static std::optional<std::string> hotkeyInEffect(HotkeyAction action, std::string_view storedRecord,
                                                     std::string_view storedLive);
    /// The ANSI position code of a key token, letter case ignored, or nothing
    /// for a token outside the shared key table.
    static std::optional<std::uint16_t> keyCodeForChar(std::string_view token);
    /// The registration mask of the modifiers (see `carbon`); 0 for none.
    static std::uint32_t getCarbonFlagsFromCocoaFlags(ModifierFlags cocoaFlags);
    /// A short English text for a status: the fixed ones above, else
    /// "OSStatus <n>".
    static std::string carbonErrorDescription(std::int32_t status);

    /// The process's press handler: the press of the hotkey registered under
    /// `hotKeyID`, handed on to the newest manager on the main queue (queued,
    /// so that a delegate may change hotkeys while the display is read). An
    /// id that no record has is logged at WARN and dropped. Any thread.
    static void eventHandler(EventHotKeyID hotKeyID);

private:
    explicit MultiHotkeyManager(std::weak_ptr<MultiHotkeyManagerDelegate> delegate);
    void start(SettingsStore& settingsStore);
    HotkeyRecord* record(HotkeyAction action);
    const std::string& hotkeyString(HotkeyAction action) const;
    /// On the main queue: the queued part of `eventHandler`.
    static void deliverPress(EventHotKeyID hotKeyID);

    std::vector<HotkeyRecord> hotkeys_;
    /// What each action was last given, so that a change of one string
    /// moves the other's registration only where it must.
    HotkeysInEffect inEffect_;
    std::weak_ptr<MultiHotkeyManagerDelegate> delegate_;
    platform::Signal<const std::string&>::Connection hotkeySubscription_;
    platform::Signal<const std::string&>::Connection liveHotkeySubscription_;
};

}  // namespace sayloom

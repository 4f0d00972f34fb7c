/*
 * Turns the two stored hotkey texts into key grabs on the display and reports presses to the
 * delegate. A new stored value reaches the manager's own copy, whose hook runs `updateHotkey`;
 * that decides both actions together, since they may not share a chord, then releases and grabs
 * what has changed. A press travels back by grab reference to the action's ID and is queued to the
 * main queue, where the current manager finds the action and calls its delegate. The connection,
 * the reference counter and the table of IDs are shared by the whole process, whereas each manager
 * records the references it holds.
 */
#include "Shell/MultiHotkeyManager.hpp"

#include <map>

#include "Base/DispatchQueue.hpp"
#include "Base/ThreadChecks.hpp"
#include "Desktop/GlobalHotkeys.hpp"
#include "Logging/Logger.hpp"
#include "Settings/HotkeyKeyTable.hpp"
#include "Settings/SettingsStore.hpp"
#include "Settings/StoredHotkey.hpp"
#include "Support/AppEnvironment.hpp"

namespace sayloom {

namespace {

using Level = Logger::Level;

// Process-wide, like the handler they stand for, and touched on the main
// thread only. The hotkey connection is opened at the first registration
// that has a key and stays for the life of the process (it is never freed:
// its socket notifier must not outlive the Qt application at exit).
bool handlerInstalled = false;
// Presses arrive without a manager attached, so they are delivered to the one started last. The
// pointer is weak, so it does not keep a manager alive.
std::weak_ptr<MultiHotkeyManager> sharedInstance;
platform::GlobalHotkeys* applicationEventTarget = nullptr;
// Every registration gets a reference of its own, so that one manager's
// release never drops another's chord; presses come back by reference.
std::uint32_t lastHotKeyRef = 0;
// Holds an entry only while its chord is grabbed: added after a successful grab and erased at
// release.
std::map<std::uint32_t, EventHotKeyID> registeredIDs;

std::string actionName(HotkeyAction action) { return std::string(rawValue(action)); }

// The chord that a key code and a registration mask stand for on the display:
// the key that types the token's character in the layout in effect, so that
// Alt+V stays on V when the layout moves the letters.
platform::HotkeyChord chordFor(std::uint16_t keyCode, std::uint32_t carbonModifiers) {
    platform::HotkeyChord chord;
    // A code without a known key leaves the chord with its modifiers alone. For Option+V the key
    // part comes from V's entry in the table, and the option bit below becomes the alt modifier.
    if (const auto key = hotkeyKeyForPosition(keyCode)) {
        chord.evdevCode = key->evdevCode;
        chord.character = hotkeyKeyCharacter(*key);
    }
    if (carbonModifiers & carbon::controlKey) chord.modifiers.push_back(platform::KeyModifier::control);
    if (carbonModifiers & carbon::optionKey) chord.modifiers.push_back(platform::KeyModifier::alt);
    if (carbonModifiers & carbon::shiftKey) chord.modifiers.push_back(platform::KeyModifier::shift);
    if (carbonModifiers & carbon::cmdKey) chord.modifiers.push_back(platform::KeyModifier::super);
    return chord;
}

HotkeyAction otherAction(HotkeyAction action) {
    return action == HotkeyAction::recordToggle ? HotkeyAction::liveToggle : HotkeyAction::recordToggle;
}

// Returns a reference into `decided`, so the caller must keep that object alive and unchanged
// while using it.
const EffectiveHotkey& effectiveFor(const HotkeysInEffect& decided, HotkeyAction action) {
    return action == HotkeyAction::recordToggle ? decided.record : decided.live;
}

// Why an action has no hotkey: the chord it would take is the other action's.
std::string givenWayLine(const std::string& stored, const EffectiveHotkey& effective, HotkeyAction action) {
    const std::string other = actionName(otherAction(action));
    const std::string registering = "; registering no hotkey for action: " + actionName(action);
    // Two cases lead here. Without a fallback reason the stored text itself is usable but is the
    // other action's chord; with one, the stored text was unusable and the default that should
    // replace it belongs to the other action.
    if (!effective.whyFallback) return "Hotkey '" + stored + "' is also the hotkey of action " + other + registering;
    return "Hotkey '" + stored + "' " + std::string(*effective.whyFallback) + ", and its default '" +
           std::string(effective.fallback) + "' is the hotkey of action " + other + registering;
}

// How the log names a hotkey in effect.
std::string hotkeyLogName(const std::optional<std::string>& string) { return string.value_or("none"); }

std::int32_t statusFor(platform::HotkeyGrabFailure failure) {
    switch (failure) {
        case platform::HotkeyGrabFailure::takenByAnotherClient: return hotkeystatus::alreadyRegisteredElsewhere;
        case platform::HotkeyGrabFailure::keyNotOnKeyboard: return hotkeystatus::invalidParameter;
        case platform::HotkeyGrabFailure::displayRefused: return hotkeystatus::internalError;
    }
    // Reached only for a value outside the cases above; the switch has no default.
    return hotkeystatus::internalError;
}

// Opens the process's hotkey connection on the run's display; the status of
// the failure when there is none.
std::int32_t installEventHandler() {
    // An unset `DISPLAY` is passed on as an empty text.
    const auto display = AppEnvironment::current()->value("DISPLAY").value_or("");
    auto target = platform::GlobalHotkeys::open(display, [](std::uint32_t hotKeyRef) {
        // Looked up when the press is handled, so a press whose chord has been released in the
        // meantime finds no entry and is dropped.
        const auto found = registeredIDs.find(hotKeyRef);
        if (found != registeredIDs.end()) MultiHotkeyManager::eventHandler(found->second);
    });
    if (!target) return hotkeystatus::internalError;
    applicationEventTarget = target.release();
    return 0;
}

}  // namespace

// Packs the bytes with the first one highest: "swat" (73 77 61 74) gives 0x73776174. A byte
// outside ASCII makes the whole result 0, as does an empty text. From a text longer than four
// bytes only the last four remain, because the final cast keeps the low 32 bits.
std::uint32_t fourCharCodeValue(std::string_view text) {
    std::uint64_t value = 0;
    for (const unsigned char byte : text) {
        if (byte >= 0x80) return 0;
        value = value * 256 + byte;
    }
    return static_cast<std::uint32_t>(value);
}

std::uint32_t MultiHotkeyManager::signature() { return fourCharCodeValue("swat"); }

std::shared_ptr<MultiHotkeyManager> MultiHotkeyManager::make(SettingsStore& settingsStore,
                                                             std::weak_ptr<MultiHotkeyManagerDelegate> delegate) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    std::shared_ptr<MultiHotkeyManager> manager(new MultiHotkeyManager(std::move(delegate)));
    // Kept apart from the constructor because `start` calls `weak_from_this()`, which yields an
    // empty pointer until the `shared_ptr` owns the object.
    manager->start(settingsStore);
    return manager;
}

// The numbers 1 and 2 are what `deliverPress` matches a press against, so each action needs one of
// its own.
MultiHotkeyManager::MultiHotkeyManager(std::weak_ptr<MultiHotkeyManagerDelegate> delegate)
    : hotkeys_{{HotkeyAction::recordToggle, std::nullopt, {signature(), 1}},
               {HotkeyAction::liveToggle, std::nullopt, {signature(), 2}}},
      delegate_(std::move(delegate)) {}

void MultiHotkeyManager::start(SettingsStore& settingsStore) {
    // The values are loaded before the hooks are set, so loading them registers nothing.
    recordHotkey.setInitialValue(settingsStore.hotkey.get());
    liveHotkey.setInitialValue(settingsStore.liveHotkey.get());
    sharedInstance = weak_from_this();
    recordHotkey.setHook([this](const std::string&) { updateHotkey(HotkeyAction::recordToggle); });
    liveHotkey.setHook([this](const std::string&) { updateHotkey(HotkeyAction::liveToggle); });
    // The publishers announce only later values: the current ones are
    // registered below.
    std::weak_ptr<MultiHotkeyManager> weak = weak_from_this();
    // The subscription only assigns the new text; the hook set above does the registering. It
    // holds the manager weakly, so a value published after the manager's end is ignored.
    hotkeySubscription_ = settingsStore.hotkey.publisher().connect([weak](const std::string& value) {
        if (auto self = weak.lock()) self->recordHotkey = value;
    });
    liveHotkeySubscription_ = settingsStore.liveHotkey.publisher().connect([weak](const std::string& value) {
        if (auto self = weak.lock()) self->liveHotkey = value;
    });
    // Decided for both first: the record hotkey's registration below must
    // not count the live one's, still to come, as a move.
    inEffect_ = hotkeysInEffect(recordHotkey.get(), liveHotkey.get());
    updateHotkey(HotkeyAction::recordToggle);
    updateHotkey(HotkeyAction::liveToggle);
    Logger::log("MultiHotkeyManager initialized. Record hotkey: " + hotkeyLogName(inEffect_.record.string) +
                ", Live hotkey: " + hotkeyLogName(inEffect_.live.string));
}

MultiHotkeyManager::~MultiHotkeyManager() {
    SAYLOOM_ASSERT_MAIN_THREAD();
    Logger::log("MultiHotkeyManager deallocating, unregistering all hotkeys");
    // The connection outlives the manager, so the chords must be given back here or they would
    // stay grabbed with nobody to serve them. A press already queued finds `sharedInstance`
    // expired and is only logged.
    unregisterHotkey(HotkeyAction::recordToggle);
    unregisterHotkey(HotkeyAction::liveToggle);
}

MultiHotkeyManager::HotkeyRecord* MultiHotkeyManager::record(HotkeyAction action) {
    for (auto& record : hotkeys_) {
        if (record.action == action) return &record;
    }
    return nullptr;
}

// The text as stored, which can differ from the hotkey in effect or be unusable.
const std::string& MultiHotkeyManager::hotkeyString(HotkeyAction action) const {
    return action == HotkeyAction::recordToggle ? recordHotkey.get() : liveHotkey.get();
}

// One changed text can alter the other action's hotkey as well, for example from none to a chord
// that this change has freed. That is why both are decided again, and the other action is
// registered anew only when its result differs.
void MultiHotkeyManager::updateHotkey(HotkeyAction action) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    Logger::log("Updating hotkey for action: " + actionName(action));
    const HotkeyAction other = otherAction(action);
    // A copy, not a reference: the next statement overwrites `inEffect_`, and the comparison needs
    // the earlier value.
    const auto before = effectiveFor(inEffect_, other).string;
    inEffect_ = hotkeysInEffect(recordHotkey.get(), liveHotkey.get());
    const bool otherMoves = effectiveFor(inEffect_, other).string != before;
    if (otherMoves) Logger::log("Updating hotkey for action: " + actionName(other));
    // Both let go before either grabs: where a chord passes from one action
    // to the other, a press read in between must not reach both.
    unregisterHotkey(action);
    if (otherMoves) unregisterHotkey(other);
    registerHotkey(action);
    if (otherMoves) registerHotkey(other);
}

// Expects the action to hold no chord: a successful grab overwrites the stored reference, and an
// earlier one could then no longer be released. `updateHotkey` ensures this by unregistering
// first. Each early return leaves the action without a hotkey until the next update.
void MultiHotkeyManager::registerHotkey(HotkeyAction action) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    const std::string& stored = hotkeyString(action);
    const auto decided = hotkeysInEffect(recordHotkey.get(), liveHotkey.get());
    const auto& effective = effectiveFor(decided, action);
    if (!effective.string) {
        Logger::log(givenWayLine(stored, effective, action), Level::warn);
        return;
    }
    if (effective.whyFallback) {
        Logger::log("Hotkey '" + stored + "' " + std::string(*effective.whyFallback) + "; registering the default '" +
                        *effective.string + "' for action: " + actionName(action),
                    Level::warn);
    }
    const std::string& string = *effective.string;
    const auto parsed = parseHotkeyString(string);
    const auto modifiers = getCarbonFlagsFromCocoaFlags(parsed.modifiers);
    // The 0 stands in for a missing key code in this log line only; the check that follows keeps
    // it from being registered.
    Logger::log("Registering hotkey '" + string + "' -> keyCode " + std::to_string(parsed.keyCode.value_or(0)) +
                ", carbon modifiers " + std::to_string(modifiers) + " for action: " + actionName(action));
    // The defaults name a key: only a default changed wrongly comes here.
    if (!parsed.keyCode) {
        Logger::log("Skipping registration for '" + string + "': no valid key code found", Level::error);
        return;
    }
    auto* entry = record(action);
    if (!entry) return;
    // A failed opening leaves the flag false, so the next registration tries again. Once it is
    // open, all later registrations and managers use the same connection.
    if (!handlerInstalled) {
        if (const auto status = installEventHandler(); status != 0) {
            Logger::log("Failed to install event handler. Status: " + std::to_string(status) + " (" +
                            carbonErrorDescription(status) + ")",
                        Level::error);
            return;
        }
        handlerInstalled = true;
        Logger::log("Event handler installed successfully");
    }
    // Incremented before use, so the first reference is 1. A refused grab uses up its number too,
    // and the next attempt gets a new one.
    const std::uint32_t hotKeyRef = ++lastHotKeyRef;
    if (const auto failure = applicationEventTarget->grab(hotKeyRef, chordFor(*parsed.keyCode, modifiers))) {
        const auto status = statusFor(*failure);
        Logger::log("Failed to register hotkey '" + string + "'. Status: " + std::to_string(status) + " (" +
                        carbonErrorDescription(status) + ")",
                    Level::error);
        return;
    }
    // Recorded only after the grab has succeeded, so a refused chord leaves neither a table entry
    // nor a reference to release later.
    registeredIDs[hotKeyRef] = entry->id;
    entry->hotKeyRef = hotKeyRef;
    Logger::log("Hotkey registered successfully for action: " + actionName(action));
}

void MultiHotkeyManager::unregisterHotkey(HotkeyAction action) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    auto* entry = record(action);
    // With nothing registered this does nothing, so it can be called before every registration and
    // again in the destructor.
    if (!entry || !entry->hotKeyRef) return;
    Logger::log("Unregistering hotkey for action: " + actionName(action));
    if (applicationEventTarget) applicationEventTarget->ungrab(*entry->hotKeyRef);
    // With the entry gone, a press still reported under the old reference is no longer matched to
    // an action.
    registeredIDs.erase(*entry->hotKeyRef);
    entry->hotKeyRef.reset();
}

// Needs both stored texts even though it answers for one action, because whether an action keeps
// its chord depends on the other's. It uses no manager state, so it also works without an
// instance.
std::optional<std::string> MultiHotkeyManager::hotkeyInEffect(HotkeyAction action, std::string_view storedRecord,
                                                              std::string_view storedLive) {
    return effectiveFor(hotkeysInEffect(storedRecord, storedLive), action).string;
}

ParsedHotkey MultiHotkeyManager::parseHotkeyString(std::string_view string) {
    const auto stored = StoredHotkey::read(string);
    ParsedHotkey parsed;
    // A text without a recognised key leaves `keyCode` empty while the modifiers are still filled
    // in; `registerHotkey` then skips the registration. "Option+V" gives V's position code and the
    // option flag.
    if (stored.key) parsed.keyCode = stored.key->positionCode;
    if (stored.modifiers.command) parsed.modifiers.insert(ModifierFlag::command);
    if (stored.modifiers.control) parsed.modifiers.insert(ModifierFlag::control);
    if (stored.modifiers.option) parsed.modifiers.insert(ModifierFlag::option);
    if (stored.modifiers.shift) parsed.modifiers.insert(ModifierFlag::shift);
    return parsed;
}

std::optional<std::uint16_t> MultiHotkeyManager::keyCodeForChar(std::string_view token) {
    if (const auto key = hotkeyKeyForToken(token)) return key->positionCode;
    return std::nullopt;
}

// Each modifier sets a bit of its own, so Cmd+Shift gives `cmdKey | shiftKey`. `chordFor` reads
// the same bits back, so a modifier added here must be added there too.
std::uint32_t MultiHotkeyManager::getCarbonFlagsFromCocoaFlags(ModifierFlags cocoaFlags) {
    std::uint32_t mask = 0;
    if (cocoaFlags.contains(ModifierFlag::command)) mask |= carbon::cmdKey;
    if (cocoaFlags.contains(ModifierFlag::shift)) mask |= carbon::shiftKey;
    if (cocoaFlags.contains(ModifierFlag::option)) mask |= carbon::optionKey;
    if (cocoaFlags.contains(ModifierFlag::control)) mask |= carbon::controlKey;
    return mask;
}

std::string MultiHotkeyManager::carbonErrorDescription(std::int32_t status) {
    switch (status) {
        case hotkeystatus::invalidParameter: return "invalid parameter";
        case hotkeystatus::handlerAlreadyInstalled: return "handler already installed";
        case hotkeystatus::internalError: return "internal Carbon error";
        case hotkeystatus::alreadyRegisteredElsewhere: return "hotkey already registered by another process";
        // A status without a case of its own still shows its number in the log.
        default: return "OSStatus " + std::to_string(status);
    }
}

void MultiHotkeyManager::eventHandler(EventHotKeyID hotKeyID) {
    // Queued rather than called directly, so the delegate runs after the connection's callback has
    // returned. It may then change hotkeys without altering the table during that callback's
    // lookup.
    platform::MainQueue::shared().async([hotKeyID] { deliverPress(hotKeyID); });
}

void MultiHotkeyManager::deliverPress(EventHotKeyID hotKeyID) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    // The manager is looked up at delivery, not at the key press, so one that replaced another in
    // between receives the press.
    const auto manager = sharedInstance.lock();
    if (!manager) {
        Logger::log("Hotkey event received but MultiHotkeyManager instance is gone", Level::error);
        return;
    }
    for (const auto& record : manager->hotkeys_) {
        // Only the number is compared, not the signature. When the delegate is gone the press is
        // logged and has no other effect.
        if (record.id.id != hotKeyID.id) continue;
        Logger::log("Hotkey triggered for action: " + actionName(record.action));
        if (auto delegate = manager->delegate_.lock()) delegate->hotkeyTriggered(record.action);
        return;
    }
    Logger::log("Hotkey event received with unrecognized ID " + std::to_string(hotKeyID.id), Level::warn);
}

}  // namespace sayloom

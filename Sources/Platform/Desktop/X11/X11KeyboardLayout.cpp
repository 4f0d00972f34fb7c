/*
 * Answers what a key types at level 0, that is with no Shift or other level modifier, according to
 * the X server's own keymap. levelZeroCharacters gives the UTF-8 text for one key, and
 * currentLevelZeroKeymap gives the keysyms of the whole keyboard together with the layout group in
 * effect. Both fetch the keymap anew on each call, so nothing is cached and a changed mapping is
 * seen by the next call. Both return nullopt when there is no keymap to read.
 */
#include <QGuiApplication>

#include <memory>

#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include "Base/Log.hpp"
#include "Desktop/KeyboardLayout.hpp"

namespace sayloom::platform {
namespace {

struct ContextRelease {
    void operator()(xkb_context* context) const { xkb_context_unref(context); }
};
struct KeymapRelease {
    void operator()(xkb_keymap* keymap) const { xkb_keymap_unref(keymap); }
};
using Keymap = std::unique_ptr<xkb_keymap, KeymapRelease>;

// The keymap in effect on the toolkit's X connection; nothing off X11 or
// when the server cannot be asked (logged).
Keymap serverKeymap() {
    // qGuiApp is null before the application object exists, and the native interface is null on a
    // platform other than X11; both end quietly, without a log line.
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11) return nullptr;
    xcb_connection_t* connection = x11->connection();
    std::unique_ptr<xkb_context, ContextRelease> context(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
    if (!context) {
        log(LogLevel::error, "xkbcommon could not make a context");
        return nullptr;
    }
    // The id is -1 on failure. That case skips the keymap request and shares the log line below
    // with a failed request.
    const std::int32_t device = xkb_x11_get_core_keyboard_device_id(connection);
    Keymap keymap(device < 0
                      ? nullptr
                      : xkb_x11_keymap_new_from_device(context.get(), connection, device, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!keymap) log(LogLevel::error, "The X server's keymap could not be read");
    return keymap;
}

// Bits 13 and 14 of the X event state name the layout group.
xkb_layout_index_t groupOf(std::uint32_t nativeModifiers) { return (nativeModifiers >> 13) & 3; }

// The one keysym at level 0 of `keycode` in `layout`; 0 for none or several.
xkb_keysym_t levelZeroKeysym(xkb_keymap* keymap, xkb_keycode_t keycode, xkb_layout_index_t layout) {
    // The array belongs to the keymap, so it is not freed here and must not be used after the
    // keymap is gone.
    const xkb_keysym_t* symbols = nullptr;
    const int count = xkb_keymap_key_get_syms_by_level(keymap, keycode, layout, 0, &symbols);
    return count == 1 ? symbols[0] : 0;
}

}  // namespace

std::optional<std::string> levelZeroCharacters(std::uint32_t nativeKeyCode, std::uint32_t nativeModifiers) {
    if (nativeKeyCode == 0) return std::nullopt;
    const Keymap keymap = serverKeymap();
    if (!keymap) return std::nullopt;
    xkb_layout_index_t layout = groupOf(nativeModifiers);
    const xkb_layout_index_t layouts = xkb_keymap_num_layouts_for_key(keymap.get(), nativeKeyCode);
    if (layouts == 0) return std::nullopt;
    // A key can have fewer layouts than the keyboard. With state 0x4010 the group is 2; a key with
    // two layouts knows only 0 and 1, so its layout 0 is used.
    if (layout >= layouts) layout = 0;
    const xkb_keysym_t symbol = levelZeroKeysym(keymap.get(), nativeKeyCode, layout);
    if (symbol == 0) return std::nullopt;
    char buffer[64] = {};
    const int length = xkb_keysym_to_utf8(symbol, buffer, sizeof buffer);
    // 0: no character; the terminating zero is counted.
    if (length <= 1) return std::nullopt;
    // Drops the counted zero: "é" gives length 3 and a string of 2 bytes. A negative length, for a
    // buffer too small, has already left above.
    return std::string(buffer, static_cast<std::size_t>(length - 1));
}

std::optional<LevelZeroKeymap> currentLevelZeroKeymap(std::uint32_t nativeModifiers) {
    const Keymap keymap = serverKeymap();
    if (!keymap) return std::nullopt;
    LevelZeroKeymap result;
    result.group = groupOf(nativeModifiers);
    const xkb_keycode_t minimum = xkb_keymap_min_keycode(keymap.get());
    const xkb_keycode_t maximum = xkb_keymap_max_keycode(keymap.get());
    result.minimumKeycode = minimum;
    for (xkb_keycode_t keycode = minimum; keycode <= maximum; ++keycode) {
        // Each keycode gets an entry, even one without layouts, so that position plus
        // minimumKeycode is the keycode: with a minimum of 8, keycode 38 is entry 30.
        auto& symbols = result.keys.emplace_back();
        const xkb_layout_index_t layouts = xkb_keymap_num_layouts_for_key(keymap.get(), keycode);
        for (xkb_layout_index_t layout = 0; layout < layouts; ++layout) {
            symbols.push_back(levelZeroKeysym(keymap.get(), keycode, layout));
        }
    }
    return result;
}

}  // namespace sayloom::platform

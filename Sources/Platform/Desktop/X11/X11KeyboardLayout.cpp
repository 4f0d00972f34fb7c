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

}  // namespace

std::optional<std::string> levelZeroCharacters(std::uint32_t nativeKeyCode, std::uint32_t nativeModifiers) {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || nativeKeyCode == 0) return std::nullopt;
    xcb_connection_t* connection = x11->connection();
    std::unique_ptr<xkb_context, ContextRelease> context(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
    if (!context) {
        log(LogLevel::error, "xkbcommon could not make a context");
        return std::nullopt;
    }
    const std::int32_t device = xkb_x11_get_core_keyboard_device_id(connection);
    std::unique_ptr<xkb_keymap, KeymapRelease> keymap(
        device < 0 ? nullptr
                   : xkb_x11_keymap_new_from_device(context.get(), connection, device, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!keymap) {
        log(LogLevel::error, "The X server's keymap could not be read");
        return std::nullopt;
    }
    // Bits 13 and 14 of the X event state name the layout group.
    xkb_layout_index_t layout = (nativeModifiers >> 13) & 3;
    const xkb_layout_index_t layouts = xkb_keymap_num_layouts_for_key(keymap.get(), nativeKeyCode);
    if (layouts == 0) return std::nullopt;
    if (layout >= layouts) layout = 0;
    const xkb_keysym_t* symbols = nullptr;
    const int count = xkb_keymap_key_get_syms_by_level(keymap.get(), nativeKeyCode, layout, 0, &symbols);
    if (count != 1) return std::nullopt;
    char buffer[64] = {};
    const int length = xkb_keysym_to_utf8(symbols[0], buffer, sizeof buffer);
    // 0: no character; the terminating zero is counted.
    if (length <= 1) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(length - 1));
}

}  // namespace sayloom::platform

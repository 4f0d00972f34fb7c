#pragma once

#include <QIcon>
#include <QImage>

#include <array>
#include <string_view>

namespace sayloom {

/// The application's icon: its microphone mark on the dark plate, as the
/// welcome step shows it. The desktop entry names it by the application's
/// identifier; the same pictures ship in the icon theme's sizes under
/// data/icons/hicolor, and the windows carry it as their icon.
struct ApplicationIcon {
    /// The name the desktop entry's Icon= key gives.
    static constexpr std::string_view name = "com.tollivar.Sayloom";
    /// The square sizes, in pixels, it ships in.
    static constexpr std::array<int, 8> sizes = {16, 22, 24, 32, 48, 64, 128, 256};

    /// The icon drawn at `side` × `side` pixels on a transparent ground.
    static QImage image(int side);
    /// The icon at every shipped size, for QApplication::setWindowIcon.
    static QIcon icon();
};

}  // namespace sayloom

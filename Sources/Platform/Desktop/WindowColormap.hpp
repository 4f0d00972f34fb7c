#pragma once

namespace sayloom::platform {

/// Gives every window the program creates from now on, whose visual is the
/// screen's own, the screen's default colormap instead of the private one
/// Qt's X11 platform makes for it. The pixels are the same either way, but
/// tools that read the screen window by window through its colormap (`xwd`,
/// ImageMagick's `import`) leave a window with a private colormap black
/// where it lies over another such window: a dialog over its settings window
/// came out as a black box. Call once, on the main thread, after the
/// application object exists; does nothing on any other platform.
void useScreenColormapForWindows();

}  // namespace sayloom::platform

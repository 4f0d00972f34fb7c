#pragma once

#include <optional>
#include <string>

namespace sayloom::platform {

/// The desktop's clipboard (the CLIPBOARD selection), reachable without the
/// toolkit's headers. The text set stays on offer for as long as this program
/// owns the selection and its event loop runs: other programs read it from
/// this process on demand. Nothing is saved or restored. Main thread only; it
/// needs the toolkit's GUI application object, and without one every call
/// logs and does nothing (reads answer nothing).
class Pasteboard {
public:
    virtual ~Pasteboard() = default;

    /// The process's clipboard.
    static Pasteboard& general();

    /// Gives up what the clipboard holds.
    virtual void clearContents() = 0;
    /// Offers `text` (UTF-8) as plain text in place of what was there.
    virtual void setString(const std::string& text) = 0;
    /// The clipboard's plain text, whoever owns it; nothing when it holds none.
    virtual std::optional<std::string> string() = 0;
};

}  // namespace sayloom::platform

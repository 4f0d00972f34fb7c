#pragma once

#include <string>
#include <string_view>

namespace sayloom::platform {

/// `text` as one line that shows every control character instead of acting
/// on it: line feed, carriage return and tab as "\n", "\r", "\t", the other C0
/// controls and DEL as "\x1B" and the like, the C1 controls as "\u0085" and
/// the like, and the line and paragraph separators as "\u2028", "\u2029".
/// Text from elsewhere (a server's transcript, a peer's error, a link) can then
/// neither forge a line of its own nor repaint a terminal. Bytes that are not
/// UTF-8 show as "\x9B" and the like: an 8-bit terminal would act on them.
std::string escapingControlCharacters(std::string_view text);

/// `text` as it stands, but for what would act on a terminal: carriage
/// return, the other C0 controls but line feed and tab, DEL and the C1
/// controls, and bytes that are not UTF-8, show as `escapingControlCharacters`
/// shows them. Text kept for people to read (a transcript, a dictionary term)
/// keeps its lines and tabs, yet cannot move the cursor, repaint the screen or
/// overwrite a line.
std::string escapingTerminalControls(std::string_view text);

/// `escapingTerminalControls(text)` without a copy: `text` itself when nothing
/// in it needs an escape (after one pass over it), else the escaped text,
/// held in `storage`.
std::string_view showingTerminalControls(std::string_view text, std::string& storage);

/// `text` without the C0 control characters but tab and line feed: what is
/// typed or pasted into another program carries no escape sequence, bell,
/// NUL or carriage return (which a terminal takes as Enter).
std::string removingC0ControlsButTabAndLineFeed(std::string_view text);

}  // namespace sayloom::platform

#pragma once

#include <string>

#include "XvfbDisplay.hpp"

namespace sayloom::test {

/// The display the program's Qt application runs on (made by the test's
/// `main`); nothing while only listing the tests or when Xvfb would not start.
XvfbDisplay* desktopTestDisplay();
/// Why there is no display, for a skip.
std::string desktopTestFailure();
/// Processes Qt's pending events once: the clipboard answers other clients
/// only while this runs.
void pumpQtEvents();

}  // namespace sayloom::test

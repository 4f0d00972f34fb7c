#include "Windows/DictionaryView.hpp"

namespace sayloom {

// stands until the window is built
DictionaryView::DictionaryView(SettingsStore&, QWidget* parent) : QWidget(parent) {}

}  // namespace sayloom

#include "Windows/TranscriptionHistoryView.hpp"

namespace sayloom {

// stands until the window is built
TranscriptionHistoryView::TranscriptionHistoryView(TranscriptionHistoryStore&, SettingsStore*, AlwaysReplaceHandler,
                                                   ReprocessHandler, QWidget* parent)
    : QWidget(parent) {}

}  // namespace sayloom

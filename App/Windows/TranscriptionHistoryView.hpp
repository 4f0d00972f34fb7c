#pragma once

#include <QWidget>

#include <functional>
#include <memory>
#include <string>

#include "Settings/EngineChoice.hpp"

namespace sayloom {

class SettingsStore;
struct TranscriptionEntry;
class TranscriptionHistoryStore;

/// The history window's content over the history store. Built without a
/// settings store and closures (as the status menu builds it), its rule and
/// re-transcription requests go out as the settings store's notifications.
/// Main thread only.
class TranscriptionHistoryView : public QWidget {
    Q_OBJECT

public:
    using AlwaysReplaceHandler = std::function<void(const std::string& match, const std::string& replacement)>;
    using ReprocessHandler = std::function<void(const TranscriptionEntry& entry, EngineChoice engine)>;

    /// The store must outlive the view.
    explicit TranscriptionHistoryView(TranscriptionHistoryStore& historyStore, SettingsStore* settingsStore = nullptr,
                                      AlwaysReplaceHandler onAlwaysReplace = {},
                                      ReprocessHandler onReprocessWithEngine = {}, QWidget* parent = nullptr);
};

}  // namespace sayloom

#pragma once

#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Base/NotificationCenter.hpp"
#include "Base/Scheduler.hpp"
#include "Base/Signal.hpp"
#include "Base/UserDefaults.hpp"
#include "History/TranscriptionEntry.hpp"
#include "Settings/EngineChoice.hpp"

class QAbstractButton;
class QLabel;
class QLineEdit;
class QStackedWidget;

namespace sayloom {

class LazyColumn;
class SettingsStore;
class TranscriptionBubble;
class TranscriptionHistoryStore;

/// The whole content of the history window: the transcriptions newest first,
/// filtered by a search text (letter case ignored, accents counted, the text
/// taken literally), a clear button, and a short banner confirming a rule or
/// re-transcription request for 3 seconds. Cards are built only near the
/// visible area, keyed by the entry's id, and follow the store in place.
///
/// A rule from a card goes to `onAlwaysReplace` when given, else to the
/// settings store's `addReplacement` when given, else into the user
/// defaults' "textReplacements" and "vocabulary" and out as the
/// "SayloomAddReplacementFromHistory" notification. A re-transcription goes
/// to `onReprocessWithEngine` when given, else to the settings store's
/// callback when given, and is then always posted as
/// "SayloomReprocessFromHistory" with the entry as the object.
///
/// Main thread only; a QApplication must exist.
class TranscriptionHistoryView : public QWidget {
    Q_OBJECT

public:
    using AlwaysReplace = std::function<void(const std::string& match, const std::string& replacement)>;
    using ReprocessWithEngine = std::function<void(const TranscriptionEntry&, EngineChoice)>;

    struct Dependencies {
        /// Must outlive the view.
        TranscriptionHistoryStore* historyStore = nullptr;
        /// Must outlive the view when set.
        SettingsStore* settingsStore = nullptr;
        AlwaysReplace onAlwaysReplace = {};
        ReprocessWithEngine onReprocessWithEngine = {};
        /// Where the notifications go; the default centre when not set.
        platform::NotificationCenter* notificationCenter = nullptr;
        /// The user defaults of the last rule path; the standard ones when not set.
        platform::UserDefaults* userDefaults = nullptr;
        /// The banner's clock; the system one when not set. Tasks run on the
        /// main queue.
        platform::Scheduler* scheduler = nullptr;
        /// Puts a text on the clipboard; the desktop's clipboard when not set.
        std::function<void(const std::string&)> copy = {};
        /// Now, for the relative times; the wall clock when not set.
        std::function<platform::Date()> clock = {};
    };

    static constexpr std::chrono::seconds bannerDuration{3};

    /// The application's window content, with the default centre, standard
    /// defaults, system clock and desktop clipboard.
    TranscriptionHistoryView(TranscriptionHistoryStore& historyStore, SettingsStore* settingsStore = nullptr,
                             AlwaysReplace onAlwaysReplace = {}, ReprocessWithEngine onReprocessWithEngine = {},
                             QWidget* parent = nullptr);
    explicit TranscriptionHistoryView(Dependencies dependencies, QWidget* parent = nullptr);
    ~TranscriptionHistoryView() override;

    const std::string& searchText() const { return searchText_; }
    void setSearchText(const std::string& text);
    const std::optional<std::string>& statusBannerMessage() const { return statusBannerMessage_; }

    /// The store's entries whose text holds the search text (all when it is
    /// empty), newest first.
    std::vector<TranscriptionEntry> filteredEntries() const;
    /// The header's count of all entries.
    std::string entryCountLabel() const;

    /// Empties the history and its stored value; no confirmation.
    void clearHistory();
    /// A rule from a card; both texts are trimmed, a blank one is ignored.
    void saveReplacementRule(const std::string& match, const std::string& replacement);
    void triggerReprocess(const TranscriptionEntry& entry, EngineChoice engine);
    /// Appends the rule to "textReplacements" and the replacement to
    /// "vocabulary" unless some term equals it ignoring case.
    void persistReplacementToDefaults(const std::string& match, const std::string& replacement);

    /// Brings the window up to the store now (it also does so on its own,
    /// from the event loop, after every change of the store).
    void refresh();

    LazyColumn* cardList() const { return cards_; }
    TranscriptionBubble* card(const platform::Uuid& id) const;
    QLineEdit* searchField() const { return search_; }
    QAbstractButton* clearButton() const;
    QLabel* countLabel() const { return count_; }
    QLabel* emptyTitle() const { return emptyTitle_; }
    QLabel* emptySubtitle() const { return emptySubtitle_; }
    /// The empty state's symbol: "text.bubble" or "magnifyingglass".
    std::string emptySymbol() const;
    QWidget* statusBanner() const { return banner_; }

    void refreshStyle() { applyStyle(); }

private:
    void build();
    void applyStyle();
    void scheduleRefresh();
    void showBanner(std::string message);
    QWidget* makeCard(std::size_t index);

    Dependencies dependencies_;
    TranscriptionHistoryStore& store_;
    std::string searchText_;
    std::optional<std::string> statusBannerMessage_;
    std::vector<TranscriptionEntry> listed_;
    bool refreshPending_ = false;
    platform::Signal<>::Connection storeConnection_;

    QLabel* count_ = nullptr;
    QAbstractButton* clear_ = nullptr;
    QLineEdit* search_ = nullptr;
    QWidget* banner_ = nullptr;
    QLabel* bannerText_ = nullptr;
    QStackedWidget* body_ = nullptr;
    LazyColumn* cards_ = nullptr;
    QLabel* emptyIcon_ = nullptr;
    QLabel* emptyTitle_ = nullptr;
    QLabel* emptySubtitle_ = nullptr;
};

}  // namespace sayloom

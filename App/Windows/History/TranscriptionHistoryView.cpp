/*
 * Shows the stored transcriptions as a searchable column of cards and carries out what the cards
 * request: copying, saving a replacement rule and transcribing again. Store changes, search edits,
 * clearing and banner changes lead to refresh(), which filters the store into listed_ and derives
 * the cards, count, empty page and banner from it and the view's state. Card requests come back
 * through the callbacks set in makeCard() and go to the host's handler if there is one, otherwise
 * to the settings store or to stored defaults and notifications. Construction fills in missing
 * services first, then builds the widgets, styles them and refreshes.
 */
#include "Windows/History/TranscriptionHistoryView.hpp"
#include "Windows/Widgets/WidgetText.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "Base/DispatchQueue.hpp"
#include "Base/ThreadChecks.hpp"
#include "Base/Unicode.hpp"
#include "Desktop/Pasteboard.hpp"
#include "Dictionary/DictionaryDocument.hpp"
#include "Dictionary/PersonalVocabulary.hpp"
#include "History/TranscriptionHistoryStore.hpp"
#include "Localization/SLLocalization.hpp"
#include "Settings/SettingsStore.hpp"
#include "Windows/History/TranscriptionBubble.hpp"
#include "Windows/Settings/SettingsView.hpp"
#include "Windows/Theme/SLTheme.hpp"
#include "Windows/Theme/ThemeFonts.hpp"
#include "Windows/Widgets/CloseShortcut.hpp"
#include "Windows/Widgets/LazyColumn.hpp"
#include "Windows/Widgets/PostCoalesced.hpp"
#include "Windows/Widgets/WindowSearch.hpp"

namespace sayloom {

namespace {

using platform::unicode::CharacterSet;

using platform::unicode::trimmed;

// Makes an enabled rule marked as coming from the history. The id is random, so calling it twice
// with the same texts gives two distinct rules. The texts are stored as passed; trimming happens
// earlier, in saveReplacementRule().
Replacement historyRule(const std::string& match, const std::string& replacement) {
    return {.id = Uuid::random(),
            .match = match,
            .replacement = replacement,
            .preserveCase = false,
            .isEnabled = true,
            .provenance = RuleProvenance{.source = "history",
                                         .reason = SLLocalization::text("history.provenance_reason"),
                                         .addedAt = platform::Date::now(),
                                         .approvedBy = std::nullopt}};
}

}  // namespace

// Packs the arguments into Dependencies and delegates; the services not named here get their
// defaults in the other constructor. settingsStore may be null, and either handler may be empty.
TranscriptionHistoryView::TranscriptionHistoryView(TranscriptionHistoryStore& historyStore,
                                                   SettingsStore* settingsStore, AlwaysReplace onAlwaysReplace,
                                                   ReprocessWithEngine onReprocessWithEngine, QWidget* parent)
    : TranscriptionHistoryView(Dependencies{.historyStore = &historyStore,
                                            .settingsStore = settingsStore,
                                            .onAlwaysReplace = std::move(onAlwaysReplace),
                                            .onReprocessWithEngine = std::move(onReprocessWithEngine)},
                               parent) {}

// historyStore must not be null: it is dereferenced in the initializer list, before any default is
// filled in. The store is taken from dependencies_ because the parameter has already been moved
// from.
TranscriptionHistoryView::TranscriptionHistoryView(Dependencies dependencies, QWidget* parent)
    : QWidget(parent), dependencies_(std::move(dependencies)), store_(*dependencies_.historyStore) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    // Only services left unset are replaced, so a caller can supply its own clock or scheduler.
    // Later code uses these services without checking them. The two handlers and settingsStore get
    // no default, since their absence selects another route in saveReplacementRule() and
    // triggerReprocess().
    if (!dependencies_.notificationCenter)
        dependencies_.notificationCenter = &platform::NotificationCenter::defaultCenter();
    if (!dependencies_.userDefaults) dependencies_.userDefaults = &platform::UserDefaults::standard();
    if (!dependencies_.scheduler) dependencies_.scheduler = &platform::Scheduler::system();
    if (!dependencies_.clock) dependencies_.clock = [] { return platform::Date::now(); };
    if (!dependencies_.copy)
        dependencies_.copy = [](const std::string& text) {
            auto& pasteboard = platform::Pasteboard::general();
            pasteboard.clearContents();
            pasteboard.setString(text);
        };
    setObjectName(QStringLiteral("TranscriptionHistoryView"));
    setMinimumSize(350, 400);
    // Must come before applyStyle() and refresh(): refresh() dereferences the widgets created
    // here.
    build();
    // The store announces a change before making it: read it afterwards.
    storeConnection_ = store_.entriesWillChange.connect([this] { scheduleRefresh(); });
    // Styled first, so that the cards are styled once, as they are made.
    applyStyle();
    // The style sheet holds fixed colour values, so it has to be composed again when the
    // appearance changes.
    SLTheme::followAppearance(this, [this] { applyStyle(); });
    closeWindowOnCtrlW(*this);
    // The store's signal reports only later changes; entries already present need this first fill.
    refresh();
}

TranscriptionHistoryView::~TranscriptionHistoryView() = default;

// Lays out, from top to bottom, the header, the search field, the banner, a hairline and the body,
// which alone takes the spare height. Widgets are created without a parent and get one when their
// layout is attached to the view, which then owns them.
void TranscriptionHistoryView::build() {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(16, 12, 16, 12);
    count_ = new QLabel;
    count_->setObjectName(QStringLiteral("Secondary"));
    count_->setFont(themeFont(TextStyle::subheadline));
    auto* clear = new QToolButton;
    clear->setObjectName(QStringLiteral("ClearHistoryButton"));
    clear->setAutoRaise(true);
    clear->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    clear->setText(localized("history.clear"));
    clear->setIcon(symbolIcon("trash", SLTheme::fgSecondary()));
    clear->setFont(themeFont(TextStyle::caption));
    // Hidden while the history is empty, its room kept: the header keeps its
    // height and the search box does not move.
    QSizePolicy keepRoom = clear->sizePolicy();
    keepRoom.setRetainSizeWhenHidden(true);
    clear->setSizePolicy(keepRoom);
    clear_ = clear;
    header->addWidget(count_);
    header->addStretch(1);
    header->addWidget(clear_);
    column->addLayout(header);
    connect(clear_, &QAbstractButton::clicked, this, [this] { clearHistory(); });

    auto* searchRow = new QHBoxLayout;
    searchRow->setContentsMargins(16, 0, 16, 8);
    search_ = new QLineEdit;
    search_->setObjectName(QStringLiteral("SearchField"));
    search_->setPlaceholderText(localized("history.search_placeholder"));
    showClearButton(search_);
    search_->addAction(symbolIcon("magnifyingglass", SLTheme::fgMuted()), QLineEdit::LeadingPosition);
    searchRow->addWidget(search_);
    column->addLayout(searchRow);
    // This also fires when setSearchText() itself writes to the field; the equality test there
    // ends that round.
    connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) { setSearchText(text.toStdString()); });

    banner_ = new QWidget;
    auto* bannerRow = new QHBoxLayout(banner_);
    bannerRow->setContentsMargins(16, 0, 16, 8);
    bannerRow->setSpacing(6);
    auto* check = new QLabel;
    showSymbol(check, "checkmark.circle.fill", SLTheme::signalReady(), 12);
    bannerText_ = new QLabel;
    // Banner messages contain the user's own words. As plain text, a phrase such as <b>x</b> is
    // shown literally instead of being read as markup.
    bannerText_->setTextFormat(Qt::PlainText);
    bannerText_->setFont(themeFont(TextStyle::caption));
    bannerRow->addWidget(check);
    bannerRow->addWidget(bannerText_);
    bannerRow->addStretch(1);
    // Hidden until refresh() finds a message to show.
    banner_->hide();
    column->addWidget(banner_);

    auto* line = new QFrame;
    line->setObjectName(QStringLiteral("Divider"));
    line->setFixedHeight(1);
    column->addWidget(line);

    // The order of the pages matters: refresh() selects page 0 for the cards and page 1 for the
    // empty state by number.
    body_ = new QStackedWidget;
    // Both callbacks take an index into listed_, so that list and the column's keys must stay in
    // step. The cast in the update callback relies on makeCard() returning nothing but
    // TranscriptionBubble.
    cards_ = new LazyColumn(
        {.spacing = 12,
         .margins = {16, 16, 16, 16},
         .make = [this](std::size_t index) { return makeCard(index); },
         .update = [this](QWidget* card,
                          std::size_t index) { static_cast<TranscriptionBubble*>(card)->setEntry(listed_[index]); }});
    body_->addWidget(cards_);
    auto* empty = new QWidget;
    auto* emptyColumn = new QVBoxLayout(empty);
    emptyColumn->setSpacing(16);
    emptyColumn->addStretch(1);
    emptyIcon_ = new QLabel;
    emptyIcon_->setAlignment(Qt::AlignCenter);
    emptyTitle_ = new QLabel;
    emptyTitle_->setObjectName(QStringLiteral("Secondary"));
    emptyTitle_->setFont(themeFont(TextStyle::headline));
    emptyTitle_->setAlignment(Qt::AlignCenter);
    emptySubtitle_ = new QLabel(localized("history.empty.subtitle"));
    emptySubtitle_->setObjectName(QStringLiteral("Muted"));
    emptySubtitle_->setFont(themeFont(TextStyle::caption));
    emptySubtitle_->setAlignment(Qt::AlignCenter);
    emptyColumn->addWidget(emptyIcon_, 0, Qt::AlignHCenter);
    emptyColumn->addWidget(emptyTitle_);
    emptyColumn->addWidget(emptySubtitle_);
    emptyColumn->addStretch(1);
    body_->addWidget(empty);
    column->addWidget(body_, 1);
}

void TranscriptionHistoryView::applyStyle() {
    // The alpha value comes first in this format, so translucent colours survive: half-transparent
    // white becomes #80ffffff.
    const auto color = [](const ThemeColor& c) { return c.current().name(QColor::HexArgb); };
    // The numbered places follow the order of the arguments below, and %2 to %5 are used more than
    // once. The hovered selector matches a dynamic property on the card, not a Qt pseudo-state.
    setStyleSheet(QStringLiteral("#TranscriptionHistoryView { background: %1; }"
                                 "#Divider { background: %2; }"
                                 "#SearchField { background: %3; border: 1px solid %2; border-radius: 8px;"
                                 " padding: 8px; color: %4; }"
                                 "#TranscriptionBubble { background: %3; border: 1px solid %2; border-radius: 10px; }"
                                 "#TranscriptionBubble[hovered=\"true\"] { background: %7; }"
                                 "QLabel { color: %4; } #Secondary { color: %5; } #Muted { color: %6; }"
                                 "#ClearHistoryButton { color: %5; border: none; background: transparent; }")
                      .arg(color(SLTheme::bgVoid()), color(SLTheme::borderHairline()), color(SLTheme::bgMetal()),
                           color(SLTheme::fgPrimary()), color(SLTheme::fgSecondary()), color(SLTheme::fgMuted()),
                           color(SLTheme::bgMetalHover())));
}

// Posts the refresh instead of running it inside the store's signal, where the old entries would
// still be read. refreshPending_ is the shared mark by which requests made in the meantime are
// merged.
void TranscriptionHistoryView::scheduleRefresh() {
    postCoalesced(this, refreshPending_, [this] { refresh(); });
}

// Recomputes everything shown from the store, searchText_ and statusBannerMessage_, so callers
// change that state first and then call this.
void TranscriptionHistoryView::refresh() {
    SAYLOOM_ASSERT_MAIN_THREAD();
    // Has to be replaced before setKeys(), because the column's callbacks read listed_ by index;
    // key i belongs to listed_[i].
    listed_ = filteredEntries();
    std::vector<std::string> keys;
    keys.reserve(listed_.size());
    for (const auto& entry : listed_) keys.push_back(entry.id.string());
    cards_->setKeys(std::move(keys));
    count_->setText(q(entryCountLabel()));
    // Depends on the whole store, while the page below depends on the filtered list. With five
    // entries and a search that matches none, the count still says five and the button stays, but
    // the empty page shows the no-results title.
    clear_->setVisible(!store_.entries().empty());
    body_->setCurrentIndex(listed_.empty() ? 1 : 0);
    const bool searching = !searchText_.empty();
    showSymbol(emptyIcon_, emptySymbol(), SLTheme::fgMuted(), 48);
    emptyTitle_->setText(localized(searching ? "history.empty.no_results" : "history.empty.title"));
    emptySubtitle_->setVisible(!searching);
    banner_->setVisible(statusBannerMessage_.has_value());
    bannerText_->setText(q(statusBannerMessage_.value_or("")));
}

std::string TranscriptionHistoryView::emptySymbol() const {
    return searchText_.empty() ? "text.bubble" : "magnifyingglass";
}

QWidget* TranscriptionHistoryView::makeCard(std::size_t index) {
    const TranscriptionEntry& entry = listed_[index];
    auto clock = dependencies_.clock;
    // Captured by value because listed_ is replaced at each refresh, which would leave a captured
    // reference dangling. If the entry has left the store by the time the user picks an engine,
    // the search below finds nothing and no request is made.
    const platform::Uuid id = entry.id;
    return new TranscriptionBubble(
        entry, [clock](platform::Date date) { return shortRelativeTimeText(date, clock()); },
        [this](const std::string& text) { dependencies_.copy(text); },
        [this](const std::string& match, const std::string& replacement) { saveReplacementRule(match, replacement); },
        [this, id](EngineChoice engine) {
            // The card's entry as the store holds it now.
            for (const auto& e : store_.entries())
                if (e.id == id) return triggerReprocess(e, engine);
        });
}

TranscriptionBubble* TranscriptionHistoryView::card(const platform::Uuid& id) const {
    return static_cast<TranscriptionBubble*>(cards_->rowFor(id.string()));
}

QAbstractButton* TranscriptionHistoryView::clearButton() const { return clear_; }

// Serves both the field and callers in code. For a call with "abc", searchText_ is set first, then
// setText() triggers textChanged and a nested call with "abc", which returns at the first line;
// the outer call then refreshes once. Setting searchText_ after the field would defeat that stop.
void TranscriptionHistoryView::setSearchText(const std::string& text) {
    if (text == searchText_) return;
    searchText_ = text;
    if (search_->text().toStdString() != text) search_->setText(q(text));
    refresh();
}

// Keeps the store's order and looks only at the transcript text, not at the service or model. The
// search text is not trimmed, so a single space counts as a search.
std::vector<TranscriptionEntry> TranscriptionHistoryView::filteredEntries() const {
    const auto& entries = store_.entries();
    if (searchText_.empty()) return entries;
    std::vector<TranscriptionEntry> kept;
    for (const auto& entry : entries)
        if (localizedCaseInsensitiveContains(entry.text, searchText_)) kept.push_back(entry);
    return kept;
}

// Counts the whole history, not the search results. Zero and one have texts of their own; other
// counts are passed into the plural text.
std::string TranscriptionHistoryView::entryCountLabel() const {
    const auto count = store_.entries().size();
    if (count == 0) return SLLocalization::text("history.empty.title");
    if (count == 1) return SLLocalization::text("history.count_one", 1);
    return SLLocalization::text("history.count_other", count);
}

// Removes all entries, including those the current search hides, and leaves the search text alone.
// The direct refresh updates the window at once instead of waiting for a posted one.
void TranscriptionHistoryView::clearHistory() {
    store_.clearHistory();
    refresh();
}

// Takes exactly one of three routes: the host's handler, else the settings store, else the stored
// defaults. If either text is blank after trimming, nothing is saved and no banner appears.
void TranscriptionHistoryView::saveReplacementRule(const std::string& match, const std::string& replacement) {
    const std::string m = trimmed(match);
    const std::string r = trimmed(replacement);
    if (m.empty() || r.empty()) return;
    if (dependencies_.onAlwaysReplace) {
        dependencies_.onAlwaysReplace(m, r);
    } else if (dependencies_.settingsStore) {
        dependencies_.settingsStore->addReplacement(historyRule(m, r), true);
    } else {
        // Written before the notification is posted, so an observer that reads the defaults in
        // response finds the new rule there.
        persistReplacementToDefaults(m, r);
        dependencies_.notificationCenter->post(SettingsStore::addReplacementFromHistoryNotification, {},
                                               {{"match", m}, {"replacement", r}});
    }
    showBanner(SLLocalization::text("history.banner.saved_rule", m, r));
}

// Reads the stored rule list, appends one rule and writes the whole list back; missing data counts
// as an empty list. The replacement is then added to the vocabulary terms, so that the corrected
// word is listed there too.
void TranscriptionHistoryView::persistReplacementToDefaults(const std::string& match, const std::string& replacement) {
    auto& defaults = *dependencies_.userDefaults;
    std::vector<Replacement> rules;
    if (auto bytes = defaults.data("textReplacements")) {
        try {
            JSONDecoder decoder;
            rules = replacementsFromJson(decoder.parse(*bytes), decoder);
        } catch (const std::exception&) {
            rules.clear();  // unreadable counts as none
        }
    }
    rules.push_back(historyRule(match, replacement));
    defaults.setData("textReplacements", encodeStoredList(rules));

    auto terms = PersonalVocabulary::keywords(defaults.string(PersonalVocabulary::defaultsKey).value_or(""));
    // Compared without regard to case: if "kubernetes" is already a term, saving "Kubernetes"
    // returns early and the existing spelling stays. The rule itself has been stored by then.
    const std::string folded = platform::unicode::caseFolded(replacement);
    for (const auto& term : terms)
        if (platform::unicode::caseFolded(term) == folded) return;
    terms.push_back(replacement);
    // Terms are stored as one string with a line break between them and none before the first.
    std::string joined;
    for (const auto& term : terms) joined += (joined.empty() ? "" : "\n") + term;
    defaults.set(PersonalVocabulary::defaultsKey, joined);
}

// The host's handler gets the whole entry, while the settings store's handler gets only the audio
// path, empty when the entry has no recording, and the engine. The first takes precedence over the
// second.
void TranscriptionHistoryView::triggerReprocess(const TranscriptionEntry& entry, EngineChoice engine) {
    if (dependencies_.onReprocessWithEngine) {
        dependencies_.onReprocessWithEngine(entry, engine);
    } else if (auto* settings = dependencies_.settingsStore) {
        std::optional<std::filesystem::path> audio;
        if (entry.audioFilePath) audio = std::filesystem::path(*entry.audioFilePath);
        if (settings->onReprocessAudioWithEngine) settings->onReprocessAudioWithEngine(audio, engine);
    }
    // Posted whichever route was taken, even when no handler exists, unlike the notification for a
    // saved rule. Engines other than proCloud are reported as "thisMac"; observers receive the
    // engine as this string.
    dependencies_.notificationCenter->post(
        SettingsStore::reprocessFromHistoryNotification, entry,
        {{"engine", std::string(engine == EngineChoice::proCloud ? "proCloud" : "thisMac")}});
    showBanner(SLLocalization::text(
        "history.banner.reprocessing",
        SLLocalization::text(engine == EngineChoice::proCloud ? "engine.cloud" : "engine.this_mac")));
}

// Replaces any message already showing; there is no queue.
void TranscriptionHistoryView::showBanner(std::string message) {
    statusBannerMessage_ = std::move(message);
    refresh();
    // Each banner schedules its own clear, which removes whatever shows then.
    QPointer<TranscriptionHistoryView> self(this);
    (void)dependencies_.scheduler->schedule(bannerDuration, platform::MainQueue::shared(), [self] {
        // The scheduler's handle is discarded, so the callback cannot be cancelled and may run
        // after the view is gone. The QPointer is null by then, and the callback does nothing.
        if (!self) return;
        self->statusBannerMessage_.reset();
        self->refresh();
    });
}

}  // namespace sayloom

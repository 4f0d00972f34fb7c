/*
 * Drives a fixed-size window that lists replacement rules, vocabulary terms and proposed rules out
 * of the settings store. A store change sets bits in a mask, and one deferred pass redraws the
 * stale parts; searches, offers and direct actions redraw at once. Rule edits travel the other
 * way: from a row's callbacks into the settings store, then on commit into the dictionary store
 * through one exception-catching helper. Rows are tied to rule ids, so the id list, the position
 * list and the column's keys have to change together.
 */
#include "Windows/Dictionary/DictionaryView.hpp"
#include "Windows/Widgets/WidgetText.hpp"

#include <QApplication>
#include <QButtonGroup>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <unordered_map>

#include "Base/DispatchQueue.hpp"
#include "Base/ThreadChecks.hpp"
#include "Base/Unicode.hpp"
#include "Desktop/Pasteboard.hpp"
#include "Dictionary/DictionaryStore.hpp"
#include "Dictionary/PersonalVocabulary.hpp"
#include "Localization/SLLocalization.hpp"
#include "Logging/Logger.hpp"
#include "Settings/SettingsStore.hpp"
#include "Windows/Dictionary/DictionaryRows.hpp"
#include "Windows/Dictionary/PendingProposalRow.hpp"
#include "Windows/Settings/SettingsView.hpp"
#include "Windows/Theme/SLTheme.hpp"
#include "Windows/Theme/ThemeFonts.hpp"
#include "Windows/Theme/ThemeStyle.hpp"
#include "Windows/Widgets/CloseShortcut.hpp"
#include "Windows/Widgets/LazyColumn.hpp"
#include "Windows/Widgets/PostCoalesced.hpp"
#include "Windows/Widgets/WindowSearch.hpp"

namespace sayloom {

namespace {

using platform::unicode::trimmed;

}  // namespace

// The number of terms that fit is read back from the finished prompt by counting its ", "
// separators and adding one. For a prompt "A, B, C" two separators give 3; with five terms in the
// text the partial status then reports 3 of 5. When no prompt comes back the count stays 0, which
// also leads to the partial status.
std::string vocabularyPromptStatus(std::string_view vocabularyText) {
    const auto terms = PersonalVocabulary::keywords(vocabularyText);
    if (terms.empty()) return SLLocalization::text("settings.dictionary.vocab_status_empty");
    std::size_t included = 0;
    if (auto prompt = PersonalVocabulary::prompt(terms, PersonalVocabulary::maxPromptLength)) {
        included = 1;
        for (std::size_t at = prompt->find(", "); at != std::string::npos; at = prompt->find(", ", at + 2)) ++included;
    }
    if (included < terms.size())
        return SLLocalization::text("settings.dictionary.vocab_status_partial", included, terms.size());
    if (terms.size() == 1) return SLLocalization::text("settings.dictionary.vocab_status_one", 1);
    return SLLocalization::text("settings.dictionary.vocab_status_other", terms.size());
}

// The scheduler stays null here, which makes copyBootstrapPrompt fall back to the system
// scheduler.
DictionaryView::Dependencies DictionaryView::Dependencies::application(SettingsStore& settingsStore) {
    return {.settingsStore = &settingsStore, .dictionaryStore = DictionaryStore::shared(), .scheduler = nullptr};
}

DictionaryView::DictionaryView(SettingsStore& settingsStore, QWidget* parent)
    : DictionaryView(Dependencies::application(settingsStore), parent) {}

// `store_` is bound through `dependencies_`, so `dependencies_` must stay declared before it in
// the class, and `settingsStore` must not be null. The widgets are built before anything else
// here, because styling and refreshing both reach through their pointers.
DictionaryView::DictionaryView(Dependencies dependencies, QWidget* parent)
    : QWidget(parent), dependencies_(std::move(dependencies)), store_(*dependencies_.settingsStore) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    setObjectName(QStringLiteral("DictionaryView"));
    setMinimumSize(620, 540);
    setMaximumSize(620, 540);
    build();
    // The publishers fire before the new value is stored: the window reads
    // the store once the assignment is over, from the event loop.
    const auto keep = [this](auto connection) {
        // Each signal has its own connection type. A `shared_ptr<void>` made from the typed one
        // remembers how to destroy it, so a single vector can hold them all for as long as the
        // view needs them.
        connections_.push_back(std::make_shared<decltype(connection)>(std::move(connection)));
    };
    // Only the parts whose value really changes are redrawn: the application
    // copies the whole dictionary document into the store after every change
    // of it, mostly with the same values.
    keep(store_.replacements.publisher().connect([this](const auto& rules) {
        // `rules` is the incoming value while the store still returns the old one, so this
        // compares new with old. Reading the store for the redraw at this point would show the old
        // list.
        if (rules != store_.replacements.get()) scheduleRefresh(Part::rules);
    }));
    keep(store_.vocabulary.publisher().connect([this](const auto& text) {
        if (text != store_.vocabulary.get()) scheduleRefresh(Part::vocabulary);
    }));
    keep(store_.pendingSuggestions.publisher().connect([this](const auto& pending) {
        if (pending != store_.pendingSuggestions.get()) scheduleRefresh(Part::proposals);
    }));
    // Styled first, so that the rows are styled once, as they are made.
    applyStyle();
    SLTheme::followAppearance(this, [this] { applyStyle(); });
    closeWindowOnCtrlW(*this);
    refresh();
}

DictionaryView::~DictionaryView() {
    // The subscriptions go first, so that whatever the last bulk save below sets off no longer
    // asks this view for a refresh. That save reads the editor, which is a child widget and still
    // exists in this destructor body.
    connections_.clear();
    endBulkEdit();
    // Fields losing the focus while the rows go report nothing any more.
    tearingDown_ = true;
}

// MARK: Following the store

void DictionaryView::scheduleRefresh(Part part) {
    // Requests add up until the deferred call runs. Rules (1) and then proposals (4) give a mask
    // of 5, and one pass redraws those two and leaves the vocabulary alone. The exchange empties
    // the mask before the redraw starts, so a change arriving during it is recorded for the next
    // pass.
    staleParts_ |= static_cast<unsigned>(part);
    postCoalesced(this, refreshPending_, [this] { refreshParts(std::exchange(staleParts_, 0u)); });
}

// All bits set means every part. A deferred pass that is already waiting is not cancelled; it runs
// later and finds the same values.
void DictionaryView::refresh() { refreshParts(~0u); }

void DictionaryView::refreshParts(unsigned parts) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    const auto has = [parts](Part part) { return (parts & static_cast<unsigned>(part)) != 0; };
    if (has(Part::rules)) {
        // The title counts all rules, not the filtered ones, so it is set here rather than in
        // refreshReplacements, which also runs for each new search text and for the vocabulary
        // offer.
        sectionButtons_[static_cast<std::size_t>(DictionarySection::replacements)]->setText(
            q(sectionTitle(DictionarySection::replacements)));
        refreshReplacements();
    }
    if (has(Part::vocabulary)) refreshVocabulary();
    if (has(Part::proposals)) refreshBanner();
}

void DictionaryView::refreshBanner() {
    const auto& pending = store_.pendingSuggestions.get();
    banner_->setVisible(!pending.empty());
    bannerDivider_->setVisible(!pending.empty());
    bannerTitle_->setText(q(SLLocalization::text("settings.dictionary.pending_proposals", pending.size())));
    expand_->setIcon(symbolIcon(isProposalsExpanded_ ? "chevron.down" : "chevron.right", SLTheme::fgPrimary()));
    proposalScroll_->setVisible(isProposalsExpanded_);
    // Rows keyed by the proposal's id: kept and updated while it stays.
    std::unordered_map<std::string, PendingProposalRow*> existing;
    // A row that is matched below is taken out of this map, so what remains at the end are the
    // rows whose proposals are gone.
    for (auto* row : proposalRows_) existing.emplace(row->suggestion().id.string(), row);
    std::vector<PendingProposalRow*> rows;
    for (const auto& suggestion : pending) {
        auto found = existing.find(suggestion.id.string());
        if (found != existing.end()) {
            found->second->setSuggestion(suggestion);
            rows.push_back(found->second);
            existing.erase(found);
            continue;
        }
        // The callbacks hold the id and not the suggestion, since setSuggestion may later give the
        // same row newer content; a click then acts on what the store holds at that moment.
        const auto id = suggestion.id;
        // The actions look the proposal up again: one gone meanwhile is left alone.
        auto current = [this, id]() -> std::optional<PendingRuleSuggestion> {
            for (const auto& s : store_.pendingSuggestions.get())
                if (s.id == id) return s;
            return std::nullopt;
        };
        rows.push_back(new PendingProposalRow(
            suggestion,
            [this, current] {
                if (auto s = current()) store_.approvePendingSuggestion(*s);
            },
            [this, current] {
                if (auto s = current()) store_.dismissPendingSuggestion(*s);
            }));
    }
    // Deleting a widget also takes it out of its layout, so the index check below sees only rows
    // that stay. Approvals and dismissals reach this through the deferred refresh, after the
    // clicked row's own handler has returned.
    for (auto& [id, row] : existing) delete row;
    // Slots before `i` are already right, so one forward pass is enough. A new row has index -1
    // and is inserted. With A, B laid out and B, A wanted, B moves from 1 to 0, after which A is
    // found at 1 and stays untouched.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (proposalLayout_->indexOf(rows[i]) != static_cast<int>(i)) {
            proposalLayout_->removeWidget(rows[i]);
            proposalLayout_->insertWidget(static_cast<int>(i), rows[i]);
        }
    }
    proposalRows_ = std::move(rows);
    // The height covers at most the first two rows plus the gap between them. Rows of 60 and 80
    // with a spacing of 8 give 60 + 80 + 8 = 148; a single row of 60 gives 60, and no proposals
    // give 0.
    int shownHeight = 0;
    for (std::size_t i = 0; i < std::min(proposalRows_.size(), wholeProposalsShown); ++i)
        shownHeight += proposalRows_[i]->sizeHint().height() + (i > 0 ? proposalLayout_->spacing() : 0);
    proposalScroll_->setFixedHeight(shownHeight);
}

void DictionaryView::refreshReplacements() {
    const auto& rules = store_.replacements.get();
    const auto positions = filteredReplacementIndices();
    // Rows are bound to the rule's id; each existing row is brought up to
    // the rule now listed under it (through the column's update). The same
    // rules in the same order, the common case of an edit, keep the keys.
    const bool sameRules = std::equal(positions.begin(), positions.end(), listedRuleIds_.begin(), listedRuleIds_.end(),
                                      [&](std::size_t position, const Uuid& id) { return rules[position].id == id; });
    // Positions are replaced even when the ids are the same, since a rule hidden by the search may
    // have come or gone and shifted the others. listedRuleAt reads both lists with one index, so
    // both must be current before the column is told to update or build rows.
    listedRulePositions_ = positions;
    if (sameRules) {
        ruleList_->updateRows();
    } else {
        std::vector<std::string> keys;
        keys.reserve(positions.size());
        listedRuleIds_.clear();
        for (auto position : positions) {
            listedRuleIds_.push_back(rules[position].id);
            keys.push_back(rules[position].id.string());
        }
        ruleList_->setKeys(std::move(keys));
    }
    const bool empty = positions.empty();
    ruleArea_->setCurrentIndex(empty ? 1 : 0);
    const bool searching = !searchText_.empty();
    rulesEmptyTitle_->setText(
        localized(searching ? "settings.dictionary.no_matching_rules" : "settings.dictionary.empty_rules_title"));
    rulesEmptySubtitle_->setText(
        localized(searching ? "settings.dictionary.try_different_search" : "settings.dictionary.empty_rules_subtitle"));
    showSymbol(rulesEmptyIcon_, searching ? "magnifyingglass" : "text.badge.plus", SLTheme::fgMuted(), 32);
    offer_->setVisible(suggestedVocabularyTerm_.has_value());
    if (suggestedVocabularyTerm_)
        offerText_->setText(q(SLLocalization::text("settings.dictionary.vocab_offer", *suggestedVocabularyTerm_)));
}

void DictionaryView::refreshVocabulary() {
    const std::string& vocabulary = store_.vocabulary.get();
    auto terms = PersonalVocabulary::keywords(vocabulary);
    sectionButtons_[static_cast<std::size_t>(DictionarySection::vocabulary)]->setText(
        q(SLLocalization::text("settings.dictionary.tab_vocabulary", terms.size())));
    // The status depends on the text alone, and fitting the terms into the
    // hint is the costly part: worked out again only when the text changes.
    if (promptStatusOf_ != vocabulary || promptStatus_->text().isEmpty()) {
        promptStatusOf_ = vocabulary;
        promptStatus_->setText(q(::sayloom::vocabularyPromptStatus(vocabulary)));
    }
    clearAll_->setVisible(!terms.empty());
    copyBootstrap_->setText(localized(copiedBootstrapPrompt_ ? "settings.dictionary.copied_bootstrap"
                                                             : "settings.dictionary.copy_bootstrap"));
    copyBootstrap_->setIcon(symbolIcon(copiedBootstrapPrompt_ ? "checkmark" : "doc.on.doc", SLTheme::fgPrimary()));
    // While bulk editing, the editor shows the store's text unless the user
    // is typing in it; it is filled when bulk editing begins.
    const QString text = isBulkEditMode_ ? q(vocabulary) : QString();
    // Text that already matches is not set again, because `setPlainText` resets the cursor and the
    // undo history.
    if (isBulkEditMode_ && QApplication::focusWidget() != bulkEditor_ && bulkEditor_->toPlainText() != text) {
        const bool wasBulk = isBulkEditMode_;
        isBulkEditMode_ = false;  // not an edit of the user's
        bulkEditor_->setPlainText(text);
        isBulkEditMode_ = wasBulk;
    }
    // The terms are moved away here, so the count and the "clear all" visibility have to be worked
    // out above this line.
    const auto keywords = keepMatching(std::move(terms));
    termList_->setKeys(keywords);
    termsEmptyTitle_->setText(localized(searchText_.empty() ? "settings.dictionary.empty_vocab_title"
                                                            : "settings.dictionary.no_matching_terms"));
    // Page 1 is the bulk editor, 2 the empty notice and 0 the list. Bulk editing is tested first,
    // so the editor stays in view even when there are no terms or the search matches none.
    termArea_->setCurrentIndex(isBulkEditMode_ ? 1 : keywords.empty() ? 2 : 0);
}

// MARK: View state

void DictionaryView::setSelectedSection(DictionarySection section) {
    selectedSection_ = section;
    // The enum's value serves as both button index and page index: replacements is 0, vocabulary
    // is 1. Reordering the enum means reordering the buttons and the pages with it.
    sectionButtons_[static_cast<std::size_t>(section)]->setChecked(true);
    sections_->setCurrentIndex(static_cast<int>(section));
    search_->setPlaceholderText(localized(section == DictionarySection::replacements
                                              ? "settings.dictionary.search_rules"
                                              : "settings.dictionary.filter_terms"));
}

void DictionaryView::setSearchText(const std::string& text) {
    if (text == searchText_) return;
    // Stored before the field is touched, so that a call coming back from the field's change
    // signal meets the equality check above and ends there. The field is set only when it differs,
    // which leaves the cursor alone while the user types in it.
    searchText_ = text;
    if (search_->text().toStdString() != text) search_->setText(q(text));
    refreshReplacements();
    refreshVocabulary();
}

void DictionaryView::setProposalsExpanded(bool expanded) {
    isProposalsExpanded_ = expanded;
    refreshBanner();
}

void DictionaryView::setBulkEditMode(bool on) {
    if (on == isBulkEditMode_) return;
    // The editor's terms are saved before the mode changes, so the refresh below comes after the
    // save. The flag is set before the button, so a toggle signal leading back here returns at the
    // first check.
    if (!on) endBulkEdit();
    isBulkEditMode_ = on;
    bulkEdit_->setChecked(on);
    refreshVocabulary();
}

std::string DictionaryView::sectionTitle(DictionarySection section) const {
    if (section == DictionarySection::replacements)
        return SLLocalization::text("settings.dictionary.tab_replacements", store_.replacements.get().size());
    return SLLocalization::text("settings.dictionary.tab_vocabulary",
                                PersonalVocabulary::keywords(store_.vocabulary.get()).size());
}

// Gives positions rather than copies, so callers can reach both the rule and its id in the store's
// list. They hold only until that list changes. A search text of blanks trims to nothing and keeps
// every rule.
std::vector<std::size_t> DictionaryView::filteredReplacementIndices() const {
    const std::string query = trimmed(searchText_);
    const auto& rules = store_.replacements.get();
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        if (query.empty() || localizedCaseInsensitiveContains(rules[i].match, query) ||
            localizedCaseInsensitiveContains(rules[i].replacement, query))
            kept.push_back(i);
    }
    return kept;
}

std::vector<std::string> DictionaryView::filteredKeywords() const {
    return keepMatching(PersonalVocabulary::keywords(store_.vocabulary.get()));
}

std::vector<std::string> DictionaryView::keepMatching(std::vector<std::string> terms) const {
    const std::string query = trimmed(searchText_);
    if (query.empty()) return terms;
    std::erase_if(terms, [&](const std::string& term) { return !localizedCaseInsensitiveContains(term, query); });
    return terms;
}

// Worked out afresh on each call, unlike the label, which keeps its text until the vocabulary
// changes.
std::string DictionaryView::vocabularyPromptStatus() const {
    return ::sayloom::vocabularyPromptStatus(store_.vocabulary.get());
}

// MARK: Rules

const Replacement* DictionaryView::listedRuleAt(std::size_t index) const {
    if (index >= listedRuleIds_.size()) return nullptr;
    const auto& rules = store_.replacements.get();
    const Uuid& id = listedRuleIds_[index];
    // The position of the last refresh, checked: the store may have changed since.
    if (const std::size_t at = listedRulePositions_[index]; at < rules.size() && rules[at].id == id) return &rules[at];
    for (const auto& rule : rules)
        if (rule.id == id) return &rule;
    return nullptr;
}

QWidget* DictionaryView::makeRuleRow(std::size_t index) {
    // The rule can be gone by the time its row is built; the row then starts from a default
    // `Replacement`. Its callbacks do no harm to the list, since each edit is looked up by id and
    // dropped when nothing matches.
    const Replacement* rule = listedRuleAt(index);
    DictionaryReplacementRow::Actions actions{
        .edited = [this](const Replacement& r) { storeEditedRule(r); },
        .committed = [this](const Replacement& r) { commitRule(r); },
        .replacementCommitted = [this](const std::string& text) { offerVocabularyAdditionIfNeeded(text); },
        .deleteRequested = [this](const Uuid& id) { deleteRule(id); },
    };
    return new DictionaryReplacementRow(rule ? *rule : Replacement{}, std::move(actions));
}

DictionaryReplacementRow* DictionaryView::ruleRow(const Uuid& id) const {
    return static_cast<DictionaryReplacementRow*>(ruleList_->rowFor(id.string()));
}

// Searches the store's whole list, including rules the search text hides. `position` is written
// only when the rule is found.
const Replacement* DictionaryView::listedRule(const Uuid& id, std::size_t* position) const {
    const auto& rules = store_.replacements.get();
    for (std::size_t i = 0; i < rules.size(); ++i) {
        if (rules[i].id != id) continue;
        if (position) *position = i;
        return &rules[i];
    }
    return nullptr;
}

void DictionaryView::storeEditedRule(const Replacement& rule) {
    if (tearingDown_) return;
    std::size_t position = 0;
    const Replacement* listed = listedRule(rule.id, &position);
    if (!listed || *listed == rule) return;  // gone meanwhile, or nothing changed
    // A changed copy is assigned as a whole, because it is the assignment that fires the
    // publisher. The subscription then sees old and new lists that differ and schedules the
    // redraw.
    auto rules = store_.replacements.get();
    rules[position] = rule;
    store_.replacements = std::move(rules);
}

void DictionaryView::commitRule(const Replacement& rule) {
    if (tearingDown_) return;
    if (!listedRule(rule.id)) return;
    // The settings store gets the text first, so the edit is kept there even without a dictionary
    // store or when the dictionary refuses it.
    storeEditedRule(rule);
    auto dictionary = dependencies_.dictionaryStore;
    if (!dictionary) return;
    const auto held = dictionary->replacements();
    auto found = std::find_if(held.begin(), held.end(), [&](const Replacement& r) { return r.id == rule.id; });
    if (found != held.end()) {
        // An unchanged rule is not written, so a field that merely loses the focus causes no
        // dictionary update.
        if (*found != rule) mutateDictionary([&](DictionaryStore& store) { store.updateReplacement(rule); });
        return;
    }
    // A rule the file does not hold yet (the blank rule of the add button)
    // goes there once it has a match; it then carries the file's id.
    if (trimmed(rule.match).empty()) return;
    const auto options = manualReplacementOptionsKeeping(rule);
    // Stays empty when the change throws, since mutateDictionary catches the exception. The rule
    // then keeps its old id, and the next commit tries to add it again.
    std::optional<Replacement> added;
    mutateDictionary(
        [&](DictionaryStore& store) { added = store.addManualReplacement(rule.match, rule.replacement, options); });
    if (!added) return;
    // The row follows the rule under its new id, so the field keeps its focus.
    std::size_t position = 0;
    // Looked up again because the dictionary change may have altered the store's list, moving or
    // removing the rule.
    if (!listedRule(rule.id, &position)) return;
    // The column's key and the listed id are renamed before the store gets the new id. The refresh
    // that follows then finds the ids it expects, takes the "same rules" path and keeps the row
    // instead of replacing it.
    ruleList_->renameKey(rule.id.string(), added->id.string());
    std::replace(listedRuleIds_.begin(), listedRuleIds_.end(), rule.id, added->id);
    // No row exists when the column has not built one for this rule.
    if (auto* row = ruleRow(added->id)) row->setRule(*added);
    auto rules = store_.replacements.get();
    rules[position] = *added;
    store_.replacements = std::move(rules);
}

void DictionaryView::deleteRule(const Uuid& id) {
    if (tearingDown_) return;
    const Replacement* rule = listedRule(id);
    if (!rule) return;
    // Copied because `rule` points into the very list that the removal changes.
    const Replacement removed = *rule;
    store_.removeReplacement(removed);
}

void DictionaryView::addNewReplacementRule() {
    // A blank rule would not match a search text and would be filtered out of the list.
    setSearchText("");
    Replacement rule{
        .id = Uuid::random(),
        .match = "",
        .replacement = "",
        .preserveCase = false,
        .isEnabled = true,
        .provenance = RuleProvenance{
            .source = "manual", .reason = std::nullopt, .addedAt = platform::Date::now(), .approvedBy = std::nullopt}};
    store_.addReplacement(rule, false);
    // The refresh cannot wait for the event loop: the new rule needs its key in the column before
    // the last row can be built. The rule itself reaches the dictionary store later, through
    // commitRule, once its match is not blank.
    refresh();
    ruleList_->ensureBuilt(ruleList_->keys().size() - 1);
}

void DictionaryView::offerVocabularyAdditionIfNeeded(const std::string& text) {
    const std::string term = trimmed(text);
    // Counts what a reader sees as characters, not bytes: "é" is one and gets no offer, "Qt" is
    // two and does. A later offer replaces one still showing.
    if (platform::unicode::graphemeCount(term) < 2) return;
    if (store_.containsVocabularyTerm(term)) return;
    suggestedVocabularyTerm_ = term;
    refreshReplacements();
}

void DictionaryView::acceptVocabularyOffer() {
    if (!suggestedVocabularyTerm_) return;
    store_.addVocabularyTermIfMissing(*suggestedVocabularyTerm_);
    suggestedVocabularyTerm_.reset();
    refresh();
}

void DictionaryView::dismissVocabularyOffer() {
    suggestedVocabularyTerm_.reset();
    refreshReplacements();
}

// MARK: Vocabulary

void DictionaryView::commitNewVocabularyTerm() {
    const std::string term = trimmed(newTerm_->text().toStdString());
    if (term.empty()) return;
    store_.addVocabularyTermIfMissing(term);
    newTerm_->clear();
    refresh();
}

void DictionaryView::copyBootstrapPrompt() {
    auto& pasteboard = platform::Pasteboard::general();
    pasteboard.clearContents();
    pasteboard.setString(bootstrapRequest);
    copiedBootstrapPrompt_ = true;
    refreshVocabulary();
    auto& scheduler = dependencies_.scheduler ? *dependencies_.scheduler : platform::Scheduler::system();
    // The view may be closed and destroyed before the confirmation runs out; the `QPointer` then
    // turns null and the task does nothing.
    QPointer<DictionaryView> self(this);
    (void)scheduler.schedule(copyConfirmationDuration, platform::MainQueue::shared(), [self] {
        if (!self) return;
        self->copiedBootstrapPrompt_ = false;
        self->refreshVocabulary();
    });
}

void DictionaryView::clearVocabulary() {
    // Both copies are emptied: the settings store for the window, the dictionary store for the
    // file. A refused dictionary change leaves the settings copy empty all the same.
    store_.vocabulary = "";
    mutateDictionary([](DictionaryStore& store) { store.setVocabulary({}); });
    refresh();
}

void DictionaryView::endBulkEdit() {
    if (!bulkEditDirty_) return;
    // Losing the focus, hiding the window and switching the mode off can follow one another for
    // one edit. Clearing the flag first lets the first of them save and makes the others return at
    // once.
    bulkEditDirty_ = false;
    const auto terms = PersonalVocabulary::keywords(bulkEditor_->toPlainText().toStdString());
    mutateDictionary([&](DictionaryStore& store) { store.setVocabulary(terms); });
}

bool DictionaryView::eventFilter(QObject* watched, QEvent* event) {
    // The event is only observed: it goes on to the base class, so the editor still handles its
    // own loss of focus.
    if (watched == bulkEditor_ && event->type() == QEvent::FocusOut) endBulkEdit();
    return QWidget::eventFilter(watched, event);
}

void DictionaryView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The window has no resize control: the one around this view grows no
    // larger than the view (it may still shrink to a small screen).
    QWidget* top = window();
    // As a window of its own the view already has its limits from the constructor. Otherwise the
    // layout's margins are added: 10 on the left and right allow a width of 620 + 20 = 640.
    if (top == this) return;
    const QMargins around = top->layout() ? top->layout()->contentsMargins() : QMargins();
    top->setMaximumSize(maximumWidth() + around.left() + around.right(),
                        maximumHeight() + around.top() + around.bottom());
}

void DictionaryView::hideEvent(QHideEvent* event) {
    endBulkEdit();
    QWidget::hideEvent(event);
}

// Failure is not reported to the caller, which has to judge by what the change left behind, as
// commitRule does with `added`. Without a dictionary store `change` is not called at all.
void DictionaryView::mutateDictionary(const std::function<void(DictionaryStore&)>& change) {
    if (!dependencies_.dictionaryStore) return;
    try {
        change(*dependencies_.dictionaryStore);
    } catch (const std::exception& error) {
        Logger::log(std::string("DictionaryStore mutation failed: ") + error.what(), Logger::Level::warn);
    }
}

// MARK: Parts

std::vector<PendingProposalRow*> DictionaryView::proposalRows() const { return proposalRows_; }
QAbstractButton* DictionaryView::approveAllButton() const { return approveAll_; }
QAbstractButton* DictionaryView::dismissAllButton() const { return dismissAll_; }
QAbstractButton* DictionaryView::proposalsExpandButton() const { return expand_; }
QAbstractButton* DictionaryView::sectionButton(DictionarySection section) const {
    return sectionButtons_[static_cast<std::size_t>(section)];
}
QAbstractButton* DictionaryView::addRuleButton() const { return addRule_; }
QAbstractButton* DictionaryView::addTermButton() const { return addTerm_; }
QAbstractButton* DictionaryView::bulkEditButton() const { return bulkEdit_; }
QAbstractButton* DictionaryView::copyBootstrapButton() const { return copyBootstrap_; }
QAbstractButton* DictionaryView::clearAllButton() const { return clearAll_; }

}  // namespace sayloom

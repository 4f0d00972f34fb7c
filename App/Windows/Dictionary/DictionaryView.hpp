#pragma once

#include <QPointer>
#include <QWidget>

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Base/Scheduler.hpp"
#include "Base/Signal.hpp"
#include "Dictionary/DictionaryDocument.hpp"
#include "RawValueEnum.hpp"

class QAbstractButton;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

namespace sayloom {

class DictionaryReplacementRow;
class DictionaryStore;
class LazyColumn;
class PendingProposalRow;
class SettingsStore;

/// The two sections of the dictionary window, in the order of its switch.
enum class DictionarySection { replacements, vocabulary };

template <>
struct RawValues<DictionarySection> {
    static constexpr std::array cases{std::pair{DictionarySection::replacements, std::string_view("replacements")},
                                      std::pair{DictionarySection::vocabulary, std::string_view("vocabulary")}};
};

/// The status line of a vocabulary text: how many of its terms fit into the
/// transcription prompt ("settings.dictionary.vocab_status_*", filled in).
std::string vocabularyPromptStatus(std::string_view vocabularyText);

/// The whole content of the "Dictionary & Replacements" window: the banner of
/// rules that coding assistants propose, a switch between the replacement
/// rules and the vocabulary, one search text for both, and the two sections.
///
/// It shows the settings store's copy of the dictionary and follows it in
/// place: rows are built only near the visible area, keyed by rule id (terms
/// by their text), and a field the user is typing in keeps its text and
/// cursor whatever arrives meanwhile. Edits write the settings store at each
/// keystroke, as every window does, and reach the dictionary file when they
/// are committed: a rule field on Return or when the focus leaves it, the
/// switch and "Aa" at each click (`DictionaryStore::updateReplacement`, or
/// `addManualReplacement` for a rule the file does not hold yet once its
/// match is not blank); the bulk vocabulary editor when bulk editing ends
/// (switch off, focus leaving, window closing) and "clear all" at once
/// (`setVocabulary`). An edit for a rule that is no longer listed is dropped.
/// A refused change is logged as a warning "DictionaryStore mutation failed:
/// <description>" and the file stays as it was.
///
/// Main thread only; a QApplication must exist.
class DictionaryView : public QWidget {
    Q_OBJECT

public:
    struct Dependencies {
        /// Must outlive the view.
        SettingsStore* settingsStore = nullptr;
        /// Where committed edits go; nothing keeps them in the settings store
        /// only.
        std::shared_ptr<DictionaryStore> dictionaryStore = nullptr;
        /// The copy confirmation's clock; the system one when not set. Tasks
        /// run on the main queue.
        platform::Scheduler* scheduler = nullptr;

        /// The application's: the shared dictionary store.
        static Dependencies application(SettingsStore& settingsStore);
    };

    static constexpr std::chrono::seconds copyConfirmationDuration{2};
    /// How many proposals the banner lists whole; the others scroll inside it.
    static constexpr std::size_t wholeProposalsShown = 2;
    /// The request for a coding assistant that the copy button puts on the clipboard.
    static constexpr const char* bootstrapRequest =
        "Read this repo and add project-specific names and terms to my Sayloom vocabulary";

    /// The application's window content (`Dependencies::application`).
    explicit DictionaryView(SettingsStore& settingsStore, QWidget* parent = nullptr);
    explicit DictionaryView(Dependencies dependencies, QWidget* parent = nullptr);
    ~DictionaryView() override;

    // View state.
    DictionarySection selectedSection() const { return selectedSection_; }
    void setSelectedSection(DictionarySection section);
    const std::string& searchText() const { return searchText_; }
    void setSearchText(const std::string& text);
    bool isProposalsExpanded() const { return isProposalsExpanded_; }
    void setProposalsExpanded(bool expanded);
    const std::optional<std::string>& suggestedVocabularyTerm() const { return suggestedVocabularyTerm_; }
    bool isBulkEditMode() const { return isBulkEditMode_; }
    /// Turning it off sends the editor's terms to the dictionary.
    void setBulkEditMode(bool on);
    bool copiedBootstrapPrompt() const { return copiedBootstrapPrompt_; }

    // What the sections list, from the store as it is now.
    /// Positions in the store's rules whose match or replacement holds the
    /// trimmed search text.
    std::vector<std::size_t> filteredReplacementIndices() const;
    std::vector<std::string> filteredKeywords() const;
    std::string vocabularyPromptStatus() const;
    /// The section switch's text for `section`, with its count.
    std::string sectionTitle(DictionarySection section) const;

    // Actions.
    void addNewReplacementRule();
    void offerVocabularyAdditionIfNeeded(const std::string& text);
    void acceptVocabularyOffer();
    void dismissVocabularyOffer();
    void commitNewVocabularyTerm();
    void copyBootstrapPrompt();
    void clearVocabulary();

    /// Brings the window up to the store now (it also does so on its own,
    /// from the event loop, after every change of the store).
    void refresh();

    // The parts, for the window's owner and tests.
    QWidget* proposalsBanner() const { return banner_; }
    std::vector<PendingProposalRow*> proposalRows() const;
    QAbstractButton* approveAllButton() const;
    QAbstractButton* dismissAllButton() const;
    QAbstractButton* proposalsExpandButton() const;
    QLabel* proposalsTitle() const { return bannerTitle_; }
    QAbstractButton* sectionButton(DictionarySection section) const;
    QLineEdit* searchField() const { return search_; }
    LazyColumn* ruleList() const { return ruleList_; }
    DictionaryReplacementRow* ruleRow(const Uuid& id) const;
    QLabel* replacementsEmptyTitle() const { return rulesEmptyTitle_; }
    QLabel* replacementsEmptySubtitle() const { return rulesEmptySubtitle_; }
    QWidget* vocabularyOfferBanner() const { return offer_; }
    QAbstractButton* addRuleButton() const;
    LazyColumn* termList() const { return termList_; }
    QLineEdit* newTermField() const { return newTerm_; }
    QAbstractButton* addTermButton() const;
    QAbstractButton* bulkEditButton() const;
    QPlainTextEdit* bulkEditor() const { return bulkEditor_; }
    QLabel* promptStatusLabel() const { return promptStatus_; }
    QLabel* vocabularyEmptyTitle() const { return termsEmptyTitle_; }
    QAbstractButton* copyBootstrapButton() const;
    QAbstractButton* clearAllButton() const;

    /// Draws the window in the appearance in effect again.
    void refreshStyle() { applyStyle(); }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void build();
    QWidget* buildBanner();
    QWidget* buildTopBar();
    QWidget* buildReplacements();
    QWidget* buildVocabulary();
    void applyStyle();
    /// The parts of the window that follow one value of the store.
    enum class Part : unsigned { rules = 1, vocabulary = 2, proposals = 4 };
    void scheduleRefresh(Part part);
    void refreshParts(unsigned parts);
    void refreshBanner();
    void refreshReplacements();
    /// Also the vocabulary's section title.
    void refreshVocabulary();
    /// The terms holding the trimmed search text (all when it is empty).
    std::vector<std::string> keepMatching(std::vector<std::string> terms) const;

    QWidget* makeRuleRow(std::size_t index);
    /// The store's rule listed at this row; nothing when it is gone.
    const Replacement* listedRuleAt(std::size_t index) const;
    const Replacement* listedRule(const Uuid& id, std::size_t* position = nullptr) const;
    void storeEditedRule(const Replacement& rule);
    void commitRule(const Replacement& rule);
    void deleteRule(const Uuid& id);
    void endBulkEdit();
    void mutateDictionary(const std::function<void(DictionaryStore&)>& change);

    Dependencies dependencies_;
    SettingsStore& store_;

    DictionarySection selectedSection_ = DictionarySection::replacements;
    bool isProposalsExpanded_ = true;
    std::string searchText_;
    std::optional<std::string> suggestedVocabularyTerm_;
    bool isBulkEditMode_ = false;
    bool copiedBootstrapPrompt_ = false;
    bool bulkEditDirty_ = false;
    bool tearingDown_ = false;

    /// The listed rules in order, and their positions in the store's list as
    /// of the last refresh.
    std::vector<Uuid> listedRuleIds_;
    std::vector<std::size_t> listedRulePositions_;
    /// The vocabulary text whose prompt status is shown.
    std::string promptStatusOf_;
    bool refreshPending_ = false;
    unsigned staleParts_ = 0;
    /// The store subscriptions, each a `Signal<...>::Connection`.
    std::vector<std::shared_ptr<void>> connections_;

    QWidget* banner_ = nullptr;
    QWidget* bannerDivider_ = nullptr;
    QPushButton* expand_ = nullptr;
    QLabel* bannerTitle_ = nullptr;
    QPushButton* approveAll_ = nullptr;
    QPushButton* dismissAll_ = nullptr;
    QWidget* proposalList_ = nullptr;
    QScrollArea* proposalScroll_ = nullptr;
    QVBoxLayout* proposalLayout_ = nullptr;
    std::vector<PendingProposalRow*> proposalRows_;
    std::array<QPushButton*, 2> sectionButtons_{};
    QLineEdit* search_ = nullptr;
    QStackedWidget* sections_ = nullptr;

    QStackedWidget* ruleArea_ = nullptr;
    LazyColumn* ruleList_ = nullptr;
    QLabel* rulesEmptyIcon_ = nullptr;
    QLabel* rulesEmptyTitle_ = nullptr;
    QLabel* rulesEmptySubtitle_ = nullptr;
    QWidget* offer_ = nullptr;
    QLabel* offerText_ = nullptr;
    QPushButton* addRule_ = nullptr;

    QLineEdit* newTerm_ = nullptr;
    QPushButton* addTerm_ = nullptr;
    QPushButton* bulkEdit_ = nullptr;
    QLabel* promptStatus_ = nullptr;
    QStackedWidget* termArea_ = nullptr;
    LazyColumn* termList_ = nullptr;
    QPlainTextEdit* bulkEditor_ = nullptr;
    QLabel* termsEmptyTitle_ = nullptr;
    QPushButton* copyBootstrap_ = nullptr;
    QPushButton* clearAll_ = nullptr;
};

}  // namespace sayloom

// How the dictionary view is laid out: its banner, section bar, the two
// sections with their lists and footers, and their style.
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

// The caller gets a line without a parent; the layout it is added to adopts it. Its colour comes
// from the #Divider rule in applyStyle, which finds it by name, so the view can hold several at
// once.
QFrame* divider() {
    auto* line = new QFrame;
    line->setObjectName(QStringLiteral("Divider"));
    line->setFixedHeight(1);
    return line;
}

// The object name picks the colour in applyStyle: "Secondary" takes the dimmer text colour, while
// "EmptyTitle" has no rule there and falls back to the one for QLabel. No text is set here, so a
// caller that knows its text sets it at once and the other labels stay blank until later.
QLabel* emptyStateLabel(const char* objectName, const QFont& font, bool wrap) {
    auto* label = new QLabel;
    label->setObjectName(QString::fromLatin1(objectName));
    label->setFont(font);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(wrap);
    return label;
}

// Centres a wrapping label narrower than its column by stretches, not by an
// alignment: an aligned wrapping label gets the height of one line only.
void addCentredWrapping(QVBoxLayout* column, QLabel* label) {
    // The label's stretch of 100 outweighs the two side stretches of 1, so it grows first, up to
    // its maximum width, and the rest is split evenly. In a column about 600 wide, a label limited
    // to 340 leaves about 130 on each side. The caller has to set that maximum: without one the
    // label takes nearly the whole row.
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(label, 100);
    row->addStretch(1);
    column->addLayout(row);
}

}  // namespace

// MARK: Building

void DictionaryView::build() {
    // The parts stack from top to bottom without gaps, so the dividers alone separate them. Each
    // builder returns its widget unparented, and this layout or the stack takes ownership of it.
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    banner_ = buildBanner();
    column->addWidget(banner_);
    // Kept in a member, unlike the other dividers, so that it can still be reached together with
    // the banner once the view is built.
    bannerDivider_ = divider();
    column->addWidget(bannerDivider_);
    column->addWidget(buildTopBar());
    column->addWidget(divider());
    // The page order matters to whoever switches by index: replacements are page 0 and vocabulary
    // is page 1, and page 0 is shown first.
    sections_ = new QStackedWidget;
    sections_->addWidget(buildReplacements());
    sections_->addWidget(buildVocabulary());
    // The stretch gives the sections all the height that the banner, the bar and the dividers
    // leave over.
    column->addWidget(sections_, 1);
}

QWidget* DictionaryView::buildBanner() {
    auto* banner = new QWidget;
    banner->setObjectName(QStringLiteral("ProposalsBanner"));
    // Makes the plain widget paint the background that applyStyle gives to its object name. The
    // other bars of this view are set up in the same way.
    banner->setAttribute(Qt::WA_StyledBackground);
    auto* column = new QVBoxLayout(banner);
    column->setContentsMargins(18, 12, 18, 12);
    column->setSpacing(10);
    auto* header = new QHBoxLayout;
    header->setSpacing(10);
    expand_ = new QPushButton;
    expand_->setObjectName(QStringLiteral("ProposalsExpand"));
    expand_->setFlat(true);
    // Neither the title nor the expand button gets a text or an icon here; both are blank until
    // they are filled in.
    bannerTitle_ = new QLabel;
    bannerTitle_->setFont(withWeight(themeFont(TextStyle::subheadline), QFont::DemiBold));
    approveAll_ = new QPushButton(localized("settings.dictionary.approve_all"));
    approveAll_->setDefault(true);
    setProminent(approveAll_);
    dismissAll_ = new QPushButton(localized("settings.dictionary.dismiss_all"));
    header->addWidget(expand_);
    header->addWidget(bannerTitle_);
    header->addStretch(1);
    header->addWidget(approveAll_);
    header->addWidget(dismissAll_);
    column->addLayout(header);
    // The list starts without rows. The layout is kept in a member so that proposal rows can be
    // put in and taken out later without building the banner again.
    proposalList_ = new QWidget;
    proposalLayout_ = new QVBoxLayout(proposalList_);
    proposalLayout_->setContentsMargins(0, 0, 0, 0);
    proposalLayout_->setSpacing(8);
    // The window's height is fixed: past the first few proposals the rows
    // scroll inside the banner, and the section below keeps its room.
    proposalScroll_ = new QScrollArea;
    proposalScroll_->setObjectName(QStringLiteral("ProposalsScroll"));
    proposalScroll_->setFrameShape(QFrame::NoFrame);
    // The list follows the viewport's width, and with the horizontal bar off a row has to fit into
    // it. PendingProposalRow does so by cutting its texts with an ellipsis.
    proposalScroll_->setWidgetResizable(true);
    proposalScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    proposalScroll_->viewport()->setAutoFillBackground(false);
    proposalScroll_->setWidget(proposalList_);
    // This has to come after setWidget, which turns the background fill of its widget on. Set
    // earlier, it would be undone and the list would cover the banner's own colour.
    proposalList_->setAutoFillBackground(false);
    column->addWidget(proposalScroll_);
    // The flag is read at the click, not when the connection is made, so each click asks for the
    // opposite of the state at that moment.
    connect(expand_, &QPushButton::clicked, this, [this] { setProposalsExpanded(!isProposalsExpanded_); });
    // Both bulk actions speak to the store only. The rows are not touched here, so the banner has
    // to follow from the store's state.
    connect(approveAll_, &QPushButton::clicked, this, [this] { store_.approveAllPendingSuggestions(); });
    connect(dismissAll_, &QPushButton::clicked, this, [this] { store_.dismissAllPendingSuggestions(); });
    return banner;
}

QWidget* DictionaryView::buildTopBar() {
    auto* bar = new QWidget;
    bar->setObjectName(QStringLiteral("TopBar"));
    bar->setAttribute(Qt::WA_StyledBackground);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(18, 12, 18, 12);
    row->setSpacing(12);
    auto* picker = new QWidget;
    picker->setAccessibleName(localized("settings.dictionary.section_picker"));
    picker->setFixedWidth(280);
    auto* segments = new QHBoxLayout(picker);
    segments->setContentsMargins(0, 0, 0, 0);
    segments->setSpacing(0);
    // A button group is exclusive by default: checking one segment unchecks the other, and
    // clicking the checked one leaves it checked. Each id is the button's index.
    auto* group = new QButtonGroup(picker);
    // The index doubles as the DictionarySection value in the click handler, so the order of the
    // buttons must stay that of the enum. The equal stretches share the 280 pixels evenly. The
    // buttons get no text in this loop.
    for (std::size_t i = 0; i < sectionButtons_.size(); ++i) {
        auto* button = new QPushButton;
        button->setCheckable(true);
        button->setObjectName(QStringLiteral("Segment"));
        group->addButton(button, static_cast<int>(i));
        segments->addWidget(button, 1);
        sectionButtons_[i] = button;
        // The signal is clicked and not toggled, so checking a segment from code does not run
        // setSelectedSection. That matters just below, where the first segment is checked before
        // build() has made the section stack.
        connect(button, &QPushButton::clicked, this,
                [this, i] { setSelectedSection(static_cast<DictionarySection>(i)); });
    }
    // Agrees with the stack, which shows its page 0 first.
    sectionButtons_[0]->setChecked(true);
    row->addWidget(picker);
    row->addStretch(1);
    search_ = new QLineEdit;
    search_->setObjectName(QStringLiteral("SearchField"));
    search_->setFixedWidth(210);
    showClearButton(search_);
    search_->addAction(symbolIcon("magnifyingglass", SLTheme::fgMuted()), QLineEdit::LeadingPosition);
    search_->setPlaceholderText(localized("settings.dictionary.search_rules"));
    // textChanged also fires for the clear button and for text set from code, so the search text
    // follows the field whichever way it changes.
    connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) { setSearchText(text.toStdString()); });
    row->addWidget(search_);
    return bar;
}

QWidget* DictionaryView::buildReplacements() {
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // Page 0 is the list and page 1 the message for an empty one, in the order in which they are
    // added below.
    ruleArea_ = new QStackedWidget;
    // Rows are made on demand by index and can later be updated in place. The update callback
    // casts without a check, so makeRuleRow must return a DictionaryReplacementRow for each index.
    ruleList_ = new LazyColumn({.spacing = 8,
                                .margins = {18, 12, 18, 12},
                                .make = [this](std::size_t index) { return makeRuleRow(index); },
                                .update =
                                    [this](QWidget* row, std::size_t index) {
                                        // The lookup can give null for an index that has no rule;
                                        // the row then keeps what it shows.
                                        if (const Replacement* rule = listedRuleAt(index))
                                            static_cast<DictionaryReplacementRow*>(row)->setRule(*rule);
                                    }});
    ruleArea_->addWidget(ruleList_);
    auto* empty = new QWidget;
    auto* emptyColumn = new QVBoxLayout(empty);
    emptyColumn->setSpacing(10);
    // This stretch and the equal one at the end keep the message in the middle of the page's
    // height.
    emptyColumn->addStretch(1);
    rulesEmptyIcon_ = new QLabel;
    rulesEmptyIcon_->setAlignment(Qt::AlignCenter);
    rulesEmptyTitle_ = emptyStateLabel("EmptyTitle", themeFont(TextStyle::headline), false);
    rulesEmptySubtitle_ = emptyStateLabel("Secondary", themeFont(TextStyle::caption), true);
    // The limit that addCentredWrapping relies on to leave room at both sides.
    rulesEmptySubtitle_->setMaximumWidth(340);
    emptyColumn->addWidget(rulesEmptyIcon_, 0, Qt::AlignHCenter);
    emptyColumn->addWidget(rulesEmptyTitle_);
    addCentredWrapping(emptyColumn, rulesEmptySubtitle_);
    emptyColumn->addStretch(1);
    ruleArea_->addWidget(empty);
    column->addWidget(ruleArea_, 1);

    // The offer strip sits between the list and the footer. While it is hidden the layout gives it
    // no room, so the list reaches down to the divider.
    offer_ = new QWidget;
    offer_->setObjectName(QStringLiteral("VocabularyOffer"));
    offer_->setAttribute(Qt::WA_StyledBackground);
    auto* offerRow = new QHBoxLayout(offer_);
    offerRow->setContentsMargins(18, 8, 18, 8);
    offerRow->setSpacing(10);
    auto* offerIcon = new QLabel;
    showSymbol(offerIcon, "text.append", SLTheme::fgSecondary(), 14);
    offerText_ = new QLabel;
    offerText_->setObjectName(QStringLiteral("Secondary"));
    offerText_->setFont(themeFont(TextStyle::caption));
    // Plain text, so that a word with angle brackets is shown as it stands and not read as markup.
    offerText_->setTextFormat(Qt::PlainText);
    auto* offerAdd = new QPushButton(localized("common.add"));
    offerAdd->setObjectName(QStringLiteral("OfferAdd"));
    auto* offerDismiss = new QPushButton(localized("menu.notification.dismiss"));
    offerDismiss->setObjectName(QStringLiteral("OfferDismiss"));
    offerDismiss->setFlat(true);
    offerRow->addWidget(offerIcon);
    offerRow->addWidget(offerText_);
    offerRow->addStretch(1);
    offerRow->addWidget(offerAdd);
    offerRow->addWidget(offerDismiss);
    connect(offerAdd, &QPushButton::clicked, this, [this] { acceptVocabularyOffer(); });
    connect(offerDismiss, &QPushButton::clicked, this, [this] { dismissVocabularyOffer(); });
    // Hidden from the start: the strip has no text until there is something to offer.
    offer_->hide();
    column->addWidget(offer_);
    column->addWidget(divider());

    auto* footer = new QWidget;
    footer->setObjectName(QStringLiteral("Footer"));
    footer->setAttribute(Qt::WA_StyledBackground);
    auto* footerRow = new QHBoxLayout(footer);
    footerRow->setContentsMargins(18, 12, 18, 12);
    auto* note = new QLabel(localized("settings.dictionary.replacements_footer"));
    note->setObjectName(QStringLiteral("Secondary"));
    note->setFont(themeFont(TextStyle::caption));
    addRule_ = new QPushButton(symbolIcon("plus", SLTheme::actionFg()), localized("settings.dictionary.add_rule"));
    addRule_->setDefault(true);
    // The prominent style: the action's fill, on which its symbol is drawn.
    setProminent(addRule_);
    addRule_->setObjectName(QStringLiteral("AddRuleButton"));
    footerRow->addWidget(note);
    footerRow->addStretch(1);
    footerRow->addWidget(addRule_);
    connect(addRule_, &QPushButton::clicked, this, [this] { addNewReplacementRule(); });
    column->addWidget(footer);
    return page;
}

QWidget* DictionaryView::buildVocabulary() {
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QWidget;
    auto* headerColumn = new QVBoxLayout(header);
    headerColumn->setContentsMargins(18, 14, 18, 10);
    headerColumn->setSpacing(10);
    auto* entry = new QHBoxLayout;
    entry->setSpacing(8);
    newTerm_ = new QLineEdit;
    newTerm_->setObjectName(QStringLiteral("NewTermField"));
    newTerm_->setPlaceholderText(localized("settings.dictionary.vocab_placeholder"));
    addTerm_ = new QPushButton(localized("common.add"));
    // An empty field has sent no textChanged yet, so the state that the handler below would choose
    // is set by hand.
    addTerm_->setEnabled(false);
    bulkEdit_ = new QPushButton(localized("settings.dictionary.bulk_edit"));
    bulkEdit_->setCheckable(true);
    entry->addWidget(newTerm_, 1);
    entry->addWidget(addTerm_);
    entry->addWidget(bulkEdit_);
    headerColumn->addLayout(entry);
    promptStatus_ = new QLabel;
    promptStatus_->setObjectName(QStringLiteral("Secondary"));
    promptStatus_->setFont(themeFont(TextStyle::caption));
    headerColumn->addWidget(promptStatus_);
    column->addWidget(header);
    column->addWidget(divider());
    // Blank input does not count as a term: three spaces leave the button disabled, while " a"
    // enables it.
    connect(newTerm_, &QLineEdit::textChanged, this,
            [this](const QString& text) { addTerm_->setEnabled(!trimmed(text.toStdString()).empty()); });
    // Return does not go through the button, so commitNewVocabularyTerm can be called with a blank
    // field even while Add is disabled.
    connect(newTerm_, &QLineEdit::returnPressed, this, [this] { commitNewVocabularyTerm(); });
    connect(addTerm_, &QPushButton::clicked, this, [this] { commitNewVocabularyTerm(); });
    // Here the signal is toggled, unlike the section buttons: checking or unchecking the button
    // from code switches the mode too.
    connect(bulkEdit_, &QPushButton::toggled, this, [this](bool on) { setBulkEditMode(on); });

    // Page 0 is the list of terms, page 1 the bulk editor and page 2 the empty message.
    termArea_ = new QStackedWidget;
    // The make callback reads termList_ when it is called and not when it is created, since the
    // member is assigned only after the constructor returns. A term row is built from its key
    // alone, so the update callback is left empty.
    termList_ = new LazyColumn({.spacing = 6,
                                .margins = {18, 12, 18, 12},
                                .make = [this](std::size_t index) -> QWidget* {
                                    return new VocabularyTermRow(
                                        termList_->keys()[index],
                                        [this](const std::string& term) { store_.removeVocabularyTerm(term); });
                                },
                                .update = {}});
    termArea_->addWidget(termList_);
    bulkEditor_ = new QPlainTextEdit;
    bulkEditor_->setObjectName(QStringLiteral("BulkEditor"));
    bulkEditor_->setFont(themeFont(13, QFont::Normal, true));
    bulkEditor_->setFrameShape(QFrame::NoFrame);
    bulkEditor_->document()->setDocumentMargin(12);
    // The view sees the editor's events before the editor does, in its eventFilter.
    bulkEditor_->installEventFilter(this);
    // Filling the editor from code fires this signal as well, and the two checks sort that out.
    // Outside bulk mode nothing is written back. Inside it, text equal to the store's came from
    // there, so it neither marks the editor dirty nor causes a write. Any other change, down to
    // one typed letter, is stored at once.
    connect(bulkEditor_, &QPlainTextEdit::textChanged, this, [this] {
        if (!isBulkEditMode_) return;
        const std::string text = bulkEditor_->toPlainText().toStdString();
        if (text == store_.vocabulary.get()) return;
        // Set before the store is written, so that whatever reacts to the new vocabulary already
        // finds the edit marked as the user's.
        bulkEditDirty_ = true;
        store_.vocabulary = text;
    });
    termArea_->addWidget(bulkEditor_);
    auto* empty = new QWidget;
    auto* emptyColumn = new QVBoxLayout(empty);
    emptyColumn->setSpacing(10);
    emptyColumn->addStretch(1);
    auto* icon = new QLabel;
    icon->setAlignment(Qt::AlignCenter);
    showSymbol(icon, "text.book.closed", SLTheme::fgMuted(), 32);
    termsEmptyTitle_ = emptyStateLabel("EmptyTitle", themeFont(TextStyle::headline), false);
    // This text never changes, so a local variable is enough; the title above is a member because
    // its text is set later.
    auto* subtitle = emptyStateLabel("Secondary", themeFont(TextStyle::caption), true);
    subtitle->setText(localized("settings.dictionary.empty_vocab_subtitle"));
    subtitle->setMaximumWidth(360);
    emptyColumn->addWidget(icon, 0, Qt::AlignHCenter);
    emptyColumn->addWidget(termsEmptyTitle_);
    addCentredWrapping(emptyColumn, subtitle);
    emptyColumn->addStretch(1);
    termArea_->addWidget(empty);
    column->addWidget(termArea_, 1);
    column->addWidget(divider());

    auto* footer = new QWidget;
    footer->setObjectName(QStringLiteral("Footer"));
    footer->setAttribute(Qt::WA_StyledBackground);
    auto* footerRow = new QHBoxLayout(footer);
    footerRow->setContentsMargins(18, 12, 18, 12);
    copyBootstrap_ = new QPushButton;
    clearAll_ = new QPushButton(localized("settings.dictionary.clear_all"));
    // The #Secondary rule matches by name and not by type, so it colours this button like the dim
    // labels.
    clearAll_->setObjectName(QStringLiteral("Secondary"));
    clearAll_->setFlat(true);
    clearAll_->setFont(themeFont(TextStyle::caption));
    footerRow->addWidget(copyBootstrap_);
    footerRow->addStretch(1);
    footerRow->addWidget(clearAll_);
    connect(copyBootstrap_, &QPushButton::clicked, this, [this] { copyBootstrapPrompt(); });
    connect(clearAll_, &QPushButton::clicked, this, [this] { clearVocabulary(); });
    column->addWidget(footer);
    return page;
}

void DictionaryView::applyStyle() {
    // The colour is resolved for the appearance at the time of the call and written as a fixed
    // value, so the sheet must be built again after a switch. HexArgb keeps the alpha: a half
    // transparent white becomes #80ffffff, where the default format would drop the 80.
    const auto color = [](const ThemeColor& c) { return c.current().name(QColor::HexArgb); };
    // Set on the view, the sheet reaches its children by object name, also those added later, such
    // as the rows and their SourceBadge. A renamed widget loses its style without any error. The
    // name rules win over the one for QLabel, being more specific. The nine colours fill %1 to %9
    // in the order of the arguments, and a single call to arg replaces them all in one pass.
    setStyleSheet(QStringLiteral("#DictionaryView { background: %1; }"
                                 "#ProposalsBanner, #TopBar, #Footer, #VocabularyOffer { background: %2; }"
                                 "#Divider { background: %3; }"
                                 "#PendingProposalRow, #DictionaryReplacementRow, #VocabularyTermRow {"
                                 " background: %4; border: 1px solid %3; border-radius: 10px; }"
                                 "#SourceBadge { background: %2; color: %6; border: 1px solid %3;"
                                 " border-radius: 8px; }"
                                 "QLabel { color: %5; } #Secondary { color: %6; } #Muted { color: %7; }"
                                 "#PreserveCase { background: %2; color: %6; border: 1px solid %3;"
                                 " border-radius: 6px; padding: 4px 7px; }"
                                 "#PreserveCase:checked { background: %8; color: %9; }")
                      .arg(color(SLTheme::bgVoid()), color(SLTheme::bgStealth()), color(SLTheme::borderHairline()),
                           color(SLTheme::bgMetal()), color(SLTheme::fgPrimary()), color(SLTheme::fgSecondary()),
                           color(SLTheme::fgMuted()), color(SLTheme::actionBg()), color(SLTheme::actionFg())));
}

}  // namespace sayloom

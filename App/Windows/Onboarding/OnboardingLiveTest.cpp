// The live test step and the skill popover of the onboarding view.
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <filesystem>
#include <string>
#include <vector>

#include "Base/DispatchQueue.hpp"
#include "Base/ThreadChecks.hpp"
#include "Localization/SLLocalization.hpp"
#include "Settings/SettingsStore.hpp"
#include "Settings/ShortcutFormatter.hpp"
#include "Settings/StoredHotkey.hpp"
#include "Windows/Onboarding/OnboardingView.hpp"
#include "Windows/Onboarding/OnboardingViewPages.hpp"
#include "Windows/Theme/SLTheme.hpp"
#include "Windows/Theme/ThemeFonts.hpp"
#include "Windows/Theme/ThemeStyle.hpp"
#include "Windows/Widgets/PopoverFrame.hpp"
#include "Windows/Widgets/SettingsWidgets.hpp"

namespace sayloom {
namespace {

using namespace onboarding;
namespace fs = std::filesystem;

// The names are product names and stay the same in every language, so they are not looked up in
// the localization. With no default branch, a target added later without a name can be reported at
// build time; a value outside the four cases gives an empty name.
std::string_view toolName(AgentHarnessTarget target) {
    switch (target) {
        case AgentHarnessTarget::claudeCode: return "Claude Code";
        case AgentHarnessTarget::codex: return "Codex";
        case AgentHarnessTarget::cursor: return "Cursor";
        case AgentHarnessTarget::antigravity: return "Antigravity";
    }
    return "";
}

// Looks at the path itself and does not follow a link, so a link whose target is gone still counts
// as present. The error_code overload keeps a failure from throwing: a path whose status cannot be
// read counts as absent.
bool pathExists(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

}  // namespace

// Builds the page once and returns it without a parent, so the caller has to place it. The
// subtitle and the hint start empty: their words depend on the hotkey, and refreshLiveTest writes
// them once the widgets stored here exist.
QWidget* OnboardingView::buildLiveTest() {
    auto* page = new QWidget;
    page->setObjectName("OnboardingStep_liveTest");
    auto* column = new QVBoxLayout(page);
    column->setSpacing(14);
    auto* header = new QHBoxLayout;
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    texts->addWidget(makeStepLabel(stepText("onboarding.live_test.title"), titleFont(), "OnboardingStepTitle", page));
    pages_->liveTestSubtitle = makeStepLabel({}, themeFont(TextStyle::subheadline), "OnboardingStepSubtitle", page);
    texts->addWidget(pages_->liveTestSubtitle);
    header->addLayout(texts, 1);
    auto* pill = new QFrame(page);
    pill->setObjectName("OnboardingVerifiedPill");
    auto* pillRow = new QHBoxLayout(pill);
    pillRow->setContentsMargins(10, 5, 10, 5);
    pillRow->setSpacing(6);
    auto* pillMark = makeStepSymbol("checkmark.circle.fill", SLTheme::signalReady(), 12, pill);
    pillRow->addWidget(pillMark);
    auto* pillText =
        makeStepLabel(stepText("onboarding.live_test.verified"),
                      withWeight(themeFont(TextStyle::caption), QFont::DemiBold), "OnboardingVerifiedText", pill);
    pillText->setWordWrap(false);
    pillRow->addWidget(pillText);
    pages_->verifiedPill = pill;
    header->addWidget(pill, 0, Qt::AlignVCenter);
    column->addLayout(header);

    pages_->testField = new QFrame(page);
    pages_->testField->setObjectName("OnboardingTestField");
    pages_->testField->setFixedHeight(150);
    auto* layers = new QGridLayout(pages_->testField);
    layers->setContentsMargins(1, 1, 1, 1);
    editor_ = new QPlainTextEdit(pages_->testField);
    editor_->setObjectName("OnboardingLiveTestEditor");
    editor_->setFont(themeFont(14, QFont::Normal));
    editor_->setFrameShape(QFrame::NoFrame);
    // The typed text begins where the hint's does, 15 inside the field's edge.
    editor_->document()->setDocumentMargin(14);
    editor_->setTabChangesFocus(true);
    layers->addWidget(editor_, 0, 0);
    pages_->placeholder = new QLabel(pages_->testField);
    pages_->placeholder->setObjectName("OnboardingLiveTestPlaceholder");
    pages_->placeholder->setFont(themeFont(14, QFont::Normal));
    pages_->placeholder->setContentsMargins(14, 14, 14, 14);
    pages_->placeholder->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The hint shares grid cell 0, 0 with the editor and, added later, lies over it. It lets mouse
    // events through, so a click on the hint still puts the cursor in the editor.
    layers->addWidget(pages_->placeholder, 0, 0, Qt::AlignTop | Qt::AlignLeft);
    // The order matters: refreshLiveTest sets the field's "verified" property, and refreshStyle
    // reads it to choose the border colour. Swapped, the border would lag one edit behind the
    // text.
    connect(editor_, &QPlainTextEdit::textChanged, this, [this] {
        refreshLiveTest();
        refreshStyle();
        Q_EMIT stateChanged();
    });
    column->addWidget(pages_->testField);

    auto* linkRow = new QHBoxLayout;
    pages_->skillLink = new QPushButton(stepText("onboarding.live_test.skill_link"), page);
    pages_->skillLink->setObjectName("OnboardingSkillLink");
    pages_->skillLink->setFlat(true);
    pages_->skillLink->setCursor(Qt::PointingHandCursor);
    pages_->skillLink->setFont(themeFont(TextStyle::footnote));
    connect(pages_->skillLink, &QPushButton::clicked, this, [this] { toggleSkillPopover(); });
    linkRow->addWidget(pages_->skillLink);
    linkRow->addStretch(1);
    column->addLayout(linkRow);
    column->addStretch(1);
    return page;
}

void OnboardingView::refreshLiveTest() {
    // The key that dictates: the default where the stored text names none
    // the hotkeys can take, and none where that default is the live
    // hotkey's; then no key is named at all.
    const auto& store = *dependencies_.store;
    const auto inEffect = hotkeysInEffect(store.hotkey.get(), store.liveHotkey.get()).record.string;
    std::string subtitle = SLLocalization::text("onboarding.live_test.subtitle_no_hotkey");
    std::string hint = SLLocalization::text("onboarding.live_test.placeholder_no_hotkey");
    // The texts without a hotkey are the starting values, and both are replaced together, so
    // subtitle and hint agree on whether a key is named.
    if (inEffect) {
        const std::string hotkey = ShortcutFormatter::displayString(*inEffect);
        subtitle = SLLocalization::text("onboarding.live_test.subtitle", hotkey);
        hint = SLLocalization::text("onboarding.live_test.placeholder", hotkey);
    }
    pages_->liveTestSubtitle->setText(QString::fromStdString(subtitle));
    pages_->placeholder->setText(QString::fromStdString(hint));
    // Only a field that is truly empty shows the hint; blank text counts as
    // no test but hides the hint.
    pages_->placeholder->setVisible(editor_->toPlainText().isEmpty());
    pages_->verifiedPill->setVisible(liveTestSucceeded());
    // Setting the property alone does not change the border. The colour is written into the style
    // sheet by refreshStyle, which has to run after this.
    pages_->testField->setProperty("verified", liveTestSucceeded());
}

// Keeps the targets whose root folder exists under the home directory, in enumeration order. With
// Codex and Cursor folders alone the result is those two; with none found, every target is
// offered, so that the install button still has something to name.
std::vector<AgentHarnessTarget> OnboardingView::popoverTargets() const {
    std::vector<AgentHarnessTarget> found;
    for (AgentHarnessTarget target : allCases<AgentHarnessTarget>()) {
        if (pathExists(rootDirectoryURL(target, dependencies_.home))) found.push_back(target);
    }
    if (found.empty()) {
        for (AgentHarnessTarget target : allCases<AgentHarnessTarget>()) found.push_back(target);
    }
    return found;
}

QWidget* OnboardingView::skillPopover() const { return popover_ && popover_->isVisible() ? popover_.data() : nullptr; }

// Opens the popover, or closes it when it is showing. Each opening builds the widgets afresh, so
// the tool names and the last install status are read again.
void OnboardingView::toggleSkillPopover() {
    SAYLOOM_ASSERT_MAIN_THREAD();
    if (skillPopover()) {
        popover_->close();
        return;
    }
    // A closed popover is deleted later by the event loop (WA_DeleteOnClose), so a hidden one may
    // still exist here. Deleting it now leaves one popover at most; when there is none, the
    // pointer is null and the delete does nothing.
    delete popover_.data();
    auto* popover = new QFrame(this, Qt::Popup);
    popover->setObjectName("OnboardingSkillPopover");
    framePopover(*popover);
    popover->setAttribute(Qt::WA_DeleteOnClose);
    popover->setFixedWidth(320);
    auto* column = new QVBoxLayout(popover);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(10);
    column->addWidget(makeStepLabel(stepText("onboarding.skill_popover.title"), themeFont(TextStyle::headline),
                                    "OnboardingPopoverTitle", popover));
    auto* subtitle = makeStepLabel(stepText("onboarding.skill_popover.subtitle"), themeFont(TextStyle::caption),
                                   "OnboardingPopoverSubtitle", popover);
    colour(subtitle, SLTheme::fgSecondary());
    column->addWidget(subtitle);
    std::string names;
    for (AgentHarnessTarget target : popoverTargets()) {
        if (!names.empty()) names += ", ";
        names += toolName(target);
    }
    // Four tool names do not fit the popover's width on one line: the title
    // wraps rather than being cut.
    auto* install = new WrappingPushButton(
        QString::fromStdString(SLLocalization::text("onboarding.skill_popover.install_for", names)), popover);
    install->setObjectName("OnboardingSkillInstallButton");
    setProminent(install);
    connect(install, &QPushButton::clicked, this, [this] { installSkills(); });
    column->addWidget(install, 0, Qt::AlignLeft);
    auto* status = makeStepLabel({}, themeFont(TextStyle::caption), "OnboardingSkillStatus", popover);
    colour(status, readyText());
    // The outcome of an earlier install is kept in the view, not in the popover, so it shows again
    // when the popover is reopened.
    status->setText(QString::fromStdString(skillInstallStatus_.value_or("")));
    status->setVisible(skillInstallStatus_.has_value());
    column->addWidget(status);
    popover_ = popover;
    popover->adjustSize();
    // The bottom of a QRect is its last row, not the one after it: a link at y 400 with height 20
    // has its bottom at 419, and the added 1 puts the popover at 420, directly below. The size is
    // adjusted first so that the placing works with the final one.
    const QRect link(pages_->skillLink->mapToGlobal(QPoint(0, 0)), pages_->skillLink->size());
    placePopover(*popover, link.bottomLeft() + QPoint(0, 1), link);
    popover->show();
}

// Asks the store to install for the targets found at the moment of the click. The answer is passed
// on to the main queue, because it changes the view's state and widgets.
void OnboardingView::installSkills() {
    SAYLOOM_ASSERT_MAIN_THREAD();
    const auto targets = popoverTargets();
    std::weak_ptr<bool> alive = alive_;
    QPointer<OnboardingView> view(this);
    dependencies_.store->installAgentSkills(targets, [alive, view](SettingsResult<int> result) {
        platform::MainQueue::shared().async([alive, view, result = std::move(result)] {
            // Checked on the main queue, right before the view is used, since the view may have
            // gone while the install ran. The callback holds just weak references and so does not
            // keep the view alive.
            auto living = alive.lock();
            if (!living || !*living || !view) return;
            if (auto* error = std::get_if<SettingsError>(&result)) {
                view->skillInstallStatus_ = error->description;
            } else {
                // Only a count of exactly 1 takes the singular text; 0 takes the other form, like
                // 2 and above.
                const int count = std::get<int>(result);
                view->skillInstallStatus_ = SLLocalization::text(
                    count == 1 ? "onboarding.skill_popover.installed_one" : "onboarding.skill_popover.installed_other",
                    count);
            }
            // The popover may have been closed in the meantime. The status is already stored by
            // then, so the next opening shows it, and stateChanged is emitted either way.
            if (view->popover_) {
                if (auto* status = view->popover_->findChild<QLabel*>("OnboardingSkillStatus")) {
                    status->setText(QString::fromStdString(*view->skillInstallStatus_));
                    status->setVisible(true);
                    // The popover grows to hold the status under the rest,
                    // and stays by its link, on the screen.
                    view->popover_->adjustSize();
                    const QRect link(view->pages_->skillLink->mapToGlobal(QPoint(0, 0)),
                                     view->pages_->skillLink->size());
                    placePopover(*view->popover_, link.bottomLeft() + QPoint(0, 1), link);
                }
            }
            Q_EMIT view->stateChanged();
        });
    });
}

}  // namespace sayloom

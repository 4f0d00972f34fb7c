/*
 * Builds and redraws the settings page with four cards: command-line tool and skill document,
 * proposal policy, terminal option and dictionary path. The constructor creates every widget
 * first, then subscribes to the store, then calls refresh(), because both the handlers and
 * refresh() write through the widget pointers. Choices that the store holds travel in a loop: a
 * click writes the store, and its publisher redraws the control. Actions and their results go
 * through the view instead, and the page reads those results back only in refresh(). Fixed texts
 * and fonts are set while building; colours and changing texts are set in refresh().
 */
#include "Windows/Settings/SettingsAgentsPage.hpp"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <filesystem>

#include "Localization/SLLocalization.hpp"
#include "Windows/Settings/SettingsView.hpp"
#include "Windows/Theme/SLTheme.hpp"
#include "Windows/Theme/ThemeStyle.hpp"

namespace sayloom {
namespace {

// Indexed by the numeric value of AgentHarnessTarget, so the order must follow the enumerators and
// each new target needs a name here as well as a slot in the page's three harness arrays. The
// names are shown as they stand, without a localization lookup.
constexpr const char* agentHarnessNames[] = {"Claude Code", "Codex", "Cursor", "Antigravity"};

// One policy choice. The two keys are looked up through settingsText() when the button is built,
// not when this table is.
struct AgentPolicyRow {
    AgentTrustPolicy policy;
    const char* titleKey;
    const char* descriptionKey;
};

// The order here is the order on screen, while the slot in `policies_` comes from the enum value,
// so the two may differ. Each row must have a button, since the publisher handler and refresh()
// walk this table and dereference the slot of each entry.
constexpr AgentPolicyRow agentPolicyRows[] = {
    {AgentTrustPolicy::ask, "settings.account.trust_policy.ask_title", "settings.account.trust_policy.ask_desc"},
    {AgentTrustPolicy::autoAddWithUndo, "settings.account.trust_policy.auto_title",
     "settings.account.trust_policy.auto_desc"},
};

// Returns a label without a parent; the layout it is added to takes it over. It sets no colour, so
// a label made here also needs an entry in refresh() to follow the theme.
QLabel* agentsLabel(const char* key, TextStyle style, bool medium = false) {
    auto* label = new QLabel(settingsText(key));
    label->setFont(medium ? withWeight(themeFont(style), QFont::Medium) : themeFont(style));
    return label;
}

// Uses the overload that reports through an error code, so a path that cannot be examined counts
// as absent instead of throwing in the middle of a redraw. Anything that exists at the path
// counts, not just a folder.
bool agentsFolderExists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

}  // namespace

// The cards are built before the connections are made, as each handler dereferences widgets that
// the build methods create. The final refresh() fills in what those methods leave empty: colours,
// the status lines, the marks and the captions of the copy buttons.
SettingsAgentsPage::SettingsAgentsPage(SettingsView& view, QWidget* parent)
    : SettingsPage(parent), view_(view), store_(view.store()) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    column->addWidget(SettingsView::sectionCard(settingsText("settings.account.cli_skill.section"), buildToolCard()));
    column->addWidget(
        SettingsView::sectionCard(settingsText("settings.account.trust_policy.section"), buildPolicyCard()));
    column->addWidget(SettingsView::sectionCard(settingsText("settings.account.safety.section"), buildSafetyCard()));
    column->addWidget(
        SettingsView::sectionCard(settingsText("settings.account.dictionary_file.section"), buildDictionaryCard()));

    // A publisher hands over its new value before the store holds it: each
    // line is drawn from the value handed over and the other one as stored.
    connections_.keep(
        store_.cliInstalled.publisher().connect([this](const bool& installed) { showCLI(installed, store_.cliPath); }));
    connections_.keep(
        store_.cliPath.publisher().connect([this](const std::string& path) { showCLI(store_.cliInstalled, path); }));
    // Compares every choice with the new value, so setting one mark also clears the other.
    connections_.keep(store_.agentTrustPolicy.publisher().connect([this](const AgentTrustPolicy& policy) {
        for (const auto& row : agentPolicyRows)
            policies_[static_cast<std::size_t>(row.policy)]->setMarked(row.policy == policy);
    }));
    // setChecked() emits `toggled` on a change; the blocker keeps that signal from any listener
    // while the box merely follows the store.
    connections_.keep(store_.skipReplacementsInTerminals.publisher().connect([this](const bool& skip) {
        const QSignalBlocker blocker(skipTerminals_);
        skipTerminals_->setChecked(skip);
    }));
    refresh();
}

// Creates the tool row, the tool's status line and one row per harness. The nested layouts start
// without a parent; adding them to the column hands their widgets to `content`.
QWidget* SettingsAgentsPage::buildToolCard() {
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);

    auto* toolRow = new QHBoxLayout;
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    cliTitle_ = agentsLabel("settings.account.cli.title", TextStyle::subheadline, true);
    cliLine_ = new QLabel;
    cliLine_->setObjectName("CLIStatusLine");
    cliLine_->setFont(themeFont(TextStyle::caption));
    texts->addWidget(cliTitle_);
    texts->addWidget(cliLine_);
    toolRow->addLayout(texts);
    toolRow->addStretch(1);
    // Wraps the dot and its text in one widget, so that showCLI() can show or hide both with a
    // single call.
    cliInstalledMark_ = new QWidget;
    cliInstalledMark_->setObjectName("CLIInstalledMark");
    auto* markRow = new QHBoxLayout(cliInstalledMark_);
    markRow->setContentsMargins(0, 0, 0, 0);
    markRow->setSpacing(6);
    cliDot_ = new QLabel;
    // The 7 by 7 size goes with the 3 px corner radius set in refresh(), which makes the square
    // look almost round. Change the two together.
    cliDot_->setFixedSize(7, 7);
    cliInstalledText_ = agentsLabel("settings.account.installed", TextStyle::caption, true);
    markRow->addWidget(cliDot_, 0, Qt::AlignVCenter);
    markRow->addWidget(cliInstalledText_, 0, Qt::AlignVCenter);
    toolRow->addWidget(cliInstalledMark_, 0, Qt::AlignVCenter);
    cliInstall_ = new QPushButton(settingsText("settings.account.cli.install_button"));
    cliInstall_->setObjectName("CLIInstallButton");
    connect(cliInstall_, &QPushButton::clicked, this, [this] { view_.installCLI(); });
    toolRow->addWidget(cliInstall_, 0, Qt::AlignVCenter);
    column->addLayout(toolRow);

    // Left empty here; refresh() fills it and hides it while the view has no status, so that it
    // takes no space in the card.
    cliActionStatus_ = new QLabel;
    cliActionStatus_->setObjectName("CLIActionStatus");
    cliActionStatus_->setFont(themeFont(TextStyle::caption));
    cliActionStatus_->setWordWrap(true);
    column->addWidget(cliActionStatus_);

    divider_ = new QFrame;
    divider_->setFixedHeight(1);
    column->addWidget(divider_);

    auto* skill = new QVBoxLayout;
    skill->setSpacing(8);
    skillTitle_ = agentsLabel("settings.account.skill.title", TextStyle::subheadline, true);
    skill->addWidget(skillTitle_);
    // The enum value picks the name and the slots: a target of value 2 gets the third name and
    // index 2 in all three arrays. Values must therefore stay within 0 to 3.
    for (AgentHarnessTarget target : allCases<AgentHarnessTarget>()) {
        const auto index = static_cast<std::size_t>(target);
        auto* row = new QHBoxLayout;
        auto* toggle = new QCheckBox(QString::fromUtf8(agentHarnessNames[index]));
        // The object name is built from the raw value, not the displayed name, so rewording a name
        // leaves it unchanged. No length is passed, so the raw value has to be zero-terminated.
        toggle->setObjectName(QStringLiteral("HarnessToggle_%1").arg(QString::fromUtf8(rawValue(target).data())));
        toggle->setFont(themeFont(TextStyle::subheadline));
        // `clicked` comes only from the user.
        connect(toggle, &QCheckBox::clicked, this, [this, target](bool on) { view_.setHarnessSelected(target, on); });
        // The length is passed along because a string_view need not end in a zero.
        const std::string_view skillPath = skillDocumentPath(target);
        auto* path = new QLabel(QStringLiteral("(%1)").arg(QString::fromUtf8(skillPath.data(), skillPath.size())));
        path->setFont(themeFont(10, QFont::Normal, true));
        auto* mark = new QLabel;
        mark->setObjectName(QStringLiteral("HarnessMark_%1").arg(QString::fromUtf8(rawValue(target).data())));
        mark->setFont(themeFont(TextStyle::caption2));
        row->addWidget(toggle, 0, Qt::AlignVCenter);
        row->addWidget(path, 0, Qt::AlignVCenter);
        row->addStretch(1);
        row->addWidget(mark, 0, Qt::AlignVCenter);
        harnessToggles_[index] = toggle;
        harnessPaths_[index] = path;
        harnessMarks_[index] = mark;
        skill->addLayout(row);
    }
    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 4, 0, 0);
    buttons->setSpacing(10);
    installSkills_ = new QPushButton(settingsText("settings.account.skill.install_selected"));
    installSkills_->setObjectName("InstallSkillsButton");
    // Within a dialog, the default button is the one that Return presses.
    installSkills_->setDefault(true);
    setProminent(installSkills_);
    connect(installSkills_, &QPushButton::clicked, this, [this] { view_.installSelectedSkills(); });
    // Has no caption yet: refresh() chooses between the copy and the copied wording.
    copySkill_ = new QPushButton;
    copySkill_->setObjectName("CopySkillButton");
    connect(copySkill_, &QPushButton::clicked, this, [this] { view_.copySkillMarkdown(); });
    skillActionStatus_ = new QLabel;
    skillActionStatus_->setObjectName("SkillActionStatus");
    skillActionStatus_->setFont(themeFont(TextStyle::caption));
    skillActionStatus_->setWordWrap(true);
    // Keeps both buttons at their natural size, leaving the spare width of the row to the status
    // text.
    for (QPushButton* button : {installSkills_, copySkill_})
        button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    buttons->addWidget(installSkills_, 0, Qt::AlignVCenter);
    buttons->addWidget(copySkill_, 0, Qt::AlignVCenter);
    // With a status showing, the factor of 100 against the trailing stretch of 1 gives the text
    // about 100 of 101 parts of the free width, so it wraps late. A hidden label is left out of
    // the layout, and the trailing stretch then takes everything.
    buttons->addWidget(skillActionStatus_, 100, Qt::AlignVCenter);
    // Holds the buttons at the leading edge while there is no status to show.
    buttons->addStretch(1);
    skill->addLayout(buttons);
    column->addLayout(skill);
    return content;
}

// Creates one button per table row. A click only writes the policy to the store; the mark is set
// by the publisher handler and by refresh().
QWidget* SettingsAgentsPage::buildPolicyCard() {
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    for (const auto& row : agentPolicyRows) {
        auto* button =
            new MarkedChoiceButton(settingsText(row.titleKey), settingsText(row.descriptionKey),
                                   {.titleFont = withWeight(themeFont(TextStyle::subheadline), QFont::Medium),
                                    .subtitleFont = themeFont(TextStyle::caption),
                                    .spacing = 10,
                                    .textSpacing = 2,
                                    .markOffset = 0});
        button->setObjectName(QStringLiteral("TrustPolicy_%1").arg(QString::fromUtf8(rawValue(row.policy).data())));
        // Copied into a local so that the handler captures just the value, not the loop's
        // reference.
        const AgentTrustPolicy policy = row.policy;
        connect(button, &QAbstractButton::clicked, this, [this, policy] { store_.agentTrustPolicy = policy; });
        policies_[static_cast<std::size_t>(row.policy)] = button;
        column->addWidget(button);
    }
    return content;
}

QWidget* SettingsAgentsPage::buildSafetyCard() {
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    auto* secureRow = new QHBoxLayout;
    secureRow->setSpacing(8);
    // Reports a protection that is always on: shown on, never switchable.
    secureInput_ = new QCheckBox(settingsText("settings.account.safety.secure_input"));
    secureInput_->setObjectName("SecureInputToggle");
    secureInput_->setChecked(true);
    secureInput_->setEnabled(false);
    lock_ = new QLabel;
    secureRow->addWidget(secureInput_, 0, Qt::AlignVCenter);
    secureRow->addWidget(lock_, 0, Qt::AlignVCenter);
    secureRow->addStretch(1);
    column->addLayout(secureRow);
    skipTerminals_ = new QCheckBox(settingsText("settings.account.safety.skip_terminals"));
    skipTerminals_->setObjectName("SkipTerminalsToggle");
    // Bound to `clicked`, which setChecked() does not emit, so the updates from the store are
    // never written back to it.
    connect(skipTerminals_, &QCheckBox::clicked, this, [this](bool on) { store_.skipReplacementsInTerminals = on; });
    column->addWidget(skipTerminals_);
    terminalsNote_ = agentsLabel("settings.account.safety.terminals_list", TextStyle::caption);
    terminalsNote_->setWordWrap(true);
    // The left margin of 20 sets the note in beneath the checkbox it explains.
    terminalsNote_->setContentsMargins(20, 0, 0, 0);
    column->addWidget(terminalsNote_);
    return content;
}

QWidget* SettingsAgentsPage::buildDictionaryCard() {
    auto* content = new QWidget;
    auto* row = new QHBoxLayout(content);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    dictionaryPath_ = new ElidedLabel;
    dictionaryPath_->setObjectName("DictionaryPath");
    dictionaryPath_->setFont(themeFont(10, QFont::Normal, true));
    // The stretch of 1 gives the path all the width that the two buttons leave.
    row->addWidget(dictionaryPath_, 1, Qt::AlignVCenter);
    reveal_ = new QPushButton(settingsText("settings.account.dictionary_file.reveal"));
    reveal_->setObjectName("RevealDictionaryButton");
    connect(reveal_, &QPushButton::clicked, this, [this] { view_.revealDictionaryInFinder(); });
    copyPath_ = new QPushButton;
    copyPath_->setObjectName("CopyDictionaryPathButton");
    connect(copyPath_, &QPushButton::clicked, this, [this] { view_.copyDictionaryPath(); });
    row->addWidget(reveal_, 0, Qt::AlignVCenter);
    row->addWidget(copyPath_, 0, Qt::AlignVCenter);
    return content;
}

// This accessor and the two below index by enum value without a bounds check; the slots are filled
// once the constructor has run.
QCheckBox* SettingsAgentsPage::harnessToggle(AgentHarnessTarget target) const {
    return harnessToggles_[static_cast<std::size_t>(target)];
}
QLabel* SettingsAgentsPage::harnessMark(AgentHarnessTarget target) const {
    return harnessMarks_[static_cast<std::size_t>(target)];
}
MarkedChoiceButton* SettingsAgentsPage::policyButton(AgentTrustPolicy policy) const {
    return policies_[static_cast<std::size_t>(policy)];
}

// Shows exactly one of the installed mark and the install button. The path matters only while
// `installed` is true. If the flag changes before the path, the line first shows the stored path
// and is drawn again when the path is published.
void SettingsAgentsPage::showCLI(bool installed, const std::string& path) {
    cliLine_->setText(installed
                          ? QString::fromStdString(SLLocalization::text("settings.account.cli.installed_at", path))
                          : settingsText("settings.account.cli.not_installed"));
    cliInstalledMark_->setVisible(installed);
    cliInstall_->setVisible(!installed);
}

// Redraws everything that can change and can be called repeatedly. The page connects to the store
// only, so a change in the view's statuses, selection or copy flags appears at the next call.
void SettingsAgentsPage::refresh() {
    for (QLabel* label : {cliTitle_, skillTitle_}) label->setStyleSheet(settingsTextStyle(SLTheme::fgPrimary()));
    for (QLabel* label : {cliLine_, cliActionStatus_, cliInstalledText_, skillActionStatus_, terminalsNote_})
        label->setStyleSheet(settingsTextStyle(SLTheme::fgSecondary()));
    dictionaryPath_->setStyleSheet(settingsTextStyle(SLTheme::fgSecondary()));
    // current() is resolved into plain style text, so the dot keeps its old colour after a theme
    // change until this runs again.
    cliDot_->setStyleSheet(
        QStringLiteral("background: %1; border-radius: 3px;").arg(settingsCss(SLTheme::signalReady().current())));
    divider_->setStyleSheet(
        QStringLiteral("background: %1; border: none;").arg(settingsCss(SLTheme::borderHairline().current())));
    showSymbol(lock_, "lock.fill", SLTheme::fgMuted(), 10);
    for (QCheckBox* box : {secureInput_, skipTerminals_}) box->setStyleSheet(settingsCheckBoxStyle());

    showCLI(store_.cliInstalled, store_.cliPath);
    const auto& status = view_.cliActionStatus();
    cliActionStatus_->setText(status ? QString::fromStdString(*status) : QString());
    cliActionStatus_->setVisible(status.has_value());

    for (AgentHarnessTarget target : allCases<AgentHarnessTarget>()) {
        const auto index = static_cast<std::size_t>(target);
        {
            // The inner scope ends the blocking right after the box is set, before its style is
            // applied.
            const QSignalBlocker blocker(harnessToggles_[index]);
            harnessToggles_[index]->setChecked(view_.selectedHarnesses().contains(target));
        }
        harnessToggles_[index]->setStyleSheet(settingsCheckBoxStyle());
        harnessPaths_[index]->setStyleSheet(settingsTextStyle(SLTheme::fgMuted()));
        // Looked up on disk at each drawing: an install elsewhere shows too.
        QLabel* mark = harnessMarks_[index];
        // The order decides the mark: an installed skill wins over a folder that merely exists,
        // and with neither the text is cleared, which also removes a mark left from an earlier
        // drawing. Whether the toggle is checked plays no part.
        if (isSkillInstalled(target, view_.home())) {
            mark->setText(settingsText("settings.account.installed"));
            mark->setStyleSheet(settingsTextStyle(SLTheme::statusText(SLTheme::signalReady().current())));
        } else if (agentsFolderExists(rootDirectoryURL(target, view_.home()))) {
            mark->setText(settingsText("settings.account.detected"));
            mark->setStyleSheet(settingsTextStyle(SLTheme::fgSecondary()));
        } else {
            mark->clear();
        }
    }
    // With no harness selected there is nothing to install, so the button is disabled.
    installSkills_->setEnabled(!view_.selectedHarnesses().empty());
    copySkill_->setText(
        settingsText(view_.copiedSkillMarkdown() ? "settings.account.skill.copied" : "settings.account.skill.copy"));
    const auto& skillStatus = view_.skillActionStatus();
    skillActionStatus_->setText(skillStatus ? QString::fromStdString(*skillStatus) : QString());
    skillActionStatus_->setVisible(skillStatus.has_value());

    // Repeats what the publisher handler does, because the initial drawing cannot count on a
    // change having been published.
    for (const auto& row : agentPolicyRows) {
        auto* button = policies_[static_cast<std::size_t>(row.policy)];
        button->setMarked(row.policy == store_.agentTrustPolicy.get());
    }
    {
        const QSignalBlocker blocker(skipTerminals_);
        skipTerminals_->setChecked(store_.skipReplacementsInTerminals);
    }
    dictionaryPath_->setFullText(QString::fromStdString(view_.dictionaryPath().string()));
    copyPath_->setText(
        settingsText(view_.copiedDictionaryPath() ? "common.copied" : "settings.account.dictionary_file.copy_path"));
}

}  // namespace sayloom

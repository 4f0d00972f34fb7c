// The step pages of the onboarding view: welcome, engine, setup, permissions
// and the live test with its skill popover.
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QVBoxLayout>

#include "Base/DispatchQueue.hpp"
#include "Base/ThreadChecks.hpp"
#include "Local/LocalSetupController.hpp"
#include "Localization/SLLocalization.hpp"
#include "Settings/LocalModelDownloadState.hpp"
#include "Settings/SettingsStore.hpp"
#include "Settings/ShortcutFormatter.hpp"
#include "Windows/Onboarding/OnboardingView.hpp"
#include "Windows/Onboarding/OnboardingViewPages.hpp"
#include "Windows/Theme/SLTheme.hpp"
#include "Windows/Theme/StudioMicMark.hpp"
#include "Windows/Theme/SymbolIcons.hpp"
#include "Windows/Theme/ThemeFonts.hpp"
#include "Windows/Theme/ThemeStyle.hpp"

namespace sayloom {
namespace onboarding {

QString stepText(std::string_view key) { return QString::fromStdString(SLLocalization::text(key)); }
// HexArgb puts the alpha first, as Qt style sheets read it: half-transparent black becomes
// "#80000000". The plain RGB form would drop the alpha and draw translucent theme colours as solid
// ones.
QString stepCss(const QColor& color) { return color.name(QColor::HexArgb); }

// The object name is more than a label for lookups: refreshStyle picks colours by it, and other
// methods find the widget again with findChild. Renaming one means changing those places too.
// Wrapping is on by default, and callers turn it off for short texts.
QLabel* makeStepLabel(const QString& text, const QFont& font, const char* objectName, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(objectName);
    label->setFont(font);
    label->setWordWrap(true);
    return label;
}

QFont titleFont() { return withWeight(themeFont(TextStyle::title2), QFont::Bold); }

// Gives a widget a theme colour that follows the appearance. The colour goes into the widget's own
// style sheet, which wins over the rules refreshStyle sets on the view. Only the address of the
// ThemeColor is stored, so the object passed in must outlive the widget; a temporary would leave a
// dangling pointer.
void colour(QWidget* widget, const ThemeColor& color) {
    // The role is kept on the widget: a later call changes it, and the one
    // follower draws whichever role is set by then.
    widget->setProperty("colourRole", QVariant::fromValue(static_cast<const void*>(&color)));
    const auto draw = [widget] {
        const auto* role = static_cast<const ThemeColor*>(widget->property("colourRole").value<const void*>());
        widget->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(stepCss(role->current())));
    };
    draw();
    // A second call on the same widget has already redrawn it with the new role, and the follower
    // reads the role from the property. Registering again would only add another follower doing
    // the same work at each change.
    if (widget->property("followsAppearance").toBool()) return;
    widget->setProperty("followsAppearance", true);
    SLTheme::followAppearance(widget, draw);
}

// A function-local static, built on the first call and kept until the program ends. That makes it
// fit for colour(), which stores the address of what it is given.
const ThemeColor& readyText() {
    static const ThemeColor color = SLTheme::statusText(SLTheme::signalReady().current());
    return color;
}

const ThemeColor& warningText() {
    static const ThemeColor color = SLTheme::statusText(SLTheme::signalWarning().current());
    return color;
}

// The label's background is translucent, so the symbol shows the surface of the card, pill or row
// it lies on.
QLabel* makeStepSymbol(std::string_view symbol, const ThemeColor& color, int size, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setAttribute(Qt::WA_TranslucentBackground);
    showSymbol(label, symbol, color, size);
    return label;
}

}  // namespace onboarding

namespace {

using namespace onboarding;

// Builds one engine card as a push button with its own layout inside. The badge text, the
// visibility of the check mark and the "selected" property are left to refreshEngine, which finds
// the badge and the check by the object names given here.
QPushButton* engineCardButton(EngineChoice choice, QWidget* parent) {
    const bool local = choice == EngineChoice::thisMac;
    auto* card = new QPushButton(parent);
    card->setObjectName(local ? "onboarding-mode-thisMac" : "onboarding-mode-proCloud");
    card->setCursor(Qt::PointingHandCursor);
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(14, 14, 14, 14);
    row->setSpacing(14);
    // The symbol centred in a 28 × 28 frame.
    auto* frame = new QWidget(card);
    frame->setFixedSize(28, 28);
    auto* frameLayout = new QVBoxLayout(frame);
    frameLayout->setContentsMargins(0, 0, 0, 0);
    auto* symbol = makeStepSymbol(local ? "cpu" : "cloud", SLTheme::fgPrimary(), stepSymbolSize, frame);
    symbol->setObjectName("OnboardingCardSymbol");
    frameLayout->addWidget(symbol, 0, Qt::AlignCenter);
    frame->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(frame, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(4);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(8);
    auto* title = makeStepLabel(stepText(local ? "engine.this_mac" : "engine.cloud"), themeFont(TextStyle::headline),
                                "OnboardingCardTitle", card);
    title->setWordWrap(false);
    titleRow->addWidget(title);
    auto* badge =
        makeStepLabel({}, withWeight(themeFont(TextStyle::caption2), QFont::DemiBold), "OnboardingCardBadge", card);
    badge->setWordWrap(false);
    titleRow->addWidget(badge);
    titleRow->addStretch(1);
    column->addLayout(titleRow);
    auto* subtitle = makeStepLabel(stepText(local ? "engine.this_mac.subtitle" : "onboarding.engine.cloud.subtitle"),
                                   themeFont(TextStyle::callout), "OnboardingCardSubtitle", card);
    column->addWidget(subtitle);
    row->addLayout(column, 1);
    auto* check = makeStepSymbol("checkmark.circle.fill", SLTheme::signalReady(), stepSymbolSize, card);
    check->setObjectName("OnboardingCardCheck");
    row->addWidget(check, 0, Qt::AlignTop);
    // The button has to receive clicks wherever its face is hit, so the labels let mouse events
    // through. The search goes through all levels and includes the symbol inside the frame; it
    // must run after the last label has been created.
    for (auto* child : card->findChildren<QLabel*>()) child->setAttribute(Qt::WA_TransparentForMouseEvents);
    // A push button computes its size from its own text and icon, not from a layout placed inside
    // it. Without this minimum the card could shrink to the height of an empty button and cut its
    // content.
    card->setMinimumHeight(row->sizeHint().height());
    return card;
}

// The content widget is both the button's parent and the context of the connection, so the action
// is disconnected when the card's content is replaced. Tests of the card and modelCardButton reach
// the button by the given name.
QPushButton* modelCardPushButton(QWidget* content, const char* key, const char* name, bool prominent,
                                 std::function<void()> action) {
    auto* button = new QPushButton(stepText(key), content);
    button->setObjectName(name);
    setProminent(button, prominent);
    QObject::connect(button, &QPushButton::clicked, content, std::move(action));
    return button;
}

// The model card while a download runs: its message, Cancel and the bar.
void fillDownloadingCard(QWidget* content, QVBoxLayout* column, const LocalModelDownloadState::Downloading& state,
                         std::function<void()> cancel) {
    column->setSpacing(8);
    auto* row = new QHBoxLayout;
    row->addWidget(makeStepLabel(QString::fromStdString(state.message),
                                 withWeight(themeFont(TextStyle::subheadline), QFont::Medium),
                                 "OnboardingModelCardText", content));
    row->addStretch(1);
    row->addWidget(
        modelCardPushButton(content, "common.cancel", "OnboardingCancelDownloadButton", false, std::move(cancel)));
    column->addLayout(row);
    auto* bar = new QProgressBar(content);
    bar->setObjectName("OnboardingModelProgress");
    bar->setRange(0, 1000);
    // The bar counts in thousandths: 0.25 becomes 250, and 0.4567 becomes 456, as the fraction is
    // cut off. Clamping first keeps a progress of 1.2 at 1000 and a negative one at 0, since
    // QProgressBar ignores values outside its range.
    bar->setValue(static_cast<int>(std::clamp(state.progress, 0.0, 1.0) * 1000));
    bar->setTextVisible(false);
    column->addWidget(bar);
}

// The model card of a model that is there: found on disk or just prepared.
void fillReadyCard(QWidget* content, QVBoxLayout* column, const LocalModelDownloadState::Ready& state) {
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    auto* check = makeStepSymbol("checkmark.circle.fill", SLTheme::signalReady(), stepSymbolSize, content);
    check->setObjectName("OnboardingModelReadyMark");
    row->addWidget(check);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    // autoDetected tells a model that was already there from one that has just been set up.
    // startLocalSetup passes false, so a finished setup shows the "ready" text.
    texts->addWidget(
        makeStepLabel(stepText(state.autoDetected ? "onboarding.local_setup.detected" : "onboarding.local_setup.ready"),
                      themeFont(TextStyle::headline), "OnboardingModelCardText", content));
    texts->addWidget(makeStepLabel(
        QString::fromStdString(SLLocalization::text("onboarding.local_setup.model_offline", state.modelName)),
        themeFont(TextStyle::caption), "OnboardingModelCardDetail", content));
    row->addLayout(texts);
    row->addStretch(1);
    column->addLayout(row);
}

// The model card before a download, or after one failed: the text, the start
// (download or retry) and the way to the cloud.
void fillStartCard(QWidget* content, QVBoxLayout* column, const LocalModelDownloadState::Failed* failed,
                   std::function<void()> start, std::function<void()> useCloud) {
    column->setSpacing(10);
    // A null `failed` means that nothing has been tried yet. The label carries the same name in
    // both cases, and rebuildModelCard uses it to put a newer error into the existing card.
    auto* text = makeStepLabel(
        failed ? QString::fromStdString(SLLocalization::text("onboarding.local_setup.download_error", failed->error))
               : stepText("onboarding.local_setup.not_installed"),
        themeFont(TextStyle::callout), "OnboardingModelCardText", content);
    colour(text, failed ? warningText() : SLTheme::fgSecondary());
    column->addWidget(text);
    auto* row = new QHBoxLayout;
    // Just one side of the conditional runs, so `start` is moved from once. The two buttons have
    // different names although they do the same.
    row->addWidget(failed
                       ? modelCardPushButton(content, "common.retry", "OnboardingRetryButton", true, std::move(start))
                       : modelCardPushButton(content, "onboarding.local_setup.download_button",
                                             "OnboardingDownloadButton", true, std::move(start)));
    row->addWidget(modelCardPushButton(content, "onboarding.local_setup.use_cloud", "OnboardingUseCloudButton", false,
                                       std::move(useCloud)));
    row->addStretch(1);
    column->addLayout(row);
}

}  // namespace

QWidget* OnboardingView::buildWelcome() {
    auto* page = new QWidget;
    page->setObjectName("OnboardingStep_welcome");
    auto* column = new QVBoxLayout(page);
    column->setSpacing(18);
    column->addStretch(1);
    column->addWidget(new StudioMicMark({.size = 72, .showPlate = true}, page), 0, Qt::AlignHCenter);
    auto* headline = makeStepLabel(stepText("onboarding.welcome.headline"), themeFont(30, QFont::Bold),
                                   "OnboardingWelcomeHeadline", page);
    headline->setAlignment(Qt::AlignCenter);
    // Wrapping labels placed with an alignment get their one-line height
    // only: each takes the width of its row and centres its own text.
    column->addWidget(headline);
    auto* subtitle = makeStepLabel(stepText("onboarding.welcome.subtitle"), themeFont(TextStyle::body),
                                   "OnboardingWelcomeSubtitle", page);
    subtitle->setAlignment(Qt::AlignCenter);
    subtitle->setMaximumWidth(460);
    auto* subtitleRow = new QHBoxLayout;
    subtitleRow->addStretch(1);
    // The large stretch lets the subtitle take nearly the whole row until it reaches its maximum
    // of 460; the side stretches then share the rest. In a row 600 wide, about 70 remain on each
    // side, which keeps the label centred without an alignment.
    subtitleRow->addWidget(subtitle, 100);
    subtitleRow->addStretch(1);
    column->addLayout(subtitleRow);
    column->addStretch(1);
    return page;
}

QWidget* OnboardingView::buildEngine() {
    auto* page = new QWidget;
    page->setObjectName("OnboardingStep_engine");
    auto* column = new QVBoxLayout(page);
    column->setSpacing(14);
    column->addWidget(makeStepLabel(stepText("onboarding.engine.title"), titleFont(), "OnboardingStepTitle", page));
    column->addWidget(makeStepLabel(stepText("onboarding.engine.subtitle"), themeFont(TextStyle::body),
                                    "OnboardingStepSubtitle", page));
    pages_->thisMacCard = engineCardButton(EngineChoice::thisMac, page);
    pages_->cloudCard = engineCardButton(EngineChoice::proCloud, page);
    // The card gets its opacity effect once, at full strength or dimmed by refreshEngine later.
    // setGraphicsEffect hands the effect over to the card, which deletes it.
    auto* dimmed = new QGraphicsOpacityEffect(pages_->thisMacCard);
    pages_->thisMacCard->setGraphicsEffect(dimmed);
    connect(pages_->thisMacCard, &QPushButton::clicked, this, [this] { chooseEngine(EngineChoice::thisMac); });
    connect(pages_->cloudCard, &QPushButton::clicked, this, [this] { chooseEngine(EngineChoice::proCloud); });
    column->addWidget(pages_->thisMacCard);
    column->addWidget(pages_->cloudCard);
    column->addStretch(1);
    return page;
}

// Any choice other than thisMac gives the cloud card. The pointers are set by buildEngine, so this
// is of use only after that page has been built.
QPushButton* OnboardingView::engineCard(EngineChoice choice) const {
    return choice == EngineChoice::thisMac ? pages_->thisMacCard : pages_->cloudCard;
}

// Brings both cards in line with the selected engine and with what the machine can run. Enabled
// and selected are worked out separately, so a card that cannot be used may still be shown as the
// selected one.
void OnboardingView::refreshEngine() {
    // The check is optional: when none was supplied, the local engine counts as not possible. It
    // is asked once here, so the whole pass works with the same answer.
    const bool localPossible = dependencies_.canRunLocalEngines && dependencies_.canRunLocalEngines();
    for (auto choice : {EngineChoice::thisMac, EngineChoice::proCloud}) {
        auto* card = engineCard(choice);
        const bool enabled = choice == EngineChoice::proCloud || localPossible;
        const bool selected = selectedEngine_ == choice;
        card->setEnabled(enabled);
        // The style sheet picks the look by this property: a changed value
        // is drawn only once the card is polished again.
        if (card->property("selected") != QVariant(selected)) {
            card->setProperty("selected", selected);
            card->style()->unpolish(card);
            card->style()->polish(card);
        }
        card->findChild<QLabel*>("OnboardingCardCheck")->setVisible(selected);
        auto* badge = card->findChild<QLabel*>("OnboardingCardBadge");
        if (choice == EngineChoice::proCloud) {
            badge->setText(stepText("onboarding.engine.cloud.badge"));
        } else {
            badge->setText(stepText(enabled ? "onboarding.engine.this_mac.badge_recommended"
                                            : "onboarding.engine.this_mac.badge_apple_silicon"));
        }
        // buildEngine gives an effect to the local card alone, so the cast yields null for the
        // cloud card and nothing happens. The opacity is what shows a disabled card, as the style
        // sheet has no rule for that state.
        if (auto* effect = qobject_cast<QGraphicsOpacityEffect*>(card->graphicsEffect())) {
            effect->setOpacity(enabled ? 1.0 : 0.52);
        }
    }
}

// Builds the local and the cloud page up front and puts both into one stack, so that changing the
// engine only switches pages. The model card has a layout but no content yet; rebuildModelCard
// fills it through that layout.
QWidget* OnboardingView::buildSetup() {
    auto* page = new QWidget;
    page->setObjectName("OnboardingStep_setup");
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    pages_->setupStack = new QStackedWidget(page);
    column->addWidget(pages_->setupStack);

    auto* local = new QWidget;
    local->setObjectName("OnboardingLocalSetup");
    auto* localColumn = new QVBoxLayout(local);
    localColumn->setContentsMargins(0, 0, 0, 0);
    localColumn->setSpacing(16);
    localColumn->addWidget(
        makeStepLabel(stepText("onboarding.local_setup.title"), titleFont(), "OnboardingStepTitle", local));
    localColumn->addWidget(makeStepLabel(stepText("onboarding.local_setup.subtitle"), themeFont(TextStyle::body),
                                         "OnboardingStepSubtitle", local));
    pages_->modelCard = new QFrame(local);
    pages_->modelCard->setObjectName("OnboardingModelCard");
    auto* cardColumn = new QVBoxLayout(pages_->modelCard);
    cardColumn->setContentsMargins(16, 16, 16, 16);
    cardColumn->setSpacing(12);
    localColumn->addWidget(pages_->modelCard);
    localColumn->addStretch(1);
    pages_->localSetup = local;

    auto* cloud = new QWidget;
    cloud->setObjectName("OnboardingCloudSetup");
    auto* cloudColumn = new QVBoxLayout(cloud);
    cloudColumn->setContentsMargins(0, 0, 0, 0);
    cloudColumn->setSpacing(16);
    cloudColumn->addWidget(
        makeStepLabel(stepText("onboarding.cloud_setup.title"), titleFont(), "OnboardingStepTitle", cloud));
    cloudColumn->addWidget(makeStepLabel(stepText("onboarding.cloud_setup.subtitle"), themeFont(TextStyle::body),
                                         "OnboardingStepSubtitle", cloud));
    cloudColumn->addStretch(1);
    pages_->cloudSetup = cloud;

    // Both pages were created without a parent; adding them to the stack gives them one, and with
    // it an owner.
    pages_->setupStack->addWidget(local);
    pages_->setupStack->addWidget(cloud);
    return page;
}

// Every selection other than proCloud shows the local page. The model card is brought up to date
// only while that page is the current one, so a state change during the cloud choice reaches the
// card at the next refresh with the local engine selected.
void OnboardingView::refreshSetup() {
    const bool cloud = selectedEngine_ == EngineChoice::proCloud;
    pages_->setupStack->setCurrentWidget(cloud ? pages_->cloudSetup : pages_->localSetup);
    if (!cloud) rebuildModelCard();
}

// Makes the model card show the store's current state. The content widget remembers the name of
// the state it was built for, and the card is kept when the name still matches. Downloading is the
// exception: its content is built anew on each call, so that message and bar take the latest
// values.
void OnboardingView::rebuildModelCard() {
    const auto state = dependencies_.store->localModelState.get();
    // The name leaves out the state's data, so two failures with different errors compare as
    // equal. An alternative not listed here counts as "notInstalled" and gets the start card.
    const std::string stateName = std::visit(
        [](const auto& value) -> std::string {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, LocalModelDownloadState::Downloading>) return "downloading";
            if constexpr (std::is_same_v<T, LocalModelDownloadState::Ready>) return "ready";
            if constexpr (std::is_same_v<T, LocalModelDownloadState::Failed>) return "failed";
            return "notInstalled";
        },
        state.value);
    // The same state keeps its widgets (a progress change only moves the bar).
    if (pages_->modelCardContent && pages_->modelCardContent->property("state").toString().toStdString() == stateName &&
        !std::holds_alternative<LocalModelDownloadState::Downloading>(state.value)) {
        // A retry can fail with another error while the state's name stays "failed". The text is
        // therefore replaced in the existing card, and the buttons stay untouched.
        if (auto* failed = std::get_if<LocalModelDownloadState::Failed>(&state.value)) {
            pages_->modelCardContent->findChild<QLabel*>("OnboardingModelCardText")
                ->setText(QString::fromStdString(
                    SLLocalization::text("onboarding.local_setup.download_error", failed->error)));
        }
        return;
    }
    // The old content goes before the new one is added, and its deletion also takes it out of the
    // card's layout. On the first call there is no content and the delete does nothing.
    delete pages_->modelCardContent.data();
    auto* content = new QWidget(pages_->modelCard);
    content->setProperty("state", QString::fromStdString(stateName));
    pages_->modelCard->layout()->addWidget(content);
    pages_->modelCardContent = content;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);

    if (auto* downloading = std::get_if<LocalModelDownloadState::Downloading>(&state.value)) {
        // Both ways of cancelling are optional and are tried one after the other. The state goes
        // back to notInstalled last and in any case, so the card offers the download again even
        // where neither was supplied.
        fillDownloadingCard(content, column, *downloading, [this] {
            auto& store = *dependencies_.store;
            if (store.onCancelLocalModelDownload) store.onCancelLocalModelDownload();
            if (dependencies_.localSetupController) dependencies_.localSetupController->cancel();
            store.localModelState = LocalModelDownloadState::notInstalled();
        });
    } else if (auto* ready = std::get_if<LocalModelDownloadState::Ready>(&state.value)) {
        fillReadyCard(content, column, *ready);
    } else {
        fillStartCard(
            content, column, std::get_if<LocalModelDownloadState::Failed>(&state.value), [this] { startLocalSetup(); },
            [this] {
                // The selection is set before refresh(), because refreshSetup and refreshEngine
                // read it to choose the page and mark the card. The store is told as well, so the
                // choice does not live in the view alone.
                selectedEngine_ = EngineChoice::proCloud;
                dependencies_.store->selectEngineChoice(EngineChoice::proCloud);
                refresh();
                Q_EMIT stateChanged();
            });
    }
    refreshStyle();
}

// Gives null when the card has no content yet, and also when the current state has no button of
// that name: the cancel button, for one, exists only while downloading. The pointer should not be
// kept, as the next rebuild deletes the button with its card.
QPushButton* OnboardingView::modelCardButton(const char* objectName) const {
    if (!pages_->modelCardContent) return nullptr;
    return pages_->modelCardContent->findChild<QPushButton*>(objectName);
}

// Starts the local setup for both the download and the retry button. Without a controller it
// returns before touching the state, so the card does not show a download that nobody runs.
void OnboardingView::startLocalSetup() {
    SAYLOOM_ASSERT_MAIN_THREAD();
    auto* controller = dependencies_.localSetupController;
    if (!controller) return;
    // Set before the controller starts: were it set afterwards, a result delivered at once would
    // be overwritten and the card would stay at 0 percent.
    dependencies_.store->localModelState =
        LocalModelDownloadState::downloading(0, SLLocalization::text("onboarding.local_setup.preparing"));
    std::weak_ptr<bool> alive = alive_;
    QPointer<OnboardingView> view(this);
    controller->prepareAndTest([alive, view](const LocalSetupController::Result& result) {
        // The setup can outlast the view, so the view is reached through weak references and a
        // late result is dropped. Nothing is written to the store in that case either, because the
        // store is reached through the view.
        auto living = alive.lock();
        if (!living || !*living || !view) return;
        auto& store = *view->dependencies_.store;
        // A runtime in the result means success. The runtime itself is not used here; the ready
        // state takes the engine's name, and a failure takes its description as the error text on
        // the card.
        if (std::holds_alternative<MLXRuntime>(result)) {
            store.localModelState = LocalModelDownloadState::ready(LocalSetupController::engine().name, false);
        } else {
            store.localModelState = LocalModelDownloadState::failed(std::get<LocalSetupFailure>(result).description());
        }
    });
}

QWidget* OnboardingView::buildPermissions() {
    auto* page = new QWidget;
    page->setObjectName("OnboardingStep_permissions");
    auto* column = new QVBoxLayout(page);
    column->setSpacing(16);
    column->addWidget(
        makeStepLabel(stepText("onboarding.permissions.title"), titleFont(), "OnboardingStepTitle", page));
    column->addWidget(makeStepLabel(stepText("onboarding.permissions.subtitle"), themeFont(TextStyle::body),
                                    "OnboardingStepSubtitle", page));
    // Builds one permission row and hands its changing parts back through references to pointers,
    // so a call can fill the fields of pages_ directly. The "permissionRow" property is what the
    // style sheet matches to draw the card's background and border.
    auto row = [&](const char* name, const char* titleKey, QLabel*& icon, QLabel*& subtitle, QPushButton*& action) {
        auto* frame = new QFrame(page);
        frame->setObjectName(name);
        frame->setProperty("permissionRow", true);
        auto* line = new QHBoxLayout(frame);
        line->setContentsMargins(14, 14, 14, 14);
        icon = makeStepSymbol("circle", SLTheme::fgMuted(), stepSymbolSize, frame);
        icon->setObjectName("OnboardingPermissionMark");
        line->addWidget(icon);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(
            makeStepLabel(stepText(titleKey), themeFont(TextStyle::headline), "OnboardingPermissionTitle", frame));
        subtitle = makeStepLabel({}, themeFont(TextStyle::caption), "OnboardingPermissionSubtitle", frame);
        texts->addWidget(subtitle);
        line->addLayout(texts, 1);
        action = new QPushButton(frame);
        action->setObjectName("OnboardingPermissionButton");
        line->addWidget(action);
        column->addWidget(frame);
    };
    // The accessibility subtitle has one fixed text, so a local pointer is enough. The
    // microphone's subtitle changes with the status and is kept in pages_ for refreshPermissions.
    QLabel* accessibilitySubtitle = nullptr;
    row("OnboardingMicrophoneRow", "onboarding.permissions.microphone.title", pages_->microphoneIcon,
        pages_->microphoneSubtitle, pages_->microphoneButton);
    row("OnboardingAccessibilityRow", "onboarding.permissions.accessibility.title", pages_->accessibilityIcon,
        accessibilitySubtitle, pages_->accessibilityButton);
    accessibilitySubtitle->setText(stepText("onboarding.permissions.accessibility.subtitle"));
    connect(pages_->microphoneButton, &QPushButton::clicked, this, [this] { requestMicrophone(); });
    connect(pages_->accessibilityButton, &QPushButton::clicked, this, [this] { requestAccessibility(); });
    pages_->skipLink = new QPushButton(page);
    pages_->skipLink->setObjectName("OnboardingSkipAccessibilityLink");
    pages_->skipLink->setFlat(true);
    pages_->skipLink->setCursor(Qt::PointingHandCursor);
    pages_->skipLink->setFont(themeFont(TextStyle::footnote));
    connect(pages_->skipLink, &QPushButton::clicked, this, [this] { skipAccessibility(); });
    column->addWidget(pages_->skipLink, 0, Qt::AlignLeft);
    column->addStretch(1);
    return page;
}

// Redraws both rows from the stored answers, microphoneStatus_ and accessibilityGranted_; it does
// not ask the system itself. Whoever changes one of them has to call this afterwards.
void OnboardingView::refreshPermissions() {
    const bool microphoneGranted = microphoneStatus_ == MicrophoneAuthorization::authorized;
    auto mark = [](QLabel* icon, bool granted) {
        showSymbol(icon, granted ? "checkmark.circle.fill" : "circle",
                   granted ? SLTheme::signalReady() : SLTheme::fgMuted(), stepSymbolSize);
        icon->setProperty("granted", granted);
    };
    mark(pages_->microphoneIcon, microphoneGranted);
    // Only a denied microphone has a text of its own. The undecided, restricted and authorized
    // states, and any unknown value, share the "required" text.
    pages_->microphoneSubtitle->setText(stepText(microphoneStatus_ == MicrophoneAuthorization::denied
                                                     ? "onboarding.permissions.microphone.denied"
                                                     : "onboarding.permissions.microphone.required"));
    pages_->microphoneButton->setText(QString::fromStdString(microphoneActionTitle()));
    pages_->microphoneButton->setEnabled(!microphoneGranted);
    mark(pages_->accessibilityIcon, accessibilityGranted_);
    pages_->accessibilityButton->setText(
        stepText(accessibilityGranted_ ? "onboarding.permissions.granted" : "onboarding.permissions.open_settings"));
    pages_->accessibilityButton->setEnabled(!accessibilityGranted_);
    // Skipping makes sense only while the permission is missing, so the link disappears once it is
    // granted. After a skip it stays visible and its text says so.
    pages_->skipLink->setVisible(!accessibilityGranted_);
    pages_->skipLink->setText(stepText(skippedAccessibility_ ? "onboarding.permissions.skipped_accessibility"
                                                             : "onboarding.permissions.skip_accessibility"));
}

// Writes one style sheet for the whole view from the colours of the current appearance. Child
// widgets are matched by object name or by the properties "selected" and "permissionRow". The
// border of the test field depends on "verified", so refreshLiveTest has to run before this when
// the text has changed.
void OnboardingView::refreshStyle() {
    const QString card = stepCss(SLTheme::bgMetal().current());
    const QString hairline = stepCss(SLTheme::borderHairline().current());
    const QString horizon = stepCss(SLTheme::borderHorizon().current());
    const QString ready = stepCss(SLTheme::signalReady().current());
    // The markers are filled in two steps. The first arg() call has nine strings and replaces the
    // nine lowest numbers, %1 to %9; the second then fills %10, the test field's border, and %11,
    // the pill's text. A new colour needs the next free number and its place at the end of the
    // second call, or the others shift.
    const QString sheet =
        QStringLiteral(
            "QWidget#OnboardingView { background: %1; }"
            "QWidget#OnboardingHeader, QWidget#OnboardingFooter { background: %2; }"
            "QWidget#OnboardingMigrationBanner { background: %3; }"
            "QFrame#OnboardingDivider { background: %4; border: none; }"
            "QStackedWidget#OnboardingContent, QStackedWidget#OnboardingContent > QWidget { background: %1; }"
            "QLabel { color: %5; }"
            "QLabel#OnboardingStepLabel, QLabel#OnboardingStepSubtitle, QLabel#OnboardingCardSubtitle,"
            " QLabel#OnboardingCardBadge, QLabel#OnboardingPermissionSubtitle, QLabel#OnboardingModelCardDetail"
            " { color: %6; }"
            "QLabel#OnboardingBannerMark, QLabel#OnboardingCardCheck { color: %7; }"
            "QLabel#OnboardingLiveTestPlaceholder { color: %8; background: transparent; }"
            "QFrame#OnboardingModelCard, QFrame[permissionRow=\"true\"] { background: %3; border: 1px solid %4;"
            " border-radius: 10px; }"
            "QLabel#OnboardingCardBadge { background: %2; border: 1px solid %4; border-radius: 8px;"
            " padding: 2px 7px; }"
            "QPushButton[selected=\"true\"] { background: %3; border: 1.5px solid %9; border-radius: 12px; }"
            "QPushButton[selected=\"false\"] { background: %3; border: 1px solid %4; border-radius: 12px; }"
            "QFrame#OnboardingVerifiedPill { background: %3; border-radius: 11px; }"
            "QFrame#OnboardingSkillPopover { background: %3; border: 1px solid %4; }"
            "QFrame#OnboardingVerifiedPill QLabel { color: %11; }"
            "QFrame#OnboardingTestField { background: %3; border-radius: 12px; border: 1px solid %10; }"
            "QPlainTextEdit#OnboardingLiveTestEditor { background: transparent; color: %5; }"
            "QPushButton#OnboardingSkipAccessibilityLink, QPushButton#OnboardingSkillLink { color: %6; border: none;"
            " text-decoration: underline; background: transparent; }")
            .arg(stepCss(SLTheme::bgVoid().current()), stepCss(SLTheme::bgStealth().current()), card, hairline,
                 stepCss(SLTheme::fgPrimary().current()), stepCss(SLTheme::fgSecondary().current()), ready,
                 stepCss(SLTheme::fgMuted().current()), horizon)
            .arg(pages_->testField && pages_->testField->property("verified").toBool() ? ready : horizon,
                 stepCss(readyText().current()));
    // Restyling polishes every child: only when something looks different.
    if (sheet != styleSheet()) setStyleSheet(sheet);
}

}  // namespace sayloom

// The history window over a real history store filled through its stored
// form: the search, the clear button, the cards, and the three ways a rule
// and a re-transcription leave the window.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QVariantAnimation>

#include <any>
#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "Base/DispatchQueue.hpp"
#include "Base/NotificationCenter.hpp"
#include "Base/Paths.hpp"
#include "Base/Scheduler.hpp"
#include "Base/UserDefaults.hpp"
#include "Dictionary/DictionaryDocument.hpp"
#include "History/TranscriptionHistoryStore.hpp"
#include "Localization/SLLocalization.hpp"
#include "Settings/SettingsStore.hpp"
#include "Support/AppEnvironment.hpp"
#include "TempHome.hpp"
#include "Windows/History/TranscriptionBubble.hpp"
#include "Windows/History/TranscriptionHistoryView.hpp"
#include "Windows/Theme/SLTheme.hpp"
#include "Windows/Widgets/LazyColumn.hpp"

namespace sayloom {
namespace {

// Drives the history window through its public controls and checks what the user sees beside what
// ends up in the preferences, the notifications and the copied texts. Each test calls open, which
// stores the given entries, builds the store and then the view over them, and shows the window.
// Cards are looked up by entry id, so a test that needs one keeps its entry in a variable. Store,
// view, clock and notification centre belong to the fixture, which must take them down in order
// because the view holds plain pointers to the others. Layout changes are seen only after events
// have been processed, banner changes after the test's clock has moved and the main queue has run.
std::string historyText(const char* key) { return SLLocalization::text(key); }

// Gives each entry a fresh random id and a time two minutes in the past. Only the four details
// named here are carried over, so a further field set in details would be dropped silently.
TranscriptionEntry historyEntry(std::string text, TranscriptionEntryDetails details = {},
                                TranscriptionStatus status = TranscriptionStatus::success) {
    return {.id = platform::Uuid::random(),
            .text = std::move(text),
            .timestamp = platform::Date::now().adding(-120),
            .status = status,
            .queuedWhileOffline = details.queuedWhileOffline,
            .service = details.service,
            .model = details.model,
            .audioFilePath = details.audioFilePath};
}

// A history stored in the preferences before the store reads it, a window
// over it whose clock, clipboard and notification centre the test holds.
class HistoryWindowTest : public ::testing::Test {
protected:
    // The test thread takes the role of the main queue first. The environment comes next, so that
    // the paths, and the preferences built from them, point into this test's temporary home and
    // not the user's own.
    void SetUp() override {
        platform::MainQueue::adoptCurrentThread();
        AppEnvironment::install(home.environment());
        paths = platform::Paths::from(home.environment());
        defaults = std::make_unique<platform::UserDefaults>(platform::UserDefaults::applicationDomain, paths);
    }
    // The view goes before the store because it was given a raw pointer to it. Draining afterwards
    // runs what the two left on the main queue while the temporary environment is still installed.
    void TearDown() override {
        view.reset();
        store.reset();
        platform::MainQueue::drain();
        AppEnvironment::install(nullptr);
    }

    // The entries must be in the preferences before the store is created, since that is where it
    // gets them from. The returned reference lasts until TearDown or the next open. The closures a
    // caller puts in extra are kept, while the store, notification centre, preferences, clock and
    // copy action are overwritten with the fixture's own.
    TranscriptionHistoryView& open(const std::vector<TranscriptionEntry>& entries,
                                   TranscriptionHistoryView::Dependencies extra = {}) {
        defaults->setData(TranscriptionHistoryStore::storageKey, encodeTranscriptionHistory(entries));
        store = TranscriptionHistoryStore::create({.userDefaults = *defaults,
                                                   .appSupportDirectory = paths.defaultAppSupportDirectory,
                                                   .scheduler = scheduler});
        extra.historyStore = store.get();
        extra.notificationCenter = &center;
        extra.userDefaults = defaults.get();
        extra.scheduler = &scheduler;
        // Copied texts land in a vector in the order they come, so a test can count them and the
        // real clipboard stays untouched.
        extra.copy = [this](const std::string& text) { copied.push_back(text); };
        view = std::make_unique<TranscriptionHistoryView>(std::move(extra));
        view->resize(560, 660);
        view->show();
        // Lets the first layout happen, so that cards exist and have their places when the test
        // asks for them.
        QApplication::processEvents();
        return *view;
    }

    // Keeps the order of the filtered list, so comparing the result checks the order of the
    // entries as well as which ones are there.
    std::vector<std::string> shownTexts() const {
        std::vector<std::string> texts;
        for (const auto& entry : view->filteredEntries()) texts.push_back(entry.text);
        return texts;
    }

    // Members are destroyed from the bottom up, so the temporary home outlives the preferences and
    // everything else that works inside it.
    test::TempHome home;
    platform::Paths paths;
    std::unique_ptr<platform::UserDefaults> defaults;
    // A test moves this clock with advance, so timed changes such as the end of a banner need no
    // real waiting.
    platform::ManualScheduler scheduler;
    platform::NotificationCenter center;
    std::shared_ptr<TranscriptionHistoryStore> store;
    std::unique_ptr<TranscriptionHistoryView> view;
    std::vector<std::string> copied;
};

TEST_F(HistoryWindowTest, SearchIgnoresCaseKeepsAccentsAndTakesTheTextLiterally) {
    open({historyEntry("Hello World"), historyEntry("café au lait"), historyEntry("cafe racer"),
          historyEntry("price (approx) * 2"), historyEntry("nospace"),
          historyEntry("plain", {.service = "Groq", .model = "whisper-large-v3"})});
    struct SearchCase {
        std::string search;
        std::vector<std::string> found;
    };
    // The single space finds four entries, since "nospace" and "plain" contain none. "CAFÉ" finds
    // only the accented entry and "cafe" only the plain one. Read as a pattern, ".*" would match
    // everything; as text it matches nothing, because no entry has a full stop directly before an
    // asterisk. "Groq" and "large" occur only in the service and model of the last entry, which
    // the search leaves out.
    const std::vector<SearchCase> cases = {
        {"", {"Hello World", "café au lait", "cafe racer", "price (approx) * 2", "nospace", "plain"}},
        {"hello", {"Hello World"}},
        {"WORLD", {"Hello World"}},
        {"CAFÉ", {"café au lait"}},
        {"cafe", {"cafe racer"}},
        {" ", {"Hello World", "café au lait", "cafe racer", "price (approx) * 2"}},
        {"(", {"price (approx) * 2"}},
        {"*", {"price (approx) * 2"}},
        {".*", {}},
        {"Groq", {}},
        {"large", {}},
    };
    for (const auto& c : cases) {
        // The result is read straight after setText with no events processed between, so the
        // filter has to apply at once and not after a typing delay.
        view->searchField()->setText(QString::fromStdString(c.search));
        EXPECT_EQ(shownTexts(), c.found) << "search \"" << c.search << "\"";
        // A match must also have its card built, not just be in the filtered list. Six short
        // entries are few enough for this to hold for each of them.
        for (const auto& entry : view->filteredEntries()) EXPECT_NE(view->card(entry.id), nullptr);
    }
    // Nothing found: the search's empty state, while the header still counts all.
    view->searchField()->setText("zebra");
    EXPECT_EQ(view->emptyTitle()->text().toStdString(), historyText("history.empty.no_results"));
    EXPECT_EQ(view->emptySymbol(), "magnifyingglass");
    EXPECT_TRUE(view->emptySubtitle()->isHidden());
    EXPECT_EQ(view->countLabel()->text().toStdString(), SLLocalization::text("history.count_other", 6));
    EXPECT_FALSE(view->clearButton()->isHidden());
}

TEST_F(HistoryWindowTest, ClearEmptiesTheListAndLeavesAnEmptyStoredArray) {
    open({historyEntry("one"), historyEntry("two")});
    EXPECT_EQ(view->countLabel()->text().toStdString(), SLLocalization::text("history.count_other", 2));
    view->clearButton()->click();
    // Read right after the click, without moving the clock or draining the queue, so the cleared
    // history has to be written at once. The key stays, with an empty array as its value.
    EXPECT_EQ(defaults->data(TranscriptionHistoryStore::storageKey), "[]");
    EXPECT_TRUE(view->filteredEntries().empty());
    EXPECT_EQ(view->cardList()->builtCount(), 0u);
    // With no entries the header shows the empty title instead of a count of zero, the same words
    // as the empty state below it.
    EXPECT_EQ(view->countLabel()->text().toStdString(), historyText("history.empty.title"));
    EXPECT_EQ(view->emptyTitle()->text().toStdString(), historyText("history.empty.title"));
    EXPECT_EQ(view->emptySymbol(), "text.bubble");
    EXPECT_FALSE(view->emptySubtitle()->isHidden());
    EXPECT_TRUE(view->clearButton()->isHidden());
}

TEST_F(HistoryWindowTest, CardsShowStatusBadgeServiceModelAndExpandPastOneHundredTwentyCharacters) {
    const std::string emoji = "\U0001F44D\U0001F3FD";  // one user-perceived character, four code points
    struct CardCase {
        TranscriptionEntry entry;
        std::string symbol;
        std::vector<std::string> metadata;  // after the time
        bool expandable;
    };
    const std::string failed = label(TranscriptionStatus::failed);
    // A local service is shown as this computer and a known model by its short name, while "Groq"
    // and "custom-model" pass through unchanged. The last two rows sit on either side of the
    // limit: 119 letters and the emoji make 120 perceived characters and do not expand, though
    // they are 123 UTF-16 units and 127 bytes; one more letter makes 121 and does. Counting units
    // or bytes would fail the first of the two.
    std::vector<CardCase> cases = {
        {historyEntry("fine"), "", {}, false},
        {historyEntry("broken", {}, TranscriptionStatus::failed), "xmark.circle.fill", {}, false},
        {historyEntry("waiting", {.queuedWhileOffline = true}, TranscriptionStatus::queued), "clock.fill", {}, false},
        {historyEntry("local", {.service = "MLX Whisper (Local)", .model = "whisper-large-v3-turbo"}),
         "",
         {"\u00B7", historyText("engine.this_mac"), "\u00B7", "Turbo"},
         false},
        {historyEntry("other", {.service = "Groq", .model = "custom-model"}),
         "",
         {"\u00B7", "Groq", "\u00B7", "custom-model"},
         false},
        {historyEntry(std::string(119, 'a') + emoji), "", {}, false},
        {historyEntry(std::string(120, 'a') + emoji), "", {}, true},
    };
    std::vector<TranscriptionEntry> entries;
    // The copies keep their ids, which lets the loop below find each card through its case.
    for (const auto& c : cases) entries.push_back(c.entry);
    open(entries);
    for (const auto& c : cases) {
        auto* card = view->card(c.entry.id);
        ASSERT_NE(card, nullptr) << c.entry.text;
        EXPECT_EQ(card->statusSymbol(), c.symbol) << c.entry.text;
        auto texts = card->metadataTexts();
        std::vector<std::string> shown;
        for (const auto& t : texts) shown.push_back(t.toStdString());
        // Status and badge first, then the time, then service and model.
        std::size_t before = 0;
        if (!c.symbol.empty()) {
            // Each label found moves the index on, so before ends up as the position of the time:
            // 0 for a plain entry, 1 for the failed one, 2 for the queued one with its offline
            // badge.
            EXPECT_EQ(shown[before++], label(c.entry.status));
        }
        if (c.entry.queuedWhileOffline) {
            EXPECT_EQ(shown[before++], historyText("history.badge.offline"));
        }
        // The offline badge is its text with the crossed-out signal beside it.
        auto* badge = card->findChild<QLabel*>("OfflineBadgeSymbol");
        // A badge that was never created and one that exists but is hidden both count as not
        // shown.
        EXPECT_EQ(badge && !badge->isHidden() && badge->property("symbolName").toString() == "wifi.slash",
                  c.entry.queuedWhileOffline)
            << c.entry.text;
        // Must stop the test here, because the range below starts one past this position and would
        // run beyond the end if the time were absent.
        ASSERT_GT(shown.size(), before);
        // The extra one skips the time, whose wording depends on the clock and is therefore not
        // compared. For the "local" entry, before is 0, the time is at 0 and the four texts from 1
        // on are compared.
        EXPECT_EQ(std::vector<std::string>(shown.begin() + static_cast<long>(before) + 1, shown.end()), c.metadata)
            << c.entry.text;
        EXPECT_EQ(card->isExpandable(), c.expandable) << c.entry.text;
        EXPECT_EQ(card->expandButton()->isHidden(), !c.expandable);
        // A click expands only a long transcript; the copy button keeps its
        // place and shows only under the pointer.
        EXPECT_EQ(card->copyButtonOpacity(), 0.0);
        EXPECT_FALSE(card->copyButton()->isHidden());
        card->setHovered(true);
        EXPECT_EQ(card->copyButtonOpacity(), 1.0);
        card->setHovered(false);
        // The release alone counts as the click. sendEvent delivers it directly, so the new state
        // can be read on the next line.
        QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::NoButton,
                            Qt::NoModifier);
        QApplication::sendEvent(card, &release);
        EXPECT_EQ(card->isExpanded(), c.expandable);
        // The text can be selected with the mouse only while the card is expanded; in a collapsed
        // card a click belongs to the card.
        EXPECT_EQ(bool(card->transcriptLabel()->textInteractionFlags() & Qt::TextSelectableByMouse), c.expandable);
    }
    EXPECT_EQ(cases[1].entry.status, TranscriptionStatus::failed);
    // The loop compares the shown status with label itself, so it would still pass if both were
    // the bare key. This line rules that out.
    EXPECT_NE(failed, "history.status.failed");
}

TEST_F(HistoryWindowTest, ALongCardOpensAndClosesInAnAnimationThatTheCardBelowFollows) {
    std::string words;
    // Sixty words come to 410 characters, well past the 120 at which a card becomes expandable.
    for (int i = 0; i < 60; ++i) words += "word" + std::to_string(i) + " ";
    auto opening = historyEntry(words);
    auto next = historyEntry("next");
    open({opening, next});
    auto* card = view->card(opening.id);
    auto* below = view->card(next.id);
    ASSERT_NE(card, nullptr);
    ASSERT_NE(below, nullptr);
    QLabel* transcript = card->transcriptLabel();
    // The resting positions are measured before anything is toggled, and the expectations for both
    // directions are built from them.
    const int collapsed = transcript->height();
    const int belowCollapsed = below->y();
    const int full = transcript->heightForWidth(transcript->width());
    // Without a real difference in height there would be nothing to animate and the halfway checks
    // would mean nothing.
    ASSERT_GT(full, collapsed);
    const auto settleLayout = [] {
        // The card lays itself out, then the list measures it again.
        for (int i = 0; i < 3; ++i) QApplication::processEvents();
    };

    struct ToggleCase {
        const char* how;
        bool expanded;
        int labelEnd;
        int belowEnd;
    };
    // The card below must move by exactly what the transcript gains. If the label grew from 40 to
    // 200 and the next card stood at 100, it would end at 260, then return to 100 on closing. The
    // order matters, as the second case closes what the first has opened.
    const std::vector<ToggleCase> cases = {
        {"expand button", true, full, belowCollapsed + full - collapsed},
        {"click on the card", false, collapsed, belowCollapsed},
    };
    for (const auto& c : cases) {
        // Taken anew in each pass, because closing starts from the position that opening left
        // behind.
        const int belowFrom = below->y();
        if (c.expanded) {
            card->expandButton()->click();
        } else {
            QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::NoButton,
                                Qt::NoModifier);
            QApplication::sendEvent(card, &release);
        }
        // The state is there at once; the height follows in the animation.
        EXPECT_EQ(card->isExpanded(), c.expanded) << c.how;
        EXPECT_EQ(bool(transcript->textInteractionFlags() & Qt::TextSelectableByMouse), c.expanded) << c.how;
        QVariantAnimation* animation = card->expansionAnimation();
        ASSERT_EQ(animation->state(), QAbstractAnimation::Running) << c.how;
        // Pausing keeps real time from moving the animation on, so the steps below decide alone
        // how far it has come, however slow the machine is.
        animation->pause();
        EXPECT_EQ(animation->duration(), 140);
        EXPECT_EQ(animation->easingCurve().type(), QEasingCurve::InOutQuad);
        EXPECT_EQ(animation->endValue().toInt(), c.labelEnd) << c.how;

        // Halfway, the card below has moved part of the way.
        animation->setCurrentTime(animation->duration() / 2);
        settleLayout();
        // Together the two checks prove a place strictly between the two ends, or at least at
        // neither of them: a jump at the start fails the second, a jump at the end fails the
        // first.
        EXPECT_GT(std::abs(below->y() - belowFrom), 0) << c.how;
        EXPECT_GT(std::abs(below->y() - c.belowEnd), 0) << c.how;

        // Setting the time to the full duration ends the animation, even from the paused state,
        // which is why Stopped is expected below.
        animation->setCurrentTime(animation->duration());
        settleLayout();
        EXPECT_EQ(animation->state(), QAbstractAnimation::Stopped) << c.how;
        EXPECT_EQ(transcript->height(), c.labelEnd) << c.how;
        EXPECT_EQ(below->y(), c.belowEnd) << c.how;
        // The card must have the height its own layout asks for at this width, so no gap or cut
        // remains once the label has settled.
        EXPECT_EQ(card->height(), card->heightForWidth(card->width())) << c.how;
    }
    // The last case closed the card, so the label must be capped at its collapsed height again;
    // otherwise a later layout could let it grow.
    EXPECT_EQ(transcript->maximumHeight(), collapsed);
}

TEST_F(HistoryWindowTest, CopyGoesToTheClipboardFromButtonAndMenu) {
    auto entry = historyEntry("copy me");
    open({entry});
    auto* card = view->card(entry.id);
    ASSERT_NE(card, nullptr);
    card->copyButton()->click();
    // The caller owns the menu that makeContextMenu returns. Triggering an action works without
    // showing the menu.
    std::unique_ptr<QMenu> menu(card->makeContextMenu());
    auto actions = menu->actions();
    actions.back()->trigger();
    EXPECT_EQ(actions.back()->text().toStdString(), historyText("history.context.copy"));
    // Both ways hand over the whole transcript, once each.
    EXPECT_EQ(copied, (std::vector<std::string>{"copy me", "copy me"}));
}

TEST_F(HistoryWindowTest, ASelectedWordNamesTheMenuItemAndFillsThePopup) {
    auto entry = historyEntry("please call Marta tomorrow");
    open({entry});
    // The selection lives in a field outside the history window. That field is made active and
    // focused before the card is asked, so the card has to look beyond its own label.
    QLineEdit selection;
    selection.show();
    selection.activateWindow();
    QApplication::setActiveWindow(&selection);
    selection.setFocus();
    QApplication::processEvents();
    auto* card = view->card(entry.id);
    ASSERT_NE(card, nullptr);
    struct SelectionCase {
        std::string fieldText;
        std::optional<std::string> named;
    };
    // Surrounding blanks are trimmed before the comparison, so "  Marta " names "Marta", which the
    // transcript contains. Blanks alone leave nothing to name, and "Berlin" is not in the
    // transcript.
    const std::vector<SelectionCase> cases = {
        {"  Marta ", "Marta"},
        {"marta", std::nullopt},  // the containment is letter for letter
        {"   ", std::nullopt},
        {"Berlin", std::nullopt},
    };
    for (const auto& c : cases) {
        selection.setText(QString::fromStdString(c.fieldText));
        selection.selectAll();
        EXPECT_EQ(card->currentSelectedTextFromWindow(), c.named) << c.fieldText;
        std::unique_ptr<QMenu> menu(card->makeContextMenu());
        // The replacement rule is the first item of the menu, and its wording tells whether a
        // selection was accepted.
        auto* item = menu->actions().front();
        EXPECT_EQ(item->text().toStdString(),
                  c.named ? SLLocalization::text("history.context.always_replace_selected", *c.named)
                          : historyText("history.context.always_replace_phrase"));
        item->trigger();
        EXPECT_TRUE(card->showingReplacePopover());
        EXPECT_EQ(card->draftMatchField()->text().toStdString(), c.named.value_or(""));
        EXPECT_TRUE(card->draftReplacementField()->text().isEmpty());
        // The replacement is still empty, so saving stays blocked even when the match has been
        // filled in.
        EXPECT_FALSE(card->saveRuleButton()->isEnabled());
        // The caret waits in the first field left to fill.
        EXPECT_EQ(card->replacePopover()->focusWidget(),
                  c.named ? card->draftReplacementField() : card->draftMatchField())
            << c.fieldText;
        // Closes the popup so that the next case has to open and fill it afresh.
        card->replacePopover()->hide();
    }
}

TEST_F(HistoryWindowTest, WithoutStoreOrClosureTheRuleGoesToTheDefaultsAndOutAsANotification) {
    // A rule that is already stored, to show that saving appends to the list and leaves earlier
    // rules unchanged and in front.
    const Replacement old{
        .id = platform::Uuid::random(), .match = "gonna", .replacement = "going to", .provenance = std::nullopt};
    defaults->setData("textReplacements", encodeStoredList(std::vector<Replacement>{old}));
    // Mixes commas, a blank line and a repeated word. Saving rewrites it with one word to a line:
    // "Alpha", "beta", "Gamma", the second "Alpha" dropped, and then the new "the".
    defaults->set("vocabulary", "Alpha, beta\n\nGamma,Alpha");
    std::vector<platform::Notification::UserInfo> posted;
    auto observation = center.addObserver(SettingsStore::addReplacementFromHistoryNotification, nullptr,
                                          [&](const platform::Notification& n) { posted.push_back(n.userInfo); });
    auto entry = historyEntry("teh cat");
    open({entry});
    auto* card = view->card(entry.id);
    ASSERT_NE(card, nullptr);
    card->beginAlwaysReplace(std::string("teh"));
    // The blanks and the line break around the word must be gone in the stored rule, the
    // vocabulary, the notification and the banner.
    card->draftReplacementField()->setText("  the \n");
    ASSERT_TRUE(card->saveRuleButton()->isEnabled());
    card->saveRuleButton()->click();
    EXPECT_FALSE(card->showingReplacePopover());

    // Reads the preferences anew on each call, so it shows what is stored at that moment. It needs
    // the key to be present, which the old rule stored above ensures.
    const auto decoded = [&] {
        JSONDecoder decoder;
        return replacementsFromJson(decoder.parse(*defaults->data("textReplacements")), decoder);
    };
    auto rules = decoded();
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0], old);
    EXPECT_EQ(rules[1].match, "teh");
    EXPECT_EQ(rules[1].replacement, "the");
    EXPECT_FALSE(rules[1].preserveCase);
    EXPECT_TRUE(rules[1].isEnabled);
    ASSERT_TRUE(rules[1].provenance.has_value());
    EXPECT_EQ(rules[1].provenance->source, "history");
    EXPECT_EQ(rules[1].provenance->reason, historyText("history.provenance_reason"));
    EXPECT_EQ(rules[1].provenance->approvedBy, std::nullopt);
    EXPECT_EQ(defaults->string("vocabulary"), "Alpha\nbeta\nGamma\nthe");
    ASSERT_EQ(posted.size(), 1u);
    // The notification carries the match and the replacement and nothing else.
    EXPECT_EQ(posted[0].size(), 2u);
    EXPECT_EQ(std::any_cast<std::string>(posted[0].at("match")), "teh");
    EXPECT_EQ(std::any_cast<std::string>(posted[0].at("replacement")), "the");
    EXPECT_EQ(view->statusBannerMessage(), SLLocalization::text("history.banner.saved_rule", "teh", "the"));

    // A replacement the vocabulary holds in other letters adds the rule only.
    view->saveReplacementRule("alfa", "ALPHA");
    EXPECT_EQ(decoded().size(), 3u);
    EXPECT_EQ(defaults->string("vocabulary"), "Alpha\nbeta\nGamma\nthe");
    // A blank side changes nothing and shows nothing new.
    view->saveReplacementRule("   ", "x");
    EXPECT_EQ(decoded().size(), 3u);
    // One notification came from the popup and one from "alfa"; the blank request posted none.
    EXPECT_EQ(posted.size(), 2u);
}

TEST_F(HistoryWindowTest, AClosureOrASettingsCallbackComesFirstAndTheRequestIsStillPosted) {
    std::vector<std::string> replaced;
    std::vector<std::pair<std::string, EngineChoice>> reprocessed;
    // An audio path is set because reprocessing works from a recording. The test never creates the
    // file, so offering the action must not depend on opening it.
    auto entry = historyEntry("again please", {.audioFilePath = "/tmp/take.wav"});
    open({entry},
         {.onAlwaysReplace = [&](const std::string& m, const std::string& r) { replaced.push_back(m + ">" + r); },
          .onReprocessWithEngine = [&](const TranscriptionEntry& e,
                                       EngineChoice engine) { reprocessed.emplace_back(e.text, engine); }});
    std::vector<std::pair<platform::Uuid, std::string>> posted;
    auto observation = center.addObserver(
        SettingsStore::reprocessFromHistoryNotification, nullptr, [&](const platform::Notification& n) {
            // The pointer form of any_cast gives null for another type instead of throwing. A
            // default id is then recorded, and the comparison with the entry's id below fails
            // plainly.
            const auto* e = std::any_cast<TranscriptionEntry>(&n.object);
            posted.emplace_back(e ? e->id : platform::Uuid{}, std::any_cast<std::string>(n.userInfo.at("engine")));
        });
    auto* card = view->card(entry.id);
    ASSERT_NE(card, nullptr);
    std::unique_ptr<QMenu> menu(card->makeContextMenu());
    // The second item holds the engines in a submenu: the local one first, then the cloud.
    auto* reprocess = menu->actions().at(1)->menu();
    ASSERT_NE(reprocess, nullptr);
    ASSERT_EQ(reprocess->actions().size(), 2);
    EXPECT_FALSE(reprocess->actions()[0]->isEnabled());  // this computer: no local engine here
    reprocess->actions()[1]->trigger();
    // The callback received the entry and the engine once, and the checks below show that it did
    // not take the place of the notification or the banner.
    EXPECT_EQ(reprocessed,
              (std::vector<std::pair<std::string, EngineChoice>>{{"again please", EngineChoice::proCloud}}));
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].first, entry.id);
    EXPECT_EQ(posted[0].second, "proCloud");
    EXPECT_EQ(view->statusBannerMessage(),
              SLLocalization::text("history.banner.reprocessing", historyText("engine.cloud")));
    view->saveReplacementRule(" a ", " b ");
    // The sides are trimmed before the closure gets them, so " a " and " b " arrive as "a" and
    // "b".
    EXPECT_EQ(replaced, (std::vector<std::string>{"a>b"}));
}

TEST_F(HistoryWindowTest, TheFirstBannerClearRemovesASecondBannerEarly) {
    auto entry = historyEntry("text");
    open({entry});
    view->saveReplacementRule("one", "two");
    // The first banner is one second old when the second replaces it. Draining runs what the
    // advance may have put on the main queue.
    scheduler.advance(std::chrono::seconds(1));
    platform::MainQueue::drain();
    view->triggerReprocess(entry, EngineChoice::proCloud);
    EXPECT_FALSE(view->statusBanner()->isHidden());
    // This brings the clock to three seconds. The second banner is then only two seconds old and
    // already gone, because the clear scheduled with the first one does not ask which banner it
    // removes.
    scheduler.advance(std::chrono::seconds(2));
    platform::MainQueue::drain();
    EXPECT_EQ(view->statusBannerMessage(), std::nullopt);
    EXPECT_TRUE(view->statusBanner()->isHidden());
}

TEST_F(HistoryWindowTest, ALongHistoryBuildsOnlyTheCardsNearTheVisibleArea) {
    std::vector<TranscriptionEntry> entries;
    // Fills the history up to the store's limit, the longest list the window has to cope with.
    for (std::size_t i = 0; i < TranscriptionHistoryStore::maxEntries; ++i)
        entries.push_back(historyEntry("dictation number " + std::to_string(i)));
    open(entries);
    auto* list = view->cardList();
    EXPECT_GT(list->builtCount(), 0u);
    // A loose upper bound rather than an exact number, as the count depends on how tall the cards
    // are in the current font and style.
    EXPECT_LT(list->builtCount(), 40u);
    // Scrolling down a screen at a time builds the cards coming into view
    // and lets those far above go.
    const auto lastBuilt = [&] {
        std::size_t last = 0;
        // Finds the lowest card in the list that exists, since card returns null for an entry
        // whose card is not built. The entries are in display order, so a higher index means
        // further down.
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (view->card(entries[i].id)) last = i;
        return last;
    };
    auto* bar = list->verticalScrollBar();
    std::size_t reached = lastBuilt();
    for (int step = 0; step < 3; ++step) {
        bar->setValue(bar->value() + bar->pageStep());
        QApplication::processEvents();
        // Each page must bring in cards further down than before, while the count below shows that
        // others have been let go.
        EXPECT_GT(lastBuilt(), reached) << "step " << step;
        EXPECT_LT(list->builtCount(), 40u) << "step " << step;
        reached = lastBuilt();
    }
    // Jumping to the end builds the last cards only.
    bar->setValue(bar->maximum());
    QApplication::processEvents();
    EXPECT_NE(view->card(entries.back().id), nullptr);
    EXPECT_EQ(view->card(entries.front().id), nullptr);
    EXPECT_LT(list->builtCount(), 40u);
    // Back at the top a new dictation arrives: the built cards stay, one is
    // added on top, in view.
    bar->setValue(0);
    QApplication::processEvents();
    // Kept to compare by address later: the same pointer after the insertion means the card was
    // kept and not built again.
    auto* first = view->card(entries.front().id);
    ASSERT_NE(first, nullptr);
    // Goes in through the store and not the view, so the window has to notice the change by
    // itself.
    store->addEntry("the newest", TranscriptionStatus::success);
    QApplication::processEvents();
    EXPECT_EQ(view->card(entries.front().id), first);
    auto* newest = view->card(view->filteredEntries().front().id);
    ASSERT_NE(newest, nullptr);
    // The scroll position must not shift to hold the old first card in place, or the new one would
    // be out of sight above.
    EXPECT_EQ(bar->value(), 0);
    EXPECT_LT(newest->y(), first->y());
    EXPECT_EQ(view->filteredEntries().front().text, "the newest");
}

TEST_F(HistoryWindowTest, NoShownTextIsABareKey) {
    // Chosen to bring up many texts at once: a status, the offline badge, a service and a model.
    // The saved rule below adds a banner, and the popup and the menu add theirs.
    auto entry = historyEntry("text", {.queuedWhileOffline = true, .service = "Groq", .model = "LLaMA (Grammar)"},
                              TranscriptionStatus::processing);
    open({entry});
    view->saveReplacementRule("a", "b");
    auto* card = view->card(entry.id);
    ASSERT_NE(card, nullptr);
    card->beginAlwaysReplace(std::nullopt);
    std::unique_ptr<QMenu> menu(card->makeContextMenu());
    // Matches lower-case words joined by full stops, such as "history.empty.title". "Groq" has no
    // full stop and "LLaMA (Grammar)" has capitals and blanks, so neither is taken for a key.
    const std::regex bareKey(R"(^[a-z][a-z0-9_]*(\.[a-z0-9_]+)+$)");
    std::vector<std::string> texts;
    // The popup and the menu are walked as roots of their own, so their texts are covered whether
    // or not they are children of the view. A text collected twice does no harm.
    for (QWidget* root :
         {static_cast<QWidget*>(view.get()), card->replacePopover(), static_cast<QWidget*>(menu.get())}) {
        for (auto* label : root->findChildren<QLabel*>()) texts.push_back(label->text().toStdString());
        for (auto* button : root->findChildren<QAbstractButton*>()) {
            texts.push_back(button->text().toStdString());
            texts.push_back(button->toolTip().toStdString());
        }
        for (auto* field : root->findChildren<QLineEdit*>()) texts.push_back(field->placeholderText().toStdString());
        for (auto* action : root->findChildren<QAction*>()) texts.push_back(action->text().toStdString());
    }
    for (auto* sub : menu->findChildren<QMenu*>()) texts.push_back(sub->title().toStdString());
    // Guards the loop below, which would pass without checking anything if the widgets were not
    // found.
    EXPECT_GT(texts.size(), 20u);
    for (const auto& text : texts) EXPECT_FALSE(std::regex_match(text, bareKey)) << text;
}

}  // namespace
}  // namespace sayloom

namespace sayloom {
namespace {

TEST_F(HistoryWindowTest, ScreenshotsInBothAppearances) {
    open(
        {historyEntry("Deploy the staging cluster after lunch", {.service = "Groq", .model = "whisper-large-v3-turbo"}),
         historyEntry(std::string(200, 'w'), {.queuedWhileOffline = true}, TranscriptionStatus::queued),
         historyEntry("It failed", {}, TranscriptionStatus::failed)});
    view->saveReplacementRule("teh", "the");
    // The appearance is shared by the whole process, so it is remembered here and put back at the
    // end for the tests that follow.
    const Appearance before = SLTheme::appearance();
    // The images go below the directory the test is run from and stay there after the test. A
    // later run writes to the same names.
    const std::filesystem::path folder = std::filesystem::current_path() / "screenshots";
    std::filesystem::create_directories(folder);
    for (auto appearance : {Appearance::light, Appearance::dark}) {
        SLTheme::setAppearance(appearance);
        // Applies the new colours to the window that is already open; the picture is taken only
        // after the resulting events have run.
        view->refreshStyle();
        QApplication::processEvents();
        const QImage image = view->grab().toImage();
        const auto file = folder / (std::string("TranscriptionHistoryView-") +
                                    (appearance == Appearance::dark ? "dark" : "light") + ".png");
        ASSERT_TRUE(image.save(QString::fromStdString(file.string()), "PNG"));
        // A point near the corner shows bare background, so its colour proves that the change of
        // appearance reached the window before the image was saved.
        EXPECT_EQ(QColor(image.pixel(2, 2)), SLTheme::bgVoid().resolved(appearance)) << file;
    }
    SLTheme::setAppearance(before);
}

// Ctrl+W closes the window the history stands in, as its close button does.
TEST_F(HistoryWindowTest, CtrlWClosesTheWindow) {
    auto& shown = open({});
    // The shortcut is meant for the active window, so the window is activated and the events are
    // processed before the key is sent.
    shown.activateWindow();
    QApplication::setActiveWindow(&shown);
    QApplication::processEvents();
    QTest::keyClick(&shown, Qt::Key_W, Qt::ControlModifier);
    QApplication::processEvents();
    // Only visibility is checked. The fixture still owns the view and destroys it in TearDown.
    EXPECT_FALSE(shown.isVisible());
}

}  // namespace
}  // namespace sayloom

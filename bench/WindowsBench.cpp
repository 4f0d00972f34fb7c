// The history and dictionary windows over real stores on files in a
// temporary home, measured in the same run:
// - "OpenHistory/500" against "OpenHistory/10": the history window built,
//   shown and moved to its end as a user does, in one jump (the scroll bar
//   dragged to the bottom, or the End key), until its last card exists and
//   is laid out;
// - "OpenDictionary/1000" against "OpenDictionary/10": the dictionary window
//   built, shown, moved to its last rule in one jump, then switched to the
//   vocabulary and moved to its last term (as many rules as terms);
// - "ScrollHistory" and "ScrollDictionary" at the same sizes: from the top
//   of the open window to the end a screen at a time (rules, then terms),
//   reported per screen ("screens" counts them), which should not grow with
//   the length of the list (the lists of 10 scroll about one screen, whose
//   rows mostly exist already; 50 entries and 100 rules scroll several);
// - "RuleKeystroke": one keystroke in the first rule's match field of 1,000
//   rules, committed with Return (the dictionary file written, the settings
//   store following), against "AssignReplacements", the same changed list
//   assigned to the settings store's replacements directly; "RuleTyping",
//   the keystroke alone, against the same.
// Run bench/run-windows-bench for the figures and the ratios.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QScrollBar>
#include <QString>
#include <QtGlobal>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Base/AtomicFile.hpp"
#include "Base/DispatchQueue.hpp"
#include "Base/Environment.hpp"
#include "Base/NotificationCenter.hpp"
#include "Base/Paths.hpp"
#include "Base/Scheduler.hpp"
#include "Base/UserDefaults.hpp"
#include "BenchSupport.hpp"
#include "DetachedSettingsStore.hpp"
#include "Dictionary/DictionaryStore.hpp"
#include "History/TranscriptionEntry.hpp"
#include "History/TranscriptionHistoryStore.hpp"
#include "MemorySecretStore.hpp"
#include "Security/Keychain.hpp"
#include "Settings/SettingsStore.hpp"
#include "Shell/DictionaryIntegration.hpp"
#include "Support/AppEnvironment.hpp"
#include "Windows/Dictionary/DictionaryRows.hpp"
#include "Windows/Dictionary/DictionaryView.hpp"
#include "Windows/Widgets/LazyColumn.hpp"
#include "Windows/History/TranscriptionHistoryView.hpp"

using namespace sayloom;

namespace {

/// Runs the main queue and the window's event loop until nothing is left.
void settle() {
    for (int i = 0; i < 5; ++i) {
        platform::MainQueue::drain();
        QApplication::processEvents();
    }
}

/// Drags the scroll bar to the bottom in one move and lets the window
/// settle; true once the last row exists at the bottom of the view.
bool jumpToEnd(LazyColumn* column) {
    auto* bar = column->verticalScrollBar();
    bar->setValue(bar->maximum());
    QApplication::processEvents();
    QWidget* last = column->keys().empty() ? nullptr : column->rowFor(column->keys().back());
    return last && bar->value() == bar->maximum() && last->geometry().bottom() < column->viewport()->height();
}

/// Scrolls the column down a screen at a time until its last row exists and
/// the view is at its end; the number of screens scrolled.
long scrollToEndByScreens(LazyColumn* column) {
    auto* bar = column->verticalScrollBar();
    long screens = 0;
    while (screens < 100000) {
        QWidget* last = column->rowFor(column->keys().back());
        if (last && bar->value() == bar->maximum()) break;
        bar->setValue(bar->value() + bar->pageStep());
        QApplication::processEvents();
        ++screens;
    }
    return screens;
}

/// A private home in a temporary folder, with the application's environment
/// pointing into it, the preferences file of that home, a keychain in memory
/// and a settings store over them.
struct BenchHome {
    bench::Folder folder;
    platform::EnvironmentMap environment;
    platform::Paths paths;
    std::unique_ptr<platform::UserDefaults> defaults;
    Keychain keychain{std::make_shared<test::MemorySecretStore>()};
    platform::NotificationCenter center;
    platform::ManualScheduler scheduler;
    std::shared_ptr<SettingsStore> settings;
    std::shared_ptr<const AppEnvironment> previous;

    BenchHome() {
        for (const auto& [name, value] : platform::processEnvironment())
            if (name.rfind("XDG_", 0) != 0 && name.rfind("SAYLOOM_", 0) != 0) environment[name] = value;
        environment["HOME"] = folder.path.string();
        environment["SAYLOOM_SKIP_LEGACY_MIGRATION"] = "1";
        environment["SAYLOOM_APP_SUPPORT_DIR"] = (folder.path / "support").string();
        previous = AppEnvironment::install(environment);
        paths = platform::Paths::from(environment);
        defaults = std::make_unique<platform::UserDefaults>(platform::UserDefaults::applicationDomain,
                                                            folder.path / "prefs" / "app.json");
        settings = test::makeDetachedSettingsStore(*defaults, keychain, environment, center);
    }
    ~BenchHome() {
        platform::MainQueue::drain();
        settings.reset();
        AppEnvironment::install(previous);
    }
    BenchHome(const BenchHome&) = delete;
    BenchHome& operator=(const BenchHome&) = delete;
};

// The history window.

/// A stored history of `count` entries of varied length, a store over it
/// and the history window, opened by `open`.
struct HistoryBench {
    BenchHome home;
    std::shared_ptr<TranscriptionHistoryStore> store;

    explicit HistoryBench(long count) {
        std::vector<TranscriptionEntry> entries;
        for (long i = 0; i < count; ++i) {
            std::string text = "dictation number " + std::to_string(i) +
                               ", a sentence or two of ordinary length as people dictate them";
            // Every seventh entry is long enough to be cut at three lines.
            if (i % 7 == 3)
                for (int more = 0; more < 4; ++more) text += ", and then some more words about the same thing";
            entries.push_back({.id = platform::Uuid::random(),
                               .text = std::move(text),
                               .timestamp = platform::Date::now().adding(-120.0 - static_cast<double>(i)),
                               .status = TranscriptionStatus::success});
        }
        home.defaults->setData(TranscriptionHistoryStore::storageKey, encodeTranscriptionHistory(entries));
        store = TranscriptionHistoryStore::create({.userDefaults = *home.defaults,
                                                   .appSupportDirectory = home.paths.defaultAppSupportDirectory,
                                                   .scheduler = home.scheduler});
        settle();
    }
    ~HistoryBench() {
        store.reset();
        platform::MainQueue::drain();
    }
    HistoryBench(const HistoryBench&) = delete;
    HistoryBench& operator=(const HistoryBench&) = delete;

    std::unique_ptr<TranscriptionHistoryView> open() {
        auto view = std::make_unique<TranscriptionHistoryView>(
            TranscriptionHistoryView::Dependencies{.historyStore = store.get(),
                                                   .settingsStore = home.settings.get(),
                                                   .notificationCenter = &home.center,
                                                   .userDefaults = home.defaults.get(),
                                                   .scheduler = &home.scheduler,
                                                   .copy = [](const std::string&) {}});
        view->resize(560, 660);
        view->show();
        QApplication::processEvents();
        return view;
    }
};

void BM_OpenHistory(benchmark::State& state) {
    bench::QuietStandardOutput quiet;
    HistoryBench bench(state.range(0));
    for (auto _ : state) {
        auto view = bench.open();
        if (!jumpToEnd(view->cardList())) {
            state.SkipWithError("the last card was not reached");
            break;
        }
        state.PauseTiming();
        view.reset();
        settle();
        state.ResumeTiming();
    }
}

void BM_ScrollHistory(benchmark::State& state) {
    bench::QuietStandardOutput quiet;
    HistoryBench bench(state.range(0));
    long screens = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto view = bench.open();
        state.ResumeTiming();
        screens = scrollToEndByScreens(view->cardList());
        state.PauseTiming();
        if (!view->cardList()->rowFor(view->cardList()->keys().back())) {
            state.SkipWithError("the last card was not reached");
            break;
        }
        view.reset();
        settle();
        state.ResumeTiming();
    }
    state.counters["screens"] = static_cast<double>(screens);
}

// The dictionary window.

/// The dictionary file with `rules` rules and as many terms, the integration
/// the application runs, and a window over them made by `open`.
struct DictionaryBench {
    BenchHome home;
    std::shared_ptr<DictionaryStore> dictionary;
    std::shared_ptr<DictionaryIntegration> integration;

    explicit DictionaryBench(long rules) {
        DictionaryDocument document;
        for (long i = 0; i < rules; ++i) {
            document.replacements.push_back(
                Replacement{Uuid::random(), "spoken phrase " + std::to_string(i), "Written " + std::to_string(i),
                            i % 2 == 0, true, RuleProvenance{"user", std::nullopt, Date::now(), std::nullopt}});
            document.vocabulary.push_back("Term" + std::to_string(i));
        }
        std::filesystem::create_directories(home.paths.configDirectory);
        platform::writeFileAtomically(home.paths.configDirectory / DictionaryStore::defaultFileName,
                                      document.encoded() + "\n");
        dictionary = DictionaryStore::create({.directory = home.paths.configDirectory, .startWatching = true});
        integration = DictionaryIntegration::make({.settings = home.settings.get(),
                                                   .dictionaryStore = dictionary,
                                                   .notificationCenter = &home.center,
                                                   .mainQueue = &platform::MainQueue::shared(),
                                                   .homeDirectory = home.folder.path});
        integration->setupDictionaryIntegration();
        integration->setupSettingsStoreIntegrations();
        settle();
    }
    ~DictionaryBench() {
        dictionary->stopWatching();
        integration.reset();
        platform::MainQueue::drain();
    }
    DictionaryBench(const DictionaryBench&) = delete;
    DictionaryBench& operator=(const DictionaryBench&) = delete;

    std::unique_ptr<DictionaryView> open() {
        auto view = std::make_unique<DictionaryView>(DictionaryView::Dependencies{
            .settingsStore = home.settings.get(), .dictionaryStore = dictionary, .scheduler = &home.scheduler});
        view->resize(620, 540);
        view->show();
        view->activateWindow();
        QApplication::setActiveWindow(view.get());
        settle();
        return view;
    }
};

void BM_OpenDictionary(benchmark::State& state) {
    bench::QuietStandardOutput quiet;
    DictionaryBench bench(state.range(0));
    const auto count = static_cast<std::size_t>(state.range(0));
    if (bench.home.settings->replacements.get().size() != count) {
        state.SkipWithError("the rules did not reach the settings store");
        return;
    }
    for (auto _ : state) {
        auto view = bench.open();
        const bool rules = jumpToEnd(view->ruleList());
        view->setSelectedSection(DictionarySection::vocabulary);
        QApplication::processEvents();
        if (!rules || !jumpToEnd(view->termList())) {
            state.SkipWithError("the last rule or term was not reached");
            break;
        }
        state.PauseTiming();
        view.reset();
        settle();
        state.ResumeTiming();
    }
}

void BM_ScrollDictionary(benchmark::State& state) {
    bench::QuietStandardOutput quiet;
    DictionaryBench bench(state.range(0));
    long screens = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto view = bench.open();
        state.ResumeTiming();
        screens = scrollToEndByScreens(view->ruleList());
        state.PauseTiming();
        view->setSelectedSection(DictionarySection::vocabulary);
        QApplication::processEvents();
        state.ResumeTiming();
        screens += scrollToEndByScreens(view->termList());
        state.PauseTiming();
        view.reset();
        settle();
        state.ResumeTiming();
    }
    state.counters["screens"] = static_cast<double>(screens);
}

void sendKey(QWidget* field, int key, const QString& text) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QApplication::sendEvent(field, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QApplication::sendEvent(field, &release);
    settle();
}

constexpr long manyRules = 1000;

// Each iteration types one character into the first rule's match field and,
// with `commit`, commits it with Return; every other one takes the character
// out again (Backspace), so that the rule alternates between two texts.
void typeInFirstRule(benchmark::State& state, bool commit) {
    bench::QuietStandardOutput quiet;
    DictionaryBench bench(manyRules);
    auto view = bench.open();
    const auto firstId = bench.home.settings->replacements.get().front().id;
    const std::string firstMatch = bench.home.settings->replacements.get().front().match;
    auto* row = view->ruleRow(firstId);
    if (row == nullptr) {
        state.SkipWithError("no row for the first rule");
        return;
    }
    QLineEdit* field = row->matchField();
    field->setFocus();
    field->end(false);
    settle();
    bool added = false;
    for (auto _ : state) {
        if (added)
            sendKey(field, Qt::Key_Backspace, QString());
        else
            sendKey(field, 0, QStringLiteral("x"));
        if (commit) sendKey(field, Qt::Key_Return, QStringLiteral("\r"));
        added = !added;
    }
    const auto& rules = bench.home.settings->replacements.get();
    const std::string expected = added ? firstMatch + "x" : firstMatch;
    if (rules.empty() || rules.front().match != expected ||
        (commit && bench.dictionary->document().replacements.front().match != expected))
        state.SkipWithError("the keystroke did not reach the settings store and the file");
    view.reset();
    settle();
}

void BM_RuleKeystroke(benchmark::State& state) { typeInFirstRule(state, true); }

// The same keystrokes without Return: what the window adds to the store's
// own work while the user types.
void BM_RuleTyping(benchmark::State& state) { typeInFirstRule(state, false); }

void BM_AssignReplacements(benchmark::State& state) {
    bench::QuietStandardOutput quiet;
    DictionaryBench bench(manyRules);
    const auto original = bench.home.settings->replacements.get();
    auto changed = original;
    changed.front().match += "x";
    bool added = false;
    for (auto _ : state) {
        bench.home.settings->replacements = added ? original : changed;
        platform::MainQueue::drain();
        added = !added;
    }
}

}  // namespace

BENCHMARK(BM_OpenHistory)->Arg(10)->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenDictionary)->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScrollHistory)->Arg(10)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScrollDictionary)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RuleKeystroke)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RuleTyping)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AssignReplacements)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    platform::MainQueue::adoptCurrentThread();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

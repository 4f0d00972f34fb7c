/*
 * Works the settings window's voice, agents and advanced pages through their own widgets and
 * checks what arrives in the store, the preferences file, the home folder, the clipboard and the
 * recorded desktop requests. A test seeds preferences before it makes the store and the store
 * before the view, because the view keeps a plain pointer to the store. Answers posted to the main
 * queue arrive when the test drains it, and timed resets come due when the test advances the
 * manual scheduler. Signals that Qt raises only for a user, such as a combo box's activated, are
 * emitted by hand after the value is set.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <QToolButton>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Base/DispatchQueue.hpp"
#include "Base/FileIO.hpp"
#include "Base/NotificationCenter.hpp"
#include "Base/Scheduler.hpp"
#include "Base/UserDefaults.hpp"
#include "Desktop/FileManager.hpp"
#include "Desktop/Pasteboard.hpp"
#include "Local/LocalEngineCatalog.hpp"
#include "Local/LocalSetupController.hpp"
#include "Localization/SLLocalization.hpp"
#include "Media/AudioCapture.hpp"
#include "MemorySecretStore.hpp"
#include "PrivateSettingsHome.hpp"
#include "PulseAudioDaemon.hpp"
#include "Security/Keychain.hpp"
#include "Settings/SettingsStore.hpp"
#include "Skill/SkillTemplate.hpp"
#include "Support/AppDirectories.hpp"
#include "Support/AppEnvironment.hpp"
#include "TempHome.hpp"
#include "Windows/Settings/SettingsAdvancedPage.hpp"
#include "Windows/Settings/SettingsAgentsPage.hpp"
#include "Windows/Settings/SettingsView.hpp"
#include "Windows/Settings/SettingsVoicePage.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;

// What the pages asked the desktop to show; the desktop's own file manager
// is exercised apart, over a private session bus.
class PagesRecordingFileManager final : public platform::FileManager {
public:
    // Both calls only note the path, in call order, so a test can tell revealing from opening and
    // count the requests.
    void reveal(const fs::path& item) override { revealed.push_back(item); }
    void open(const fs::path& item) override { opened.push_back(item); }
    std::vector<fs::path> revealed;
    std::vector<fs::path> opened;
};

// Makes the parent folders first, as an output stream creates a file but not the folders above it.
// An existing file is replaced, which tests use to put an edited file over an earlier one.
void pagesWriteFile(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before the next line of a test reads the file.
    std::ofstream(file, std::ios::binary) << bytes;
}

// Any result other than text becomes an empty optional, so a test can compare the outcome with a
// string directly: a file that could not be read simply compares unequal.
std::optional<std::string> pagesFileBytes(const fs::path& file) {
    auto bytes = platform::readRegularFile(file);
    if (auto* text = std::get_if<std::string>(&bytes)) return *text;
    return std::nullopt;
}

// The settings window over a private home folder, its own preferences file
// and keychain, and a local setup of its own; the clock and the microphone
// list are the test's.
class SettingsPagesTest : public ::testing::Test, protected test::PrivateSettingsHome {
protected:
    // The private home comes first, so that the local setup and everything made after it start
    // with that home in place. The microphone list starts out empty; a test that wants devices
    // replaces the function.
    void SetUp() override {
        enterPrivateHome();
        localSetup_ = LocalSetupController::make({});
        microphones_ = [] { return AudioInputDevice::devicesFrom({}); };
    }
    // The view goes before the store it points at. The queue is drained next, while the scheduler,
    // file manager and home still exist, so a block left over from this test cannot run in the
    // next one. Only then is the app environment taken away.
    void TearDown() override {
        view_.reset();
        store_.reset();
        platform::MainQueue::drain();
        AppEnvironment::install(nullptr);
    }

    // The store is given a lambda that calls through the microphones_ member each time, so
    // replacing that member later changes what the store lists. Call this before makeView: a
    // second call destroys the earlier store, and a view already made would still point at it.
    SettingsStore& makeStore() {
        store_ = makeSettingsStore(nullptr, [this] { return microphones_(); });
        return *store_;
    }

    // Makes a store only when the test has not made one, so a test that wants a reference to it or
    // a callback set in it calls makeStore itself. Accessibility is fixed as granted and Python as
    // not found, which keeps the pages independent of the machine that runs the tests.
    SettingsView& makeView(SettingsTab tab) {
        if (!store_) makeStore();
        view_ = std::make_unique<SettingsView>(SettingsView::Dependencies{
            .store = store_.get(),
            .isAccessibilityTrusted = [] { return true; },
            .home = home_.path(),
            .scheduler = &scheduler_,
            .fileManager = &fileManager_,
            .localSetup = localSetup_.get(),
            .diagnostics = {.findPython3 = [] { return std::optional<fs::path>(); }},
        });
        // The tab is selected last because page() casts whatever page the view shows at that
        // moment.
        view_->resize(680, 540);
        view_->show();
        view_->selectTab(tab);
        return *view_;
    }

    // Returns the shown page as the type the test names. The tab must already match that type,
    // since the cast gives null for any other page.
    template <typename Page>
    Page& page() const {
        // ASSERT_NE cannot be used here, as it returns from the function without a value; the
        // expectation at least records which test asked for the wrong page.
        auto* shown = qobject_cast<Page*>(view_->currentPage());
        EXPECT_NE(shown, nullptr);
        return *shown;
    }

    // The whole file is compared, so a changed key shows up whichever one it is. Two missing files
    // compare equal too, which is right for a test that expects no write.
    std::optional<std::string> preferencesBytes() const { return pagesFileBytes(defaults_->filePath()); }
    fs::path supportFolder() const { return home_.path() / "support"; }

    // The view holds pointers to the scheduler, the file manager, the local setup and the store.
    // Members are destroyed in reverse order, so view_ has to stay declared after them.
    platform::ManualScheduler scheduler_;
    PagesRecordingFileManager fileManager_;
    std::shared_ptr<LocalSetupController> localSetup_;
    std::function<std::vector<AudioInputDevice>()> microphones_;
    std::unique_ptr<SettingsStore> store_;
    std::unique_ptr<SettingsView> view_;
};

// ---- Voice and models

TEST_F(SettingsPagesTest, ThisMacStaysDimmedAndDeafWhileTheCloudCardChooses) {
    // The choice is seeded through the preferences because the card's own header is disabled and
    // could not be clicked to select it.
    defaults_->set("engineChoice", "thisMac");
    auto& store = makeStore();
    ASSERT_EQ(store.engineChoice.get(), EngineChoice::thisMac);
    makeView(SettingsTab::voiceAndModels);
    auto& voice = page<SettingsVoicePage>();
    auto* thisMac = voice.thisMacCard();
    auto* cloud = voice.proCloudCard();
    // Being selected and being available are separate: the card keeps the filled mark and the 1.5
    // border of a chosen card while it is dimmed to 0.55 and its header is disabled.
    EXPECT_TRUE(thisMac->isSelected());
    EXPECT_EQ(thisMac->header()->markLabel()->property("symbolName").toString(), "largecircle.fill.circle");
    EXPECT_EQ(thisMac->borderWidth(), 1.5);
    EXPECT_DOUBLE_EQ(thisMac->opacity(), 0.55);
    EXPECT_FALSE(thisMac->header()->isEnabled());
    EXPECT_FALSE(thisMac->toolTip().isEmpty());
    EXPECT_EQ(cloud->header()->markLabel()->property("symbolName").toString(), "circle");
    EXPECT_DOUBLE_EQ(cloud->opacity(), 1.0);

    thisMac->header()->click();  // a disabled button takes no click
    EXPECT_EQ(store.engineChoice.get(), EngineChoice::thisMac);
    // Another method is set first, so that the check after the click proves the cloud card
    // rewrites the transcription method along with the engine choice.
    store.transcriptionMethod = "Groq";
    cloud->header()->click();
    EXPECT_EQ(store.engineChoice.get(), EngineChoice::proCloud);
    EXPECT_EQ(store.transcriptionMethod.get(), "Relvane");
    EXPECT_EQ(defaults_->string("engineChoice"), "proCloud");
    EXPECT_TRUE(cloud->isSelected());
    EXPECT_FALSE(thisMac->isSelected());
    EXPECT_EQ(thisMac->header()->markLabel()->property("symbolName").toString(), "circle");
}

TEST_F(SettingsPagesTest, PresetSegmentsKeepTheirOrderAndWriteOnClick) {
    // The second preset is the stored one, which shows that the segments keep their places and
    // only the checked state follows the setting.
    defaults_->set("proCloudPreset", "max_accuracy");
    auto& store = makeStore();
    makeView(SettingsTab::voiceAndModels);
    const auto segments = page<SettingsVoicePage>().presetSegments();
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0]->text().toStdString(), "Balanced");
    EXPECT_FALSE(segments[0]->isChecked());
    EXPECT_TRUE(segments[1]->isChecked());
    segments[0]->click();
    EXPECT_EQ(store.proCloudPreset.get(), CloudPreset::balanced);
    EXPECT_EQ(defaults_->string("proCloudPreset"), "balanced");
    store.proCloudPreset = CloudPreset::maxAccuracy;  // from elsewhere
    EXPECT_TRUE(segments[1]->isChecked());
}

TEST_F(SettingsPagesTest, MicrophonesComeFromTheSoundServerAndAGoneOneGivesWayToTheDefault) {
    // The sources are given with Zeta first, while the picker is expected to list alpha first.
    // That order ignores case: in plain byte order the capital Z would come before the small a.
    test::PulseAudioDaemon pulse({test::PulseAudioDaemon::pipeSource("mic_z", "Zeta Microphone", "s16le", 16000, 1),
                                  test::PulseAudioDaemon::pipeSource("mic_a", "alpha microphone", "s16le", 16000, 1)},
                                 "mic_z");
    ASSERT_TRUE(pulse.running()) << pulse.failure();
    auto sound = platform::AudioCaptureSystem::make();
    // The lambda shares ownership of the capture system and asks it for devices at each call, so a
    // source removed later is missing from the next listing.
    microphones_ = [sound] { return AudioInputDevice::devicesFrom(sound->devices()); };
    auto& store = makeStore();
    makeView(SettingsTab::voiceAndModels);
    auto* picker = page<SettingsVoicePage>().microphonePicker();
    ASSERT_EQ(picker->count(), 3);
    const std::pair<const char*, const char*> expected[] = {
        {"system-default", "System Default"}, {"mic_a", "alpha microphone"}, {"mic_z", "Zeta Microphone"}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(picker->itemData(i).toString().toStdString(), expected[i].first);
        EXPECT_EQ(picker->itemText(i).toStdString(), expected[i].second);
    }
    EXPECT_EQ(picker->currentIndex(), 0);
    // Setting the index from code does not raise activated, which Qt keeps for a user's choice, so
    // it is emitted by hand. What gets stored is the item's data, mic_z, and not the text shown.
    picker->setCurrentIndex(2);
    Q_EMIT picker->activated(2);
    EXPECT_EQ(defaults_->string("selectedInputDeviceID"), "mic_z");

    // The short module list has one module per line with tab-separated columns, the index first. A
    // line that starts with 23 and a tab and contains source_name=mic_z therefore gives "23", the
    // number that unload-module takes.
    std::string module;
    const auto modules = pulse.pactl("list short modules");
    ASSERT_TRUE(modules);
    std::istringstream lines(*modules);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("source_name=mic_z") != std::string::npos) module = line.substr(0, line.find('\t'));
    }
    ASSERT_FALSE(module.empty()) << *modules;
    ASSERT_TRUE(pulse.pactl("unload-module " + module));
    // The server has lost the source, but the picker learns of it only through this refresh. The
    // selection is then rewritten in the store and in the preferences, not just shown differently,
    // and two of the three entries remain.
    page<SettingsVoicePage>().refreshButton()->click();
    EXPECT_EQ(store.selectedInputDeviceID.get(), "system-default");
    EXPECT_EQ(defaults_->string("selectedInputDeviceID"), "system-default");
    EXPECT_EQ(picker->count(), 2);
    EXPECT_EQ(picker->currentIndex(), 0);
}

// ---- AI agents

TEST_F(SettingsPagesTest, ToolMarksFollowTheHomeFolder) {
    // A row with no path stands for a tool that left no trace in the home folder; its mark is
    // expected to be empty and its toggle off.
    struct Row {
        const char* made;  // relative to home; a trailing "/" makes a folder
        AgentHarnessTarget target;
        const char* mark;
    };
    // A tool's folder alone gives "Detected" and a skill file inside it gives "Installed". Either
    // one is enough for the toggle to start out ticked.
    const Row rows[] = {
        {nullptr, AgentHarnessTarget::claudeCode, ""},
        {".codex/", AgentHarnessTarget::codex, "Detected"},
        {".cursor/skills/sayloom/SKILL.md", AgentHarnessTarget::cursor, "Installed"},
        {".gemini/", AgentHarnessTarget::antigravity, "Detected"},
    };
    // Everything is put in place before the view is made, so the first marks shown already reflect
    // it.
    for (const auto& row : rows) {
        if (!row.made) continue;
        const std::string made = row.made;
        if (made.ends_with('/')) {
            fs::create_directories(home_.path() / made);
        } else {
            pagesWriteFile(home_.path() / made, "x");
        }
    }
    makeView(SettingsTab::aiAgents);
    auto& agents = page<SettingsAgentsPage>();
    for (const auto& row : rows) {
        EXPECT_EQ(agents.harnessMark(row.target)->text().toStdString(), row.mark) << rawValue(row.target);
        EXPECT_EQ(agents.harnessToggle(row.target)->isChecked(), row.made != nullptr) << rawValue(row.target);
    }
    // The antigravity skill lies below ".gemini/config": once there it shows.
    pagesWriteFile(home_.path() / ".gemini/config/skills/sayloom/SKILL.md", "x");
    // Clicking one tool's toggle makes the page look at the home folder again for the others as
    // well: antigravity goes from "Detected" to "Installed" though its own toggle was not touched.
    agents.harnessToggle(AgentHarnessTarget::claudeCode)->click();
    EXPECT_EQ(agents.harnessMark(AgentHarnessTarget::antigravity)->text().toStdString(), "Installed");
    EXPECT_TRUE(view_->selectedHarnesses().contains(AgentHarnessTarget::claudeCode));
}

TEST_F(SettingsPagesTest, SkillInstallWritesTheTemplateAndCountsTheTools) {
    makeView(SettingsTab::aiAgents);
    auto& agents = page<SettingsAgentsPage>();
    // The private home holds no tool folders, so nothing is ticked at the start, and the button
    // stays off until at least one tool is chosen.
    EXPECT_FALSE(agents.installSkillsButton()->isEnabled());
    agents.harnessToggle(AgentHarnessTarget::claudeCode)->click();
    EXPECT_TRUE(agents.installSkillsButton()->isEnabled());
    agents.harnessToggle(AgentHarnessTarget::codex)->click();
    agents.installSkillsButton()->click();
    // The outcome of an install is checked only after the queue has been drained, as the page's
    // answer may still be waiting there.
    platform::MainQueue::drain();
    const std::string skill(SkillTemplate::canonicalMarkdown());
    EXPECT_EQ(pagesFileBytes(home_.path() / ".claude/skills/sayloom/SKILL.md"), skill);
    EXPECT_EQ(pagesFileBytes(home_.path() / ".codex/skills/sayloom/SKILL.md"), skill);
    EXPECT_EQ(agents.skillActionStatus()->text().toStdString(), "Skill installed for 2 tools.");
    EXPECT_EQ(agents.harnessMark(AgentHarnessTarget::codex)->text().toStdString(), "Installed");

    // Both toggles are still ticked after the first install, so this click unticks codex and
    // leaves one tool. The second status then covers the singular form of the message.
    agents.harnessToggle(AgentHarnessTarget::codex)->click();
    agents.installSkillsButton()->click();
    platform::MainQueue::drain();
    EXPECT_EQ(agents.skillActionStatus()->text().toStdString(), "Skill installed for 1 tool.");
}

TEST_F(SettingsPagesTest, SkillInstallStopsAtAFileInTheWay) {
    // A plain file sits where the folder "skills" is needed, so the path to cursor's skill file
    // cannot be made.
    pagesWriteFile(home_.path() / ".cursor/skills", "not a folder");
    makeView(SettingsTab::aiAgents);
    auto& agents = page<SettingsAgentsPage>();
    // The ".cursor" folder already exists, so that toggle may start out ticked. Clicking it
    // blindly would untick it, hence the check before each click.
    for (auto target : {AgentHarnessTarget::claudeCode, AgentHarnessTarget::cursor, AgentHarnessTarget::antigravity}) {
        if (!agents.harnessToggle(target)->isChecked()) agents.harnessToggle(target)->click();
    }
    agents.installSkillsButton()->click();
    platform::MainQueue::drain();
    // The three tools are handled in order: claudeCode is written before the failure and stays
    // written, cursor fails, and antigravity after it is never reached.
    EXPECT_EQ(pagesFileBytes(home_.path() / ".claude/skills/sayloom/SKILL.md"),
              std::string(SkillTemplate::canonicalMarkdown()));
    EXPECT_FALSE(fs::exists(home_.path() / ".gemini/config/skills/sayloom/SKILL.md"));
    // The exact error text is left open. It only has to be present, visible and different from the
    // success message.
    const std::string status = agents.skillActionStatus()->text().toStdString();
    EXPECT_FALSE(status.empty());
    EXPECT_EQ(status.find("Skill installed"), std::string::npos) << status;
    EXPECT_FALSE(agents.skillActionStatus()->isHidden());
}

TEST_F(SettingsPagesTest, CLIInstallWithoutCallbackFindsALaterToolOrExplains) {
    makeView(SettingsTab::aiAgents);
    auto& agents = page<SettingsAgentsPage>();
    EXPECT_EQ(agents.cliStatusLine()->text().toStdString(), "Not installed");
    agents.cliInstallButton()->click();
    EXPECT_TRUE(agents.cliActionStatus()->text().isEmpty());  // cleared, the answer comes through the queue
    platform::MainQueue::drain();
    EXPECT_EQ(agents.cliActionStatus()->text().toStdString(), SLLocalization::text("errors.cli_not_bundled"));
    EXPECT_FALSE(agents.cliInstallButton()->isHidden());

    // A tool that turns up after the first attempt is found by the next click, although no install
    // callback is set. The execute permission is added by hand because a file written through a
    // stream does not get it.
    const fs::path tool = home_.path() / ".local/bin/sl";
    pagesWriteFile(tool, "#!/bin/sh\n");
    fs::permissions(tool, fs::perms::owner_all);
    agents.cliInstallButton()->click();
    platform::MainQueue::drain();
    EXPECT_EQ(agents.cliActionStatus()->text().toStdString(),
              "Installed at ~/.local/bin/sl. Open a new terminal to use it.");
    EXPECT_EQ(agents.cliStatusLine()->text().toStdString(), "Installed at ~/.local/bin/sl");
    // The install button and the installed mark take turns: once the tool is found, the button
    // hides and the mark shows.
    EXPECT_TRUE(agents.cliInstallButton()->isHidden());
    EXPECT_FALSE(agents.cliInstalledMark()->isHidden());
}

TEST_F(SettingsPagesTest, CLIInstallAnsweredOnAnotherThreadLandsOnTheMainThread) {
    auto& store = makeStore();
    // The callback keeps the thread in this local variable, so the thread has to be joined before
    // the test returns; destroying a thread that can still be joined ends the process.
    std::thread worker;
    store.onInstallCLI = [&worker](std::function<void(SettingsResult<std::string>)> done) {
        worker = std::thread([done = std::move(done)] { done(std::string("/home/u/.local/bin/sayloom")); });
    };
    makeView(SettingsTab::aiAgents);
    auto& agents = page<SettingsAgentsPage>();
    // Stays empty until the status first has a value, so a change that merely clears the old
    // status is not counted. It then keeps the thread of that first setting.
    std::optional<bool> setOnMain;
    auto watch = view_->viewStateChanged.connect([&] {
        if (view_->cliActionStatus() && !setOnMain) setOnMain = platform::isMainThread();
    });
    agents.cliInstallButton()->click();
    // The click must have called the callback before it returned, as joining a thread that was
    // never started throws. After the join the answer has been given, and the loop drains the
    // queue until the view shows it.
    worker.join();
    while (!view_->cliActionStatus()) platform::MainQueue::drain();
    EXPECT_EQ(setOnMain, true);
    EXPECT_FALSE(agents.cliActionStatus()->isHidden());
    // This path lies outside the private home, so it is shown in full, unlike the "~" form for a
    // tool found inside it.
    EXPECT_EQ(*view_->cliActionStatus(), "Installed at /home/u/.local/bin/sayloom. Open a new terminal to use it.");
    EXPECT_TRUE(store.cliInstalled.get());
}

TEST_F(SettingsPagesTest, CopyPutsOnlyTheSkillOnTheClipboardAndEachClickEndsItsOwnConfirmation) {
    makeView(SettingsTab::aiAgents);
    auto& agents = page<SettingsAgentsPage>();
    EXPECT_EQ(agents.copySkillButton()->text().toStdString(), "Copy Skill");
    agents.copySkillButton()->click();
    EXPECT_EQ(platform::Pasteboard::general().string(), std::string(SkillTemplate::canonicalMarkdown()));
    EXPECT_EQ(agents.copySkillButton()->text().toStdString(), "Copied");
    // The first click at 0 s is due to reset at 2 s, the second at 1 s is due at 3 s. At 2 s the
    // first reset already brings the label back, though the second click is only a second old; the
    // reset at 3 s then changes nothing.
    scheduler_.advance(std::chrono::seconds(1));
    platform::MainQueue::drain();
    agents.copySkillButton()->click();
    scheduler_.advance(std::chrono::seconds(1));
    platform::MainQueue::drain();
    // Two seconds after the first click, whatever came later.
    EXPECT_EQ(agents.copySkillButton()->text().toStdString(), "Copy Skill");
    scheduler_.advance(std::chrono::seconds(1));
    platform::MainQueue::drain();
    EXPECT_EQ(agents.copySkillButton()->text().toStdString(), "Copy Skill");

    agents.copyPathButton()->click();
    EXPECT_EQ(platform::Pasteboard::general().string(), view_->dictionaryPath().string());
    EXPECT_EQ(agents.copyPathButton()->text().toStdString(), "Copied");
    // A reset that fires after the view is gone does nothing.
    view_.reset();
    scheduler_.advance(std::chrono::seconds(2));
    platform::MainQueue::drain();
}

TEST_F(SettingsPagesTest, PolicyAndTerminalChoicesWriteTheStore) {
    auto& store = makeStore();
    makeView(SettingsTab::aiAgents);
    auto& agents = page<SettingsAgentsPage>();
    // A fresh store starts with asking. Picking another policy has to move the mark as well as
    // write the value, so both buttons are checked.
    EXPECT_TRUE(agents.policyButton(AgentTrustPolicy::ask)->isMarked());
    agents.policyButton(AgentTrustPolicy::autoAddWithUndo)->click();
    EXPECT_EQ(defaults_->string("agentTrustPolicy"), "auto-apply");
    EXPECT_TRUE(agents.policyButton(AgentTrustPolicy::autoAddWithUndo)->isMarked());
    EXPECT_FALSE(agents.policyButton(AgentTrustPolicy::ask)->isMarked());
    agents.skipTerminalsToggle()->click();
    EXPECT_TRUE(store.skipReplacementsInTerminals.get());
    // This toggle is shown ticked but disabled, so the user can see the behaviour and not turn it
    // off.
    EXPECT_TRUE(agents.secureInputToggle()->isChecked());
    EXPECT_FALSE(agents.secureInputToggle()->isEnabled());
    EXPECT_EQ(agents.dictionaryPathLabel()->fullText().toStdString(), view_->dictionaryPath().string());
}

TEST_F(SettingsPagesTest, RevealSelectsAnExistingDictionaryElseOpensItsFolder) {
    makeView(SettingsTab::aiAgents);
    auto& agents = page<SettingsAgentsPage>();
    // The path is known before the file exists, which lets the test cover both cases in turn:
    // first only the folder is opened, then, with the file in place, the file itself is revealed.
    const fs::path dictionary = view_->dictionaryPath();
    agents.revealButton()->click();
    EXPECT_FALSE(fs::exists(dictionary));  // never created here
    ASSERT_EQ(fileManager_.opened.size(), 1u);
    EXPECT_EQ(fileManager_.opened[0], dictionary.parent_path());
    EXPECT_TRUE(fileManager_.revealed.empty());
    pagesWriteFile(dictionary, "{}");
    agents.revealButton()->click();
    ASSERT_EQ(fileManager_.revealed.size(), 1u);
    EXPECT_EQ(fileManager_.revealed[0], dictionary);
}

// ---- Advanced

TEST_F(SettingsPagesTest, FallbackPickerWritesTheFlagThenTheMode) {
    auto& store = makeStore();
    // Both publishers append to one list, so the comparison checks the order of the two writes and
    // not only their values.
    std::vector<std::string> writes;
    auto flag = store.enableLocalFallback.publisher().connect(
        [&](const bool& on) { writes.push_back(std::string("enableLocalFallback=") + (on ? "true" : "false")); });
    auto mode = store.fallbackMode.publisher().connect(
        [&](const std::string& value) { writes.push_back("fallbackMode=" + value); });
    makeView(SettingsTab::advanced);
    auto* picker = page<SettingsAdvancedPage>().fallbackPicker();
    ASSERT_EQ(picker->count(), 3);
    // Only entry 0 turns the flag on. Picking 1, 0 and 2 in that order makes the flag alternate
    // between false, true and false from one pick to the next.
    const std::pair<int, std::vector<std::string>> picks[] = {
        {1, {"enableLocalFallback=false", "fallbackMode=Cloud Only"}},
        {0, {"enableLocalFallback=true", "fallbackMode=Adaptive Dual Mode"}},
        {2, {"enableLocalFallback=false", "fallbackMode=Local Only"}},
    };
    for (const auto& [index, expected] : picks) {
        // Clearing the list here also drops anything recorded while the page was opened, so each
        // comparison covers a single pick.
        writes.clear();
        picker->setCurrentIndex(index);
        Q_EMIT picker->activated(index);
        EXPECT_EQ(writes, expected);
    }
    EXPECT_EQ(defaults_->string("fallbackMode"), "Local Only");
    EXPECT_EQ(defaults_->boolValue("enableLocalFallback"), false);
}

TEST_F(SettingsPagesTest, OpeningThePageWritesNothingAndShowsTheStoredTimeout) {
    // Three seconds lies below the slider's lowest position. The slider therefore stands at 5
    // while the text says "3s", and merely showing the page must not write that 5 back over the
    // stored 3.
    defaults_->set("fallbackTimeoutSeconds", 3.0);
    defaults_->set("recordingsRetentionEnabled", true);
    auto& store = makeStore();
    // Taken after the store is made and before the view, so a difference can only come from
    // opening the page.
    const auto before = preferencesBytes();
    makeView(SettingsTab::advanced);
    auto& advanced = page<SettingsAdvancedPage>();
    EXPECT_EQ(advanced.timeoutText()->text().toStdString(), "3s");
    EXPECT_EQ(advanced.timeoutSlider()->value(), 5);
    EXPECT_FALSE(advanced.retentionRow()->isHidden());
    EXPECT_EQ(preferencesBytes(), before);
    EXPECT_EQ(store.fallbackTimeoutSeconds.get(), 3.0);

    advanced.timeoutSlider()->setValue(12);  // as a drag does
    EXPECT_EQ(store.fallbackTimeoutSeconds.get(), 12.0);
    EXPECT_EQ(advanced.timeoutText()->text().toStdString(), "12s");
    // Retention was seeded as on, so this click turns it off and its row disappears.
    advanced.retentionToggle()->click();
    EXPECT_TRUE(advanced.retentionRow()->isHidden());
}

TEST_F(SettingsPagesTest, DaysFieldTakesOnlyAWholeNumberOfAtLeastOne) {
    defaults_->set("recordingsRetentionEnabled", true);
    auto& store = makeStore();
    makeView(SettingsTab::advanced);
    auto* days = page<SettingsAdvancedPage>().daysField();
    // The rows run in order on one store, so a refused entry keeps whatever was accepted last. The
    // first four leave the initial 30, "7" is taken, " 9 " is taken without its spaces, and the
    // empty text then leaves 9, not 30.
    const std::pair<const char*, std::int64_t> rows[] = {
        {"0", 30}, {"abc", 30}, {"-4", 30}, {"2.5", 30}, {"7", 7}, {" 9 ", 9}, {"", 9},
    };
    for (const auto& [typed, stored] : rows) {
        // Setting the text does not finish an edit; the signal stands for pressing Enter or
        // leaving the field. Afterwards the field shows the stored number again, even when the
        // entry was refused.
        days->setText(QString::fromUtf8(typed));
        Q_EMIT days->editingFinished();
        EXPECT_EQ(store.recordingsRetentionDays.get(), stored) << typed;
        EXPECT_EQ(days->text().toStdString(), std::to_string(stored)) << typed;
    }
    EXPECT_EQ(defaults_->integer("recordingsRetentionDays"), 9);
}

TEST_F(SettingsPagesTest, ATypedFolderCountsOnlyWhenCommitted) {
    // Retention is on so that committing the folder also starts a sweep, whose effect on the disk
    // is checked at the end.
    defaults_->set("recordingsRetentionEnabled", true);
    auto& store = makeStore();
    makeView(SettingsTab::advanced);
    auto* field = page<SettingsAdvancedPage>().folderField();
    const fs::path typed = home_.path() / "Rec";
    field->setFocus();
    // Each insertion changes the text without finishing the edit. If partial text counted, every
    // prefix of the path could become the recordings folder and be swept.
    for (const char* partial : {"/", "R", "e", "c"}) field->insert(QString::fromUtf8(partial));
    field->setText(QString::fromStdString(typed.string()));
    EXPECT_FALSE(fs::exists(typed));
    EXPECT_NE(store.recordingsDirectoryPath.get(), typed.string());
    Q_EMIT field->editingFinished();
    EXPECT_EQ(store.recordingsDirectoryPath.get(), typed.string());
    EXPECT_TRUE(fs::is_directory(typed));  // the sweep made it
}

TEST_F(SettingsPagesTest, AChosenFolderKeepsTheUsersFilesWhenOldRecordingsGo) {
    const fs::path chosen = home_.path() / "Documents";
    // Both files are 400 days old, well past any limit used here, so age cannot explain why one
    // stays; only the name tells a recording from the user's own file.
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    for (const char* name : {"notes.txt", "recording_1700000000.m4a"}) {
        pagesWriteFile(chosen / name, "bytes");
        fs::last_write_time(chosen / name, old);
    }
    auto& store = makeStore();
    makeView(SettingsTab::advanced);
    // This returns with the dialog still open, so the test can inspect and answer it without a
    // nested event loop.
    view_->chooseRecordingsDirectory();
    QFileDialog* dialog = view_->recordingsDirectoryDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->testOption(QFileDialog::ShowDirsOnly));
    EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
    EXPECT_EQ(dialog->labelText(QFileDialog::Accept).toStdString(), "Use Folder");
    dialog->setDirectory(QString::fromStdString(home_.path().string()));
    dialog->selectFile(QString::fromStdString(chosen.string()));
    // QFileDialog declares accept as protected while QDialog has it public. Going through the base
    // class still runs the file dialog's own version, as the function is virtual.
    static_cast<QDialog*>(dialog)->accept();  // as the accept button does
    EXPECT_EQ(store.recordingsDirectoryPath.get(), chosen.string());

    auto& advanced = page<SettingsAdvancedPage>();
    EXPECT_EQ(advanced.folderField()->text().toStdString(), chosen.string());
    advanced.retentionToggle()->click();
    ASSERT_FALSE(advanced.retentionRow()->isHidden());
    advanced.daysField()->setText("1");
    Q_EMIT advanced.daysField()->editingFinished();
    // The earlier steps may already have swept the first recording. A second one, written after
    // the limit was set, leaves something for the button itself to remove.
    pagesWriteFile(chosen / "recording_1700000001.m4a", "bytes");
    fs::last_write_time(chosen / "recording_1700000001.m4a", old);
    advanced.applyNowButton()->click();
    EXPECT_TRUE(fs::exists(chosen / "notes.txt"));
    EXPECT_FALSE(fs::exists(chosen / "recording_1700000000.m4a"));
    EXPECT_FALSE(fs::exists(chosen / "recording_1700000001.m4a"));

    // A cancelled chooser changes nothing.
    view_->chooseRecordingsDirectory();
    view_->recordingsDirectoryDialog()->reject();
    EXPECT_EQ(store.recordingsDirectoryPath.get(), chosen.string());
    // Reset takes the default folder, made when missing.
    advanced.resetFolderButton()->click();
    EXPECT_EQ(store.recordingsDirectoryPath.get(), (supportFolder() / "Recordings").string());
    EXPECT_TRUE(fs::is_directory(supportFolder() / "Recordings"));
}

TEST_F(SettingsPagesTest, OpenFolderMakesItAndAnEmptySettingMeansTheDefault) {
    auto& store = makeStore();
    makeView(SettingsTab::advanced);
    auto& advanced = page<SettingsAdvancedPage>();
    // An empty path is not taken as the current folder: the button makes and reveals the default
    // recordings folder inside the support folder.
    store.recordingsDirectoryPath = "";
    advanced.openFolderButton()->click();
    ASSERT_EQ(fileManager_.revealed.size(), 1u);
    EXPECT_EQ(fileManager_.revealed[0], supportFolder() / "Recordings");
    EXPECT_TRUE(fs::is_directory(supportFolder() / "Recordings"));
    // Neither "Takes" nor "Mine" exists, so opening has to make both levels.
    const fs::path elsewhere = home_.path() / "Takes/Mine";
    store.recordingsDirectoryPath = elsewhere.string();
    advanced.openFolderButton()->click();
    EXPECT_EQ(fileManager_.revealed.back(), elsewhere);
    EXPECT_TRUE(fs::is_directory(elsewhere));
}

TEST_F(SettingsPagesTest, EngineFilesEditKeepsAnExistingFileAndReloadIsSeen) {
    makeView(SettingsTab::advanced);
    auto& advanced = page<SettingsAdvancedPage>();
    EXPECT_TRUE(advanced.engineFilesContent()->isHidden());
    advanced.engineFilesDisclosure()->click();
    EXPECT_FALSE(advanced.engineFilesContent()->isHidden());
    const fs::path catalogue = supportFolder() / "local-engines.json";

    // With no catalogue on disk, editing first writes the built-in one and then opens it, so the
    // user starts from a complete file.
    advanced.editEngineFilesButton()->click();
    EXPECT_EQ(pagesFileBytes(catalogue), std::string(LocalEngineCatalog::seedJSON()));
    ASSERT_EQ(fileManager_.opened.size(), 1u);
    EXPECT_EQ(fileManager_.opened[0], catalogue);

    std::string edited(LocalEngineCatalog::seedJSON());
    // The search text includes the following "name" key, so it matches the engine's own id and not
    // another mention of it. The 24 characters replaced are the 22 of the id and its two quotes;
    // the comma and the rest stay.
    edited.replace(edited.find("\"whisper-large-v3-turbo\",\n      \"name\""), 24, "\"edited-engine\"");
    // An unknown id falls back to this engine. That makes the later check meaningful: the edited
    // id is returned as such only once the reload has read the changed file.
    EXPECT_EQ(LocalEngineCatalog::engine(std::string("edited-engine")).id, "whisper-large-v3-turbo");
    pagesWriteFile(catalogue, edited);
    // Editing again must open the user's file as it is. Writing the built-in catalogue a second
    // time would lose the changes.
    advanced.editEngineFilesButton()->click();
    EXPECT_EQ(pagesFileBytes(catalogue), edited);
    EXPECT_TRUE(advanced.reloadStatus()->isHidden());
    advanced.reloadButton()->click();
    EXPECT_EQ(advanced.reloadStatus()->text().toStdString(), "Catalogue reloaded. The next dictation uses it.");
    EXPECT_EQ(LocalEngineCatalog::engine(std::string("edited-engine")).id, "edited-engine");
    LocalEngineCatalog::reload();
}

TEST_F(SettingsPagesTest, ResetButtonOnlyAsksAndUpdatesCheckDoesNothingWithoutACallback) {
    defaults_->set("hotkey", "Ctrl+Shift+K");
    makeStore();
    const auto before = preferencesBytes();
    makeView(SettingsTab::advanced);
    auto& advanced = page<SettingsAdvancedPage>();
    advanced.resetAllButton()->click();
    // The confirmation is open but unanswered, and nothing has been written yet. Closing it leaves
    // the file alone as well.
    ASSERT_NE(view_->resetConfirmation(), nullptr);
    EXPECT_EQ(preferencesBytes(), before);
    view_->resetConfirmation()->close();
    advanced.diagnosticsButtons()[0]->click();
    EXPECT_EQ(preferencesBytes(), before);
    int checks = 0;
    // The callback is set after the page was built, so the button has to look it up at each click
    // and not remember that there was none.
    store_->onCheckForUpdates = [&checks] { ++checks; };
    advanced.diagnosticsButtons()[0]->click();
    EXPECT_EQ(checks, 1);
}

TEST_F(SettingsPagesTest, AfterAResetThePageShowsWhatTheStoreHolds) {
    // Each seeded value differs from what the page should show after the reset, so a control that
    // was not refreshed would stand out.
    defaults_->set("recordingsRetentionEnabled", true);
    defaults_->set("correctGrammar", true);
    defaults_->set("fallbackMode", "Cloud Only");
    defaults_->set("recordingsDirectoryPath", (home_.path() / "Mine").string());
    auto& store = makeStore();
    makeView(SettingsTab::advanced);
    auto& advanced = page<SettingsAdvancedPage>();
    view_->presentResetConfirmation();
    // The button is found by its role, so the test does not depend on its wording or its place in
    // the dialog.
    for (QAbstractButton* button : view_->resetConfirmation()->buttons()) {
        if (view_->resetConfirmation()->buttonRole(button) == QMessageBox::DestructiveRole) button->click();
    }
    EXPECT_FALSE(advanced.retentionToggle()->isChecked());
    EXPECT_TRUE(advanced.retentionRow()->isHidden());
    EXPECT_FALSE(advanced.grammarToggle()->isChecked());
    EXPECT_EQ(advanced.folderField()->text().toStdString(), (supportFolder() / "Recordings").string());
    // The reset leaves the fallback as it is in memory; the picker shows that.
    EXPECT_EQ(advanced.fallbackPicker()->currentData().toString().toStdString(), store.fallbackMode.get());
}

TEST_F(SettingsPagesTest, AFailedExportFromThePageShowsItsAlert) {
    makeView(SettingsTab::advanced);
    auto& advanced = page<SettingsAdvancedPage>();
    const fs::path target = home_.path() / "Sayloom-Diagnostics.txt";
    QString alertText;
    // Step 0 waits for the save panel, 1 for the alert, and 2 means both were answered. Without
    // it, a later tick could answer the same window twice.
    int step = 0;
    // Acts on whichever window is modal when its turn comes: the panel, then
    // the alert.
    QTimer driver;
    driver.setInterval(10);
    QObject::connect(&driver, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        // A tick may fall before the panel appears or between the two windows, when nothing is
        // modal; it is skipped and the next one looks again.
        if (!modal || !modal->isVisible()) return;
        if (auto* panel = qobject_cast<QFileDialog*>(modal); panel && step == 0) {
            panel->setDirectory(QString::fromStdString(home_.path().string()));
            panel->selectFile(QString::fromStdString(target.filename().string()));
            // A folder takes the name once the panel has let it go.
            QObject::connect(panel, &QFileDialog::fileSelected, [&] { fs::create_directories(target / "kept"); });
            static_cast<QDialog*>(panel)->accept();
            step = 1;
        } else if (auto* alert = qobject_cast<QMessageBox*>(modal); alert && step == 1) {
            alertText = alert->text();
            alert->button(QMessageBox::Ok)->click();
            step = 2;
        }
    });
    driver.start();
    // This click returns only after the panel and the alert have been dismissed, which is why the
    // timer has to be running beforehand. The locals it captures stay alive throughout.
    advanced.diagnosticsButtons()[3]->click();
    EXPECT_EQ(step, 2);
    EXPECT_EQ(alertText.toStdString(), "Could Not Export Diagnostics");
    // The folder in the target's place is not empty, so a file cannot take its name, and the
    // failed export must leave its contents alone.
    EXPECT_TRUE(fs::is_directory(target / "kept"));
}

}  // namespace
}  // namespace sayloom

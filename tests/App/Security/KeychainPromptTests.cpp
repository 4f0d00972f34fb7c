// A locked keyring whose unlock prompt is really shown: gcr's prompter on a
// private display, activated by the session bus, as on a desktop. GLib keeps
// the first session bus a process connects to, so this has a program of its
// own.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "Desktop/SecretStore.hpp"
#include "PeerRequirement.hpp"
#include "SecretServiceSession.hpp"
#include "SecretStoreCalls.hpp"
#include "Security/Keychain.hpp"
#include "Support/AppEnvironment.hpp"
#include "TempHome.hpp"
#include "XvfbDisplay.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;

test::XvfbDisplay* display = nullptr;
test::SecretServiceSession* session = nullptr;

class PromptingSecretService : public ::testing::Environment {
public:
    void SetUp() override {
        display = new test::XvfbDisplay();
        session = new test::SecretServiceSession();
        // The bus starts the prompter on demand, with its own environment.
        if (display->running() && session->failure().empty())
            std::system(("dbus-send --session --type=method_call --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                         "org.freedesktop.DBus.UpdateActivationEnvironment dict:string:string:DISPLAY," +
                         display->name())
                            .c_str());
    }
    void TearDown() override {
        delete session;
        session = nullptr;
        delete display;
        display = nullptr;
    }
};

const auto* registered = ::testing::AddGlobalTestEnvironment(new PromptingSecretService);

std::string commandOutput(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

// The unique name that serves the Secret Service now; empty when none does.
std::string keyringOwner() {
    return commandOutput(
        "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
        "org.freedesktop.DBus.GetNameOwner string:org.freedesktop.secrets 2>/dev/null | sed -n 's/.*string //p'");
}

// The prompts the keyring hands its prompter, as dbus-monitor sees them.
class PromptsShown {
public:
    explicit PromptsShown(const fs::path& folder) : log_(folder / "prompts.log") {
        std::system(("dbus-monitor --session \"type='method_call',member='PerformPrompt'\" > '" + log_.string() +
                     "' 2>&1 & echo $! > '" + log_.string() + ".pid'")
                        .c_str());
        // Watching once its own name has been given it; a safety limit for a
        // monitor that never starts, not a measurement.
        for (int tick = 0; tick < 400 && text().find("NameAcquired") == std::string::npos; ++tick)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~PromptsShown() { std::system(("kill $(cat '" + log_.string() + ".pid')").c_str()); }
    bool any() const { return text().find("member=PerformPrompt") != std::string::npos; }

private:
    std::string text() const { return fs::exists(log_) ? test::readFile(log_) : std::string(); }
    fs::path log_;
};

// The user answers the unlock prompt on screen with the keyring's password.
void answerThePrompt() {
    const auto window = display->runTool("xdotool", {"search", "--sync", "--onlyvisible", "--name", "Unlock"});
    ASSERT_TRUE(window && !window->empty());
    const auto id = window->substr(0, window->find('\n'));
    display->runTool("xdotool", {"windowfocus", "--sync", id});
    display->runTool("xdotool", {"type", "--delay", "20", test::SecretServiceSession::loginKeyringPassword});
    display->runTool("xdotool", {"key", "Return"});
}

// Each case: the display and the keyring running, and a home of its own.
class KeychainWithAPromptShown : public ::testing::Test {
protected:
    void SetUp() override {
        if (!display->running()) SAYLOOM_PEER_MISSING() << "Xvfb did not start: " << display->failure();
        if (!session->failure().empty()) SAYLOOM_PEER_MISSING() << "No Secret Service: " << session->failure();
        home.setEnv("SAYLOOM_APP_SUPPORT_DIR", (home.path() / "support").string());
        AppEnvironment::install(home.environment());
        platform::MainQueue::adoptCurrentThread();
    }

    test::TempHome home;
};

// The one prompt, answered with the keyring's password, opens every key it
// was raised for: the read gives them all.
TEST_F(KeychainWithAPromptShown, TheUnlockPromptAnsweredOpensEveryKey) {
    const std::string service = "com.tollivar.Sayloom.tests.answered";
    const auto store = platform::SecretStore::make(service);
    test::SecretStoreCalls calls(*store);
    calls.write("groqAPIKey", "gsk_openedbytheprompt");
    calls.write("relvaneAccessToken", "jwt-openedbytheprompt");
    ASSERT_TRUE(test::lockTheLoginKeyring());

    PromptsShown prompts(home.path());
    Keychain keychain(platform::SecretStore::make(service));
    std::optional<Keychain::Answers> answers;
    keychain.read({"groqAPIKey", "relvaneAccessToken"}, Keychain::Prompt::allowed,
                  [&](const Keychain::Answers& given) { answers = given; });
    test::SecretStoreCalls::await([&] { return prompts.any(); });
    answerThePrompt();
    test::SecretStoreCalls::await([&] { return answers.has_value(); });
    EXPECT_EQ(answers->at("groqAPIKey").secret, "gsk_openedbytheprompt");
    EXPECT_EQ(answers->at("relvaneAccessToken").secret, "jwt-openedbytheprompt");
    EXPECT_TRUE(answers->at("groqAPIKey").answered);
}

// Quitting while Sayloom's unlock prompt is on screen gives the call up and
// leaves the prompt there: asked to take it down (Prompt.Dismiss), GNOME
// Keyring 42 aborts, and every application loses its Secret Service.
TEST_F(KeychainWithAPromptShown, AQuitLeavesThePromptUpAndTheKeyringRunning) {
    if (commandOutput("command -v /usr/libexec/gcr-prompter").empty()) SAYLOOM_PEER_MISSING() << "no gcr-prompter";
    const std::string service = "com.tollivar.Sayloom.tests.prompt";
    test::SecretStoreCalls(*platform::SecretStore::make(service)).write("groqAPIKey", "gsk_behindtheprompt");
    ASSERT_TRUE(test::lockTheLoginKeyring());
    const auto owner = keyringOwner();
    ASSERT_FALSE(owner.empty());

    PromptsShown prompts(home.path());
    bool answered = false;
    {
        Keychain keychain(platform::SecretStore::make(service));
        keychain.read({"groqAPIKey"}, Keychain::Prompt::allowed, [&](const auto&) { answered = true; });
        test::SecretStoreCalls::await([&] { return prompts.any(); });
        keychain.close();
    }
    // Whatever the quit sent went before this call on the same connection.
    const auto store = platform::SecretStore::make(service);
    test::SecretStoreCalls calls(*store);
    EXPECT_NO_THROW(calls.readAll());
    EXPECT_EQ(keyringOwner(), owner) << "the keyring died:\n" << session->daemonOutput();

    // The prompt is still up; answered, it only unlocks the keyring.
    answerThePrompt();
    test::SecretStoreCalls::await([&] { return calls.readAll().locked.empty(); });
    EXPECT_FALSE(answered);
}

// A keyring locked since its daemon started (a session that logged in without
// the password) hides which of its items are ours until it is unlocked: a
// read, or a reset's removal, raises the one prompt all the same, and once it
// is answered, the read gives every key and the removal takes them.
TEST_F(KeychainWithAPromptShown, AKeyringLockedSinceItStartedIsAskedToUnlock) {
    const std::string service = "com.tollivar.Sayloom.tests.hashed";
    const auto store = platform::SecretStore::make(service);
    test::SecretStoreCalls calls(*store);
    const std::set<std::string> accounts = {"groqAPIKey", "relvaneAccessToken"};
    struct Row {
        const char* name;
        bool removal;
    };
    for (const auto& row : {Row{"read", false}, Row{"removal", true}}) {
        SCOPED_TRACE(row.name);
        calls.write("groqAPIKey", "gsk_hiddenuntilunlocked");
        calls.write("relvaneAccessToken", "jwt-hiddenuntilunlocked");
        ASSERT_TRUE(session->restartKeyringLocked()) << session->daemonOutput();
        // The first calls after the restart may still go to the daemon that
        // went.
        bool reached = false;
        for (int attempt = 0; attempt < 50 && !reached; ++attempt) {
            try {
                calls.readAll();
                reached = true;
            } catch (const platform::SecretStoreError&) {
                platform::MainQueue::runFor(std::chrono::milliseconds(100));
            }
        }
        ASSERT_TRUE(reached);

        fs::create_directories(home.path() / row.name);
        PromptsShown prompts(home.path() / row.name);
        Keychain keychain(platform::SecretStore::make(service));
        std::optional<Keychain::Answers> answers;
        std::optional<platform::SecretStore::Failure> removed;
        if (row.removal)
            store->remove({accounts.begin(), accounts.end()}, {.prompt = platform::SecretStore::Prompt::allowed},
                          [&](platform::SecretStore::Failure failure) { removed.emplace(std::move(failure)); });
        else
            keychain.read({accounts.begin(), accounts.end()}, Keychain::Prompt::allowed,
                          [&](const Keychain::Answers& given) { answers = given; });
        const auto answered = [&] { return answers.has_value() || removed.has_value(); };
        test::SecretStoreCalls::await([&] { return prompts.any() || answered(); });
        ASSERT_TRUE(prompts.any()) << "answered without an unlock prompt";
        answerThePrompt();
        test::SecretStoreCalls::await(answered);
        if (row.removal) {
            EXPECT_EQ(*removed, std::nullopt) << (*removed)->description();
            const auto contents = calls.readAll(platform::SecretStore::Prompt::never, accounts);
            EXPECT_TRUE(contents.secrets.empty());
            EXPECT_TRUE(contents.locked.empty());
            continue;
        }
        EXPECT_EQ(answers->at("groqAPIKey").secret, "gsk_hiddenuntilunlocked");
        EXPECT_EQ(answers->at("relvaneAccessToken").secret, "jwt-hiddenuntilunlocked");
        EXPECT_TRUE(answers->at("groqAPIKey").answered);
    }
}

}  // namespace
}  // namespace sayloom

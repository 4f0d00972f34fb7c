// "config.set" on a full disk: the preferences live on a small tmpfs that a
// filler file has used up, in a mount namespace of the test program's own
// (its CTest entry starts it under `unshare`), so that the real write fails
// with "No space left on device".

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Base/UserDefaults.hpp"
#include "IPC/IPCClient.hpp"
#include "IPC/LocalIPCServer.hpp"
#include "PeerRequirement.hpp"
#include "Support/AppInformation.hpp"
#include "TempHome.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;

// Set by the CTest entry that runs this program in a mount namespace of its
// own; read as the program starts, before a test's home clears the variable.
const bool fullDiskPrivateMounts = [] {
    const char* value = std::getenv("SAYLOOM_TEST_PRIVATE_MOUNTS");
    return value && std::string_view(value) == "1";
}();

// Writes a file until the file system refuses; the error number it gave.
int fullDiskFill(const fs::path& file) {
    std::ofstream out(file, std::ios::binary);
    const std::string block(64 * 1024, 'x');
    for (int i = 0; i < 1024; ++i) {
        errno = 0;
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
        out.flush();
        if (!out) return errno;
    }
    return 0;
}

class LocalIPCFullDiskTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fullDiskPrivateMounts)
            SAYLOOM_PEER_MISSING() << "needs a mount namespace of its own (its CTest entry runs it under unshare)";
        fs::create_directories(mountPoint());
        if (::mount("tmpfs", mountPoint().c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0)
            SAYLOOM_PEER_MISSING() << "cannot mount a tmpfs: " << std::strerror(errno);
        mounted = true;
        AppInformation::install(std::nullopt);
        store = DictionaryStore::create({.directory = home.path() / "config"});
        defaults = std::make_unique<platform::UserDefaults>(platform::UserDefaults::applicationDomain,
                                                            mountPoint() / "prefs" / "app.json");
        LocalIPCServer::Handlers handlers;
        handlers.agentPolicyProvider = [] { return AgentProposalPolicy::ask; };
        server = LocalIPCServer::make({.socketURL = home.path() / "support" / "ipc.sock",
                                       .dictionaryStore = store,
                                       .handlers = std::move(handlers),
                                       .defaults = defaults.get()});
        server->start();
    }

    void TearDown() override {
        server.reset();
        if (mounted) ::umount2(mountPoint().c_str(), MNT_DETACH);
    }

    fs::path mountPoint() const { return home.path() / "full"; }

    IPCResponse set(const std::string& key, const std::string& value) {
        IPCClient client(home.path() / "support" / "ipc.sock", std::chrono::seconds(10));
        return client.send(IPCRequest("REQ-1", IPCCommand::configSet, {{"key", key}, {"value", value}}));
    }

    test::TempHome home;
    bool mounted = false;
    std::shared_ptr<DictionaryStore> store;
    std::unique_ptr<platform::UserDefaults> defaults;
    std::shared_ptr<LocalIPCServer> server;
};

TEST_F(LocalIPCFullDiskTest, AChangeTheFullDiskDidNotTakeIsAnErrorAnswer) {
    struct Row {
        const char* key;
        const char* before;  // set while there is room
        const char* after;   // set on the full disk
        const char* defaultsKey;
        Json stored;  // what stays stored
    };
    const std::vector<Row> rows{
        {"cleanup", "true", "false", "cleanDictationDisfluencies", true},
        {"skipTerminals", "no", "yes", "skipReplacementsInTerminals", false},
        {"engine", "local", "cloud", "transcriptionMethod", "local"},
        {"model", "whisper-large-v3", "not-a-model", "selectedTranscriptionModel", "whisper-large-v3"},
        {"hotkey", "Ctrl+Shift+D", "Option+V", "hotkey", "Ctrl+Shift+D"},
        {"agentPolicy", "ask", "auto", "agentTrustPolicy", "ask"},
    };
    for (const auto& row : rows) ASSERT_TRUE(set(row.key, row.before).ok) << row.key;
    const std::string bytes = test::readFile(defaults->filePath());
    ASSERT_EQ(fullDiskFill(mountPoint() / "filler"), ENOSPC);

    for (const auto& row : rows) {
        SCOPED_TRACE(row.key);
        const auto answer = set(row.key, row.after);
        EXPECT_FALSE(answer.ok);
        EXPECT_FALSE(answer.result.has_value());
        ASSERT_TRUE(answer.error.has_value());
        EXPECT_EQ(answer.error->code, "write_failed");
        EXPECT_EQ(answer.error->message,
                  "The change to '" + std::string(row.key) + "' could not be saved; see the application log.");
        EXPECT_EQ(defaults->object(row.defaultsKey), row.stored);
        // The value already stored is no change: nothing to write, a success.
        EXPECT_TRUE(set(row.key, row.before).ok);
    }
    EXPECT_EQ(test::readFile(defaults->filePath()), bytes);

    // With room again the same change is stored and echoed.
    fs::remove(mountPoint() / "filler");
    const auto again = set("cleanup", "false");
    EXPECT_TRUE(again.ok);
    EXPECT_EQ(defaults->object("cleanDictationDisfluencies"), Json(false));
}

}  // namespace
}  // namespace sayloom

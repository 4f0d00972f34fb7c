/*
 * Runs one short dictation in a fresh desktop session for each of two creation masks, then reads
 * the permission bits of what the program left on disk. Hotkey, speech and hotkey again drive the
 * take, and a wait on the session follows each stage that the next one needs. The checks come
 * while the program still runs.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Base/ChildProcess.hpp"
#include "Base/FileIO.hpp"
#include "CreationMask.hpp"
#include "DesktopSession.hpp"
#include "PeerRequirement.hpp"
#include "SessionTest.hpp"

// What the real Sayloom keeps of the user's words and voice, made under
// creation masks that would give others access.

namespace sayloom {
namespace {

namespace fs = std::filesystem;
using test::DesktopSession;

// A folder that can't be opened gives an empty list through `ec`, so the caller's count reports
// it.
std::vector<fs::path> privateFilesRecordings(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        if (entry.path().filename().string().starts_with("recording_")) found.push_back(entry.path());
    return found;
}

TEST(SayloomPrivateFilesTest, ATakeLeavesItsFoldersLogAndRecordingOwnerOnlyWhateverTheMask) {
    // Plain creation under 022 would give folders 0755 and files 0644, under 002 0775 and 0664, so
    // the exact 0700 and 0600 below can't come from the mask alone. The trace prints the mask in
    // decimal: 18 or 2.
    for (const mode_t mask : {mode_t{022}, mode_t{002}}) {
        SCOPED_TRACE(mask);
        // Inherited by the program the session starts.
        test::CreationMask creationMask(mask);
        // Declared after the mask, so it is also destroyed before the mask object.
        DesktopSession session;
        if (!session.running()) SAYLOOM_PEER_MISSING() << session.failure();
        const fs::path support = session.appSupportFolder();
        auto app = session.launch("Sayloom");
        ASSERT_TRUE(session.waitFor([&] { return fs::exists(support / "ipc.sock") && session.trayItem(); }))
            << sessionLog(session);
        ASSERT_TRUE(sessionRun(session, "/usr/bin/xdotool", {"key", "--clearmodifiers", "alt+v"}));
        ASSERT_TRUE(session.waitFor([&] {
            return sessionLog(session).find("Recording started successfully") != std::string::npos;
        })) << sessionLog(session);
        ASSERT_TRUE(session.speak("Dictated by say loom."));
        // The same chord that began the take ends it.
        ASSERT_TRUE(sessionRun(session, "/usr/bin/xdotool", {"key", "--clearmodifiers", "alt+v"}));
        ASSERT_TRUE(session.waitFor([&] { return session.transcriptionRequests().size() == 1; }))
            << sessionLog(session);

        for (const auto& folder : {support, support / "Logs", support / "Recordings"})
            EXPECT_EQ(test::permissionBits(folder), 0700) << folder;
        EXPECT_EQ(test::permissionBits(support / "Logs" / "app.log"), 0600);
        const auto recordings = privateFilesRecordings(support / "Recordings");
        // Stops the test here on an empty list, where `front()` would be undefined.
        ASSERT_EQ(recordings.size(), 1u);
        EXPECT_EQ(test::permissionBits(recordings.front()), 0600);
        app->terminate();
        EXPECT_TRUE(app->waitForExit(std::chrono::seconds(20)).has_value());
    }
}

}  // namespace
}  // namespace sayloom

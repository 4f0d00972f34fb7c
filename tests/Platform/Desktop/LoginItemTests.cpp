/*
 * These tests check how a login item is turned into a desktop entry in the autostart folder, and
 * how that entry is read back. The fixture places the folder inside a temporary home, and each
 * call of its helper makes a new item for the same path, so the file is what connects one item to
 * the next. Registering writes the entry, unregistering removes it, and the enabled state follows
 * from the entry's text.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Desktop/LoginItem.hpp"
#include "TempHome.hpp"

namespace sayloom::platform {
namespace {

namespace fs = std::filesystem;

class LoginItemTest : public ::testing::Test {
protected:
    fs::path autostart() const { return home_.path() / ".config" / "autostart"; }
    fs::path entry() const { return autostart() / "com.tollivar.Sayloom.desktop"; }

    // The paths and the identifier stay fixed, so tests vary just the program. The identifier plus
    // ".desktop" gives the file name that entry() expects.
    std::shared_ptr<LoginItem> item(const fs::path& executable = "/opt/Sayloom/bin/Sayloom") const {
        return LoginItem::make({.autostartDirectory = autostart(),
                                .identifier = "com.tollivar.Sayloom",
                                .name = "Sayloom",
                                .executable = executable});
    }

    test::TempHome home_;
};

TEST_F(LoginItemTest, RegisteringWritesTheEntryAndUnregisteringTakesItAway) {
    auto login = item();
    EXPECT_FALSE(login->isEnabled());
    // Unregistering without an entry is no error, so callers need not ask for the state first.
    EXPECT_NO_THROW(login->unregisterItem());

    login->registerItem();
    EXPECT_TRUE(login->isEnabled());
    EXPECT_EQ(test::readFile(entry()),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Sayloom\n"
              "Exec=\"/opt/Sayloom/bin/Sayloom\"\n"
              "X-GNOME-Autostart-enabled=true\n");
    // The mode is compared as a whole, 0644: the owner may write, others may read, and no execute
    // bit is set.
    EXPECT_EQ(fs::status(entry()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

    login->unregisterItem();
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_FALSE(login->isEnabled());
}

TEST_F(LoginItemTest, TheProgramIsQuotedAsTheDesktopEntrySpecificationRequires) {
    // Two escapes are applied in turn. A quote becomes \" and then \\", while a single backslash
    // becomes two and then four. In the last row the program's path holds a real tab, and the raw
    // string expects it written as a backslash and a "t".
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"/opt/My Apps/Sayloom", R"("/opt/My Apps/Sayloom")"},
        // '"', '`', '$' and '\' take a backslash inside the quotes, and the
        // string escape then doubles every backslash.
        {R"(/opt/a"b`c$d\e/Sayloom)", R"("/opt/a\\"b\\`c\\$d\\\\e/Sayloom")"},
        // A percent sign would be a field code.
        {"/opt/100%u/Sayloom", R"("/opt/100%%u/Sayloom")"},
        {"/opt/tab\there/Sayloom", R"("/opt/tab\there/Sayloom")"},
    };
    for (const auto& [program, exec] : rows) {
        // All rows share one entry path, so from the second row on this also needs registering to
        // replace an existing entry.
        item(program)->registerItem();
        const std::string text = test::readFile(entry());
        // The line breaks on both sides make the whole line match, so nothing may follow the
        // closing quote.
        EXPECT_NE(text.find("\nExec=" + exec + "\n"), std::string::npos) << program << "\n" << text;
    }
}

TEST_F(LoginItemTest, AnEntryCountsAsEnabledUnlessItSaysHidden) {
    // A missing Hidden key means enabled, and spaces around the equals sign do not change its
    // meaning.
    const std::vector<std::pair<std::string, bool>> rows = {
        {"[Desktop Entry]\nType=Application\nExec=sayloom\n", true},
        {"[Desktop Entry]\nExec=sayloom\nHidden=true\n", false},
        {"[Desktop Entry]\nExec=sayloom\nHidden = true\n", false},
        {"[Desktop Entry]\nExec=sayloom\nHidden=false\n", true},
        // Only the main group counts.
        {"[Desktop Entry]\nExec=sayloom\n[Desktop Action quit]\nHidden=true\n", true},
    };
    for (const auto& [text, enabled] : rows) {
        test::writeFile(entry(), text);
        EXPECT_EQ(item()->isEnabled(), enabled) << text;
    }
}

TEST_F(LoginItemTest, ABlockedFolderFailsWithADescription) {
    // A file where the autostart folder should be.
    test::writeFile(autostart(), "not a folder");
    auto login = item();
    // Asking for the state answers false where registering and unregistering throw.
    EXPECT_FALSE(login->isEnabled());
    try {
        login->registerItem();
        FAIL() << "registered into a file";
    } catch (const LoginItemError& error) {
        // The message has to name the folder, since that is what the user must put right.
        EXPECT_NE(error.description().find(autostart().string()), std::string::npos) << error.description();
    }
    EXPECT_THROW(login->unregisterItem(), LoginItemError);
}

TEST(LoginItemPaths, TheAutostartFolderIsInTheConfigurationFolder) {
    EXPECT_EQ(LoginItem::autostartDirectory("/home/u/.config"), fs::path("/home/u/.config/autostart"));
}

}  // namespace
}  // namespace sayloom::platform

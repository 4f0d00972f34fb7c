#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <set>

#include "Base/FileIO.hpp"
#include "Base/OpenFolder.hpp"
#include "TempHome.hpp"

using namespace sayloom;
using namespace sayloom::platform;
using Access = OpenOptions::Access;

TEST(OpenFile, EachOptionDoesWhatItSays) {
    test::TempHome home;
    const auto file = home.path() / "f";

    // Missing file: only `create` makes it.
    EXPECT_FALSE(openFile(file, {.access = Access::writeOnly}).valid());
    EXPECT_EQ(errno, ENOENT);
    {
        auto made = openFile(file, {.access = Access::writeOnly, .create = true, .mode = 0640});
        ASSERT_TRUE(made.valid());
        EXPECT_EQ(writeAllBytes(made.get(), "first\n"), 0);
    }
    EXPECT_EQ(fileStatus(file)->permissions, 0640u & ~0022u);

    // Appending writers land at the end, whoever wrote last.
    {
        auto a = openFile(file, {.access = Access::writeOnly, .append = true});
        auto b = openFile(file, {.access = Access::writeOnly, .append = true});
        ASSERT_TRUE(a.valid() && b.valid());
        writeAllBytes(a.get(), "a\n");
        writeAllBytes(b.get(), "b\n");
        writeAllBytes(a.get(), "c\n");
    }
    EXPECT_EQ(test::readFile(file), "first\na\nb\nc\n");

    // Exclusive creation refuses a file and a planted link alike.
    EXPECT_FALSE(openFile(file, {.access = Access::writeOnly, .create = true, .exclusive = true}).valid());
    EXPECT_EQ(errno, EEXIST);
    const auto link = home.path() / "link";
    std::filesystem::create_symlink(home.path() / "target", link);
    EXPECT_FALSE(openFile(link, {.access = Access::writeOnly, .create = true, .exclusive = true}).valid());
    EXPECT_EQ(errno, EEXIST);
    EXPECT_FALSE(std::filesystem::exists(home.path() / "target"));

    // Truncation empties it; a read-only descriptor cannot write.
    ASSERT_TRUE(openFile(file, {.access = Access::readWrite, .truncate = true}).valid());
    EXPECT_EQ(test::readFile(file), "");
    auto reader = openFile(file);
    ASSERT_TRUE(reader.valid());
    EXPECT_EQ(writeAllBytes(reader.get(), "x"), EBADF);
    EXPECT_NE(::fcntl(reader.get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(OpenFile, StatusOfADescriptorFollowsItsFileNotItsName) {
    test::TempHome home;
    const auto file = home.path() / "log";
    test::writeFile(file, "12345");
    auto fd = openFile(file, {.access = Access::writeOnly, .append = true});
    const auto before = fileStatus(fd);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->size, 5);
    EXPECT_TRUE(before->isSameFile(*fileStatus(file)));

    // Replaced under the name: the descriptor still describes the old file.
    std::filesystem::rename(file, home.path() / "old");
    test::writeFile(file, "new");
    writeAllBytes(fd.get(), "67");
    EXPECT_EQ(fileStatus(fd)->size, 7);
    EXPECT_FALSE(fileStatus(fd)->isSameFile(*fileStatus(file)));

    EXPECT_FALSE(fileStatus(FileDescriptor()).has_value());
    EXPECT_EQ(errno, EBADF);
}

TEST(UniqueFolder, IsNewPrivateAndOurs) {
    test::TempHome home;
    std::set<std::filesystem::path> made;
    for (int i = 0; i < 5; ++i) {
        auto folder = makeUniqueFolder(home.path(), "sayloom-");
        ASSERT_TRUE(folder);
        EXPECT_EQ(folder->parent_path(), home.path());
        const auto name = folder->filename().string();
        EXPECT_EQ(name.size(), std::string("sayloom-").size() + 6);
        EXPECT_EQ(name.rfind("sayloom-", 0), 0u);
        const auto status = linkStatus(*folder);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->type, FileStatus::Type::directory);
        EXPECT_EQ(status->permissions, 0700u);
        EXPECT_EQ(status->ownerID, currentUserID());
        EXPECT_TRUE(made.insert(*folder).second);
    }
    EXPECT_FALSE(makeUniqueFolder(home.path() / "missing", "x-"));
    EXPECT_EQ(errno, ENOENT);
}

TEST(CurrentUser, NameIsTheAccountOfTheUserID) {
    const auto name = currentUserName();
    ASSERT_TRUE(name);
    EXPECT_FALSE(name->empty());
    // The account database's entry for that name is this process's user.
    const passwd* entry = ::getpwnam(name->c_str());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->pw_uid, currentUserID());
}

TEST(OpenFolder, NeverGoesThroughALinkInItsPlaceOrBelowIt) {
    test::TempHome home;
    const auto folder = home.path() / "queue";
    const auto user = home.path() / "user";
    std::filesystem::create_directories(folder / "Audio");
    std::filesystem::create_directories(user);
    test::writeFile(user / "canary", "canary");
    std::filesystem::create_symlink(user, home.path() / "link");
    std::filesystem::create_symlink(user, folder / "linked");
    std::filesystem::create_symlink(user / "canary", folder / "Audio" / "entry");

    // A link in the folder's own place, or in a child's, is refused.
    EXPECT_FALSE(OpenFolder::open(home.path() / "link"));
    ASSERT_TRUE(OpenFolder::open(folder));
    EXPECT_FALSE(OpenFolder::open(folder)->child("linked"));
    EXPECT_FALSE(OpenFolder::open(folder)->child("linked", true));
    for (const char* name : {"..", ".", "Audio/entry", ""}) EXPECT_FALSE(OpenFolder::open(folder)->child(name)) << name;

    auto audio = OpenFolder::open(folder)->child("Audio");
    ASSERT_TRUE(audio);
    // Nothing is created through a link, and removing one removes the link.
    EXPECT_FALSE(audio->createFile("entry", 0600));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(audio->status("entry")->type, FileStatus::Type::symbolicLink);
    EXPECT_EQ(audio->removeFile("entry"), 0);
    EXPECT_EQ(test::readFile(user / "canary"), "canary");
    EXPECT_EQ(audio->removeFile("../linked"), EINVAL);

    // The folder held open stays the same folder when a link takes its place.
    std::filesystem::rename(folder / "Audio", folder / "moved");
    std::filesystem::create_symlink(user, folder / "Audio");
    auto copy = audio->createFile("copy", 0600);
    ASSERT_TRUE(copy);
    EXPECT_EQ(writeAllBytes(copy.get(), "bytes"), 0);
    EXPECT_EQ(test::readFile(folder / "moved" / "copy"), "bytes");
    EXPECT_FALSE(std::filesystem::exists(user / "copy"));
    const auto entries = audio->entries();
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].name, "copy");
    EXPECT_EQ((*entries)[0].status.size, 5);
    EXPECT_FALSE(OpenFolder::open(folder)->child("Audio"));
}

TEST(OpenFolder, ReadsAndReplacesFilesOnlyInsideTheFolderHeldOpen) {
    test::TempHome home;
    const auto folder = home.path() / "queue";
    const auto user = home.path() / "user";
    std::filesystem::create_directories(folder);
    test::writeFile(user / "list.json", "canary");
    test::writeFile(folder / "list.json", "old");
    std::filesystem::create_symlink(user / "list.json", folder / "linked.json");
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
    auto held = OpenFolder::open(folder);
    ASSERT_TRUE(held);

    // Opened for reading: a regular file only, never through a link, and a
    // FIFO refused without waiting for a writer.
    struct Row {
        const char* name;
        int error;  // 0: opened
    };
    for (const Row& row : {Row{"list.json", 0}, Row{"linked.json", ELOOP}, Row{"fifo", EINVAL}, Row{"missing", ENOENT},
                           Row{"../queue/list.json", EINVAL}}) {
        errno = 0;
        const auto fd = held->openFileForReading(row.name);
        EXPECT_EQ(fd.valid(), row.error == 0) << row.name;
        if (row.error != 0) EXPECT_EQ(errno, row.error) << row.name;
    }

    // A link in the name's place is replaced, not written through.
    EXPECT_FALSE(held->replaceFile("linked.json", "new", 0600));
    EXPECT_EQ(test::readFile(user / "list.json"), "canary");
    EXPECT_EQ(held->status("linked.json")->type, FileStatus::Type::regular);

    // The folder moved and a link put in its place: the file is still
    // replaced in the folder held open, and nothing is left beside it.
    const auto reader = held->openFileForReading("list.json");
    std::filesystem::rename(folder, home.path() / "moved");
    std::filesystem::create_symlink(user, folder);
    EXPECT_FALSE(held->replaceFile("list.json", "replaced", 0600));
    EXPECT_EQ(test::readFile(home.path() / "moved" / "list.json"), "replaced");
    EXPECT_EQ(test::readFile(user / "list.json"), "canary");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(user), std::filesystem::directory_iterator()), 1);
    // What was opened before reads the bytes it opened, by its own path too.
    EXPECT_EQ(readWholeFile(reader), "old");
    EXPECT_EQ(readFileBytes(descriptorPath(reader)), "old");
    EXPECT_EQ(held->replaceFile("a/b", "x", 0600)->errorNumber, EINVAL);
}

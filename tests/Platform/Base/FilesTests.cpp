/*
 * Exercises how files are replaced, read and set aside, and the preferences store that keeps its
 * values in a JSON file, all on real files in a temporary home. A typical test prepares a state on
 * disk, makes a call, then inspects both the result and what the folder holds afterwards, because
 * a leftover temporary file or a replaced link would not show in the result. The preferences tests
 * open one file through several objects, use a helper process to hold the lock where waiting
 * matters, and read the log to learn which changes were reported as lost.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "Base/AtomicFile.hpp"
#include "Base/FileLock.hpp"
#include "Base/Log.hpp"
#include "Base/UserDefaults.hpp"
#include "LockHolderProcess.hpp"
#include "TempHome.hpp"

using namespace sayloom;
using namespace sayloom::platform;

namespace {

// Collects what is logged while it lives; `onLine` sees each line as it is logged.
class LogCapture {
public:
    explicit LogCapture(std::function<void(std::string_view)> onLine = {}) : onLine_(std::move(onLine)) {
        setLogSink([this](LogLevel level, std::string_view message, const std::source_location&) {
            {
                // The lock covers the two lists only and is released before the callback runs, so
                // `onLine_` may call `lines()` or take its time without blocking a reader. It is
                // needed because a line can be logged on another thread than the one that reads
                // the lists.
                std::lock_guard guard(mutex_);
                lines_.emplace_back(message);
                if (level == LogLevel::error) errors_.emplace_back(message);
            }
            if (onLine_) onLine_(message);
        });
    }
    // Installs an empty sink instead of restoring an earlier one, so two captures must not be
    // nested: the end of the inner one would silence the outer. The sink holds this object's
    // address, so it has to go before the members do.
    ~LogCapture() { setLogSink({}); }
    std::vector<std::string> lines() const {
        // Returns a copy made under the lock, so the caller can walk it while further lines
        // arrive.
        std::lock_guard guard(mutex_);
        return lines_;
    }
    std::vector<std::string> errors() const {
        std::lock_guard guard(mutex_);
        return errors_;
    }

private:
    std::function<void(std::string_view)> onLine_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<std::string> errors_;
};

// Uses lstat, so a symbolic link reports its own mode and not its target's; callers pass the path
// where they expect the real file or folder. The mask 07777 keeps the setuid, setgid and sticky
// bits, so an unexpected one fails the comparison too.
unsigned modeOf(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

/// The files in `folder` whose name begins with `prefix`.
std::vector<std::filesystem::path> filesStartingWith(const std::filesystem::path& folder, const std::string& prefix) {
    std::vector<std::filesystem::path> out;
    // With position 0 rfind can match only at the start of the name, which makes it a prefix test.
    // The order of a directory listing is unspecified, so callers that take the first result first
    // assert that there is exactly one.
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().rfind(prefix, 0) == 0) out.push_back(entry.path());
    return out;
}

}  // namespace

TEST(AtomicFile, ReplacesTheTargetAndLeavesNoTemporaryFile) {
    test::TempHome home;
    auto target = home.path() / "file.json";
    test::writeFile(target, "old");
    ASSERT_FALSE(writeFileAtomically(target, "new content"));
    EXPECT_EQ(test::readFile(target), "new content");
    // Counting the entries finds a leftover whatever its name: only the target itself may remain.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.path()), {}), 1);
    struct stat st {};
    ::stat(target.c_str(), &st);
    // The group and other write bits are masked out on both sides, so the check holds whether or
    // not the umask removed them.
    EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0644u & ~0022u);
}

TEST(AtomicFile, FailuresNameTheirStepAndLeaveTheTargetAlone) {
    test::TempHome home;
    // The target is a folder that is not empty: the rename fails.
    auto folder = home.path() / "busy";
    test::writeFile(folder / "inside", "x");
    // The temporary name is fixed here so that the test can look for exactly that file after the
    // failed rename.
    auto error = writeFileAtomically(folder, "bytes", {.temporaryName = ".t.tmp"});
    ASSERT_TRUE(error);
    EXPECT_EQ(error->step, AtomicWriteError::Step::rename);
    EXPECT_EQ(error->description().rfind("rename failed: ", 0), 0u);
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".t.tmp"));

    // Parent folders are not created by the write, so it stops at its first step, with the
    // system's own text in the description.
    auto missing = writeFileAtomically(home.path() / "no" / "such" / "f", "bytes");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->description(), "open failed: No such file or directory");
}

TEST(AtomicFile, LinksAndModesAreKeptOnlyWhenAsked) {
    // The rows are the four combinations of the two options. In "mode kept" the link itself is
    // replaced by a regular file, yet that file takes the mode 0600 of the file the link pointed
    // to; without the option the new file gets the default 0644.
    struct Row {
        const char* what;
        bool followSymbolicLinks, keepExistingMode;
        bool staysALink;
        unsigned mode;  // of the file written
    } rows[] = {
        {"neither", false, false, false, 0644},
        {"links followed", true, false, true, 0644},
        {"mode kept", false, true, false, 0600},
        {"both", true, true, true, 0600},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        test::TempHome home;
        const auto real = home.path() / "dotfiles" / "file.json";
        test::writeFile(real, "old");
        ::chmod(real.c_str(), 0600);
        const auto link = home.path() / "config" / "file.json";
        std::filesystem::create_directories(link.parent_path());
        // A relative target is resolved from the folder that holds the link, here config, and not
        // from the working directory. A writer that follows the link has to do the same to reach
        // dotfiles/file.json.
        std::filesystem::create_symlink("../dotfiles/file.json", link);
        ASSERT_FALSE(writeFileAtomically(
            link, "new", {.followSymbolicLinks = row.followSymbolicLinks, .keepExistingMode = row.keepExistingMode}));
        EXPECT_EQ(std::filesystem::is_symlink(link), row.staysALink);
        EXPECT_EQ(test::readFile(link), "new");
        // Reading through the link gives "new" in every row, so only the real file tells the cases
        // apart: it changes when the link was followed and keeps "old" when the link was replaced.
        EXPECT_EQ(test::readFile(real), row.staysALink ? "new" : "old");
        EXPECT_EQ(modeOf(row.staysALink ? real : link), row.mode & ~0022u);
        // Both folders are counted because the temporary file may have been made beside the link
        // or beside the real file, and neither may keep it.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(real.parent_path()), {}), 1);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(link.parent_path()), {}), 1);
    }

    // A chain of links ends at its last file; a missing last file is created there.
    test::TempHome home;
    // The first hop is relative and the second absolute, so both ways of resolving a link are
    // covered. The links may dangle while they are made, but the folder sub has to exist before
    // the write.
    std::filesystem::create_symlink("middle", home.path() / "first");
    std::filesystem::create_symlink(home.path() / "sub" / "last", home.path() / "middle");
    std::filesystem::create_directories(home.path() / "sub");
    ASSERT_FALSE(writeFileAtomically(home.path() / "first", "x", {.followSymbolicLinks = true}));
    EXPECT_TRUE(std::filesystem::is_symlink(home.path() / "first"));
    EXPECT_EQ(test::readFile(home.path() / "sub" / "last"), "x");
}

TEST(FileIO, ReadingRefusesWhatIsNoRegularFileWithoutWaiting) {
    test::TempHome home;
    const auto fifo = home.path() / "fifo";
    // A plain open of a FIFO for reading blocks until somebody opens it for writing, and nobody
    // does here. A reader that waited would hang the test at this row instead of reporting a
    // reason.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto folder = home.path() / "folder";
    std::filesystem::create_directories(folder);
    test::writeFile(home.path() / "file", "bytes");
    struct Row {
        std::filesystem::path path;
        std::optional<std::string> bytes;
        std::string reason;
    } rows[] = {
        {home.path() / "file", "bytes", ""},
        {fifo, std::nullopt, "not a regular file"},
        {folder, std::nullopt, "Is a directory"},
        {home.path() / "missing", std::nullopt, "No such file or directory"},
        {"/dev/null", std::nullopt, "not a regular file"},
    };
    for (const auto& row : rows) {
        auto result = readRegularFile(row.path);
        if (row.bytes) {
            ASSERT_TRUE(std::holds_alternative<std::string>(result)) << row.path;
            EXPECT_EQ(std::get<std::string>(result), *row.bytes);
        } else {
            ASSERT_TRUE(std::holds_alternative<FileReadError>(result)) << row.path;
            EXPECT_EQ(std::get<FileReadError>(result).description(), row.reason) << row.path;
        }
        // The simpler reader must agree on every row, with nullopt in place of a reason. It meets
        // the FIFO as well, so it may not wait either.
        EXPECT_EQ(readFileBytes(row.path), row.bytes) << row.path;
    }
}

TEST(FileIO, PrivateFoldersAreMadeOwnerOnlyAndFoldersThereKeepTheirModes) {
    test::TempHome home;
    // With the umask cleared, the modes seen below are the ones the code asked for. Under a umask
    // of 077 a folder requested with 0777 would also come out as 0700 and pass by luck. The umask
    // belongs to the whole process, so it is put back before the checks.
    const mode_t saved = ::umask(0);
    std::filesystem::create_directories(home.path() / "open");
    ::chmod((home.path() / "open").c_str(), 0755);
    EXPECT_EQ(createPrivateDirectories(home.path() / "open" / "a" / "b"), 0);
    // The second call finds every folder in place and still reports success, so callers need not
    // test for existence first.
    EXPECT_EQ(createPrivateDirectories(home.path() / "open" / "a" / "b"), 0);
    ::umask(saved);
    EXPECT_EQ(modeOf(home.path() / "open"), 0755u);
    EXPECT_EQ(modeOf(home.path() / "open" / "a"), 0700u);
    EXPECT_EQ(modeOf(home.path() / "open" / "a" / "b"), 0700u);

    test::writeFile(home.path() / "plain", "x");
    // A file as the last part of the path and a file in the middle give the same error, although
    // mkdir on an existing file would say EEXIST.
    EXPECT_EQ(createPrivateDirectories(home.path() / "plain"), ENOTDIR);
    EXPECT_EQ(createPrivateDirectories(home.path() / "plain" / "below"), ENOTDIR);
    // A link to a folder is a way through.
    std::filesystem::create_symlink(home.path() / "open", home.path() / "link");
    EXPECT_EQ(createPrivateDirectories(home.path() / "link" / "c"), 0);
    EXPECT_TRUE(std::filesystem::is_directory(home.path() / "open" / "c"));
}

TEST(FileIO, AnUnreadableFileIsMovedAsideWithoutReplacingAnything) {
    test::TempHome home;
    const auto file = home.path() / "prefs.json";
    std::vector<std::filesystem::path> moved;
    // The same name is moved aside three times in quick succession. Each move needs a fresh name,
    // or a later one would overwrite an earlier copy; the contents are compared after the loop,
    // when such a loss would show.
    for (int i = 0; i < 3; ++i) {
        test::writeFile(file, "copy " + std::to_string(i));
        auto aside = moveAsideUnreadable(file);
        ASSERT_TRUE(aside);
        moved.push_back(*aside);
        EXPECT_FALSE(std::filesystem::exists(file));
    }
    EXPECT_EQ(moved[0].filename().string().rfind("prefs.json.unreadable-", 0), 0u) << moved[0];
    EXPECT_EQ(moved[0].parent_path(), home.path());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(test::readFile(moved[i]), "copy " + std::to_string(i));
    EXPECT_FALSE(moveAsideUnreadable(file));
    EXPECT_EQ(errno, ENOENT);
}

TEST(UserDefaults, StoresPlainTaggedAndTypedValues) {
    test::TempHome home;
    UserDefaults defaults("com.example.test", Paths::from(home.environment()));
    EXPECT_EQ(defaults.filePath(), home.path() / ".config/sayloom/preferences/com.example.test.json");
    EXPECT_FALSE(defaults.has("x"));
    // A missing key reads as false or 0, so only `has` can tell it from a stored false or 0.
    EXPECT_FALSE(defaults.boolValue("x"));
    EXPECT_EQ(defaults.integer("x"), 0);

    defaults.set("flag", true);
    defaults.set("count", 3);
    defaults.set("ratio", 1.5);
    defaults.set("name", "Zo\u00EB");
    defaults.set("list", Json::array({"a", "b"}));
    // The length is given because a string built from the bare literal would end at the leading
    // zero byte.
    defaults.setData("blob", std::string("\0\xFF", 2));
    defaults.setDate("when", Date{12.5});

    UserDefaults other("com.example.test", Paths::from(home.environment()));  // another reader sees the same file
    EXPECT_TRUE(other.boolValue("flag"));
    EXPECT_EQ(other.integer("count"), 3);
    EXPECT_DOUBLE_EQ(other.doubleValue("ratio"), 1.5);
    EXPECT_EQ(other.string("name"), "Zo\u00EB");
    EXPECT_EQ(other.stringArray("list"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(other.data("blob"), std::string("\0\xFF", 2));
    EXPECT_EQ(other.date("when"), Date{12.5});
    // Bytes and dates have no JSON type, so each is stored as an object with one tagged key. The
    // bytes 00 FF split into the six-bit groups 0, 15 and 60, which Base64 writes as A, P and 8,
    // with one = as padding.
    EXPECT_EQ(*other.object("blob"), (Json{{"$data", "AP8="}}));
    EXPECT_EQ(*other.object("when"), (Json{{"$date", 12.5}}));

    // The removal goes through one object and is checked through the other, so a reader must
    // notice that the file changed after it last read it.
    other.remove(std::vector<std::string>{"flag", "count"});
    EXPECT_FALSE(defaults.has("flag"));
    EXPECT_FALSE(defaults.has("count"));
    EXPECT_TRUE(defaults.has("ratio"));

    struct stat st {};
    ::stat(defaults.filePath().c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(UserDefaults, ConcurrentWritersLoseNothing) {
    test::TempHome home;
    constexpr int threads = 8, perThread = 25;
    const auto paths = Paths::from(home.environment());
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t, &paths] {
            // Separate objects stand for separate processes sharing one file.
            UserDefaults defaults("com.example.race", paths);
            // Each change reads the whole file, alters one key and writes everything back. Without
            // a lock around all three steps, two writers could start from the same version and the
            // later one would drop the other's key. The keys k0_0 to k7_24 are all different, so
            // each lost change makes the final count smaller than 8 × 25 = 200.
            for (int i = 0; i < perThread; ++i) defaults.set("k" + std::to_string(t) + "_" + std::to_string(i), i);
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(UserDefaults("com.example.race", paths).dictionary().size(),
              static_cast<std::size_t>(threads * perThread));
}

TEST(UserDefaults, CorruptFileReadsAsEmptyWithOneLogLinePerVersion) {
    test::TempHome home;
    UserDefaults defaults("com.example.bad", Paths::from(home.environment()));
    LogCapture log;
    test::writeFile(defaults.filePath(), "{\"secret words\": ");
    EXPECT_FALSE(defaults.has("x"));
    EXPECT_FALSE(defaults.has("y"));  // the same file again: no second line
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], defaults.filePath().string() + " is no JSON object; its preferences read as empty");
    defaults.set("x", 1);
    EXPECT_EQ(defaults.integer("x"), 1);
    // The change re-read the broken file, then kept it aside before replacing it.
    auto aside = filesStartingWith(defaults.filePath().parent_path(), "com.example.bad.json.unreadable-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(test::readFile(aside[0]), "{\"secret words\": ");
    ASSERT_EQ(log.lines().size(), 3u);
    EXPECT_EQ(log.lines()[2], defaults.filePath().string() + " could not be read; moved it to " + aside[0].string() +
                                  " and started from empty preferences");
}

TEST(UserDefaults, TheFolderComesFromItsCreatorNotFromTheProcess) {
    test::TempHome home;
    // The override is in the given Paths alone and not in the process environment, which is why
    // the standard domain below still resolves to .config.
    auto given = Paths::from(home.environment({{"XDG_CONFIG_HOME", (home.path() / "given").string()}}));
    UserDefaults defaults("com.example.where", given);
    defaults.set("k", "v");
    EXPECT_EQ(Json::parse(test::readFile(home.path() / "given/sayloom/preferences/com.example.where.json")),
              (Json{{"k", "v"}}));
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".config/sayloom/preferences"));

    // The application's standard domain follows the process environment at each
    // call, and keeps one object per folder.
    auto& before = UserDefaults::standard();
    EXPECT_EQ(before.filePath(), home.path() / ".config/sayloom/preferences/com.tollivar.Sayloom.json");
    home.setEnv("XDG_CONFIG_HOME", (home.path() / "moved").string());
    auto& after = UserDefaults::standard();
    EXPECT_EQ(after.filePath(), home.path() / "moved/sayloom/preferences/com.tollivar.Sayloom.json");
    // Both references must stay valid for this to mean anything: had the first object been
    // destroyed, a new one could have received the same address.
    EXPECT_NE(&before, &after);
    EXPECT_EQ(&after, &UserDefaults::standard());
}

TEST(UserDefaults, AChangeThatCannotBeLockedOrWrittenIsLoggedAndLost) {
    test::TempHome home;
    // A regular file where the preferences folder should be.
    test::writeFile(home.path() / "blocked", "x");
    // The lock file lies beside the preferences file, so its parent is the regular file "blocked".
    // The change therefore fails at the lock, before anything is written.
    UserDefaults defaults("com.example.lost", home.path() / "blocked" / "com.example.lost.json");
    LogCapture log;
    defaults.set("k", 1);
    EXPECT_FALSE(defaults.has("k"));
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"Cannot change " + defaults.filePath().string() + ": Cannot take the lock " +
                                       (home.path() / "blocked/.com.example.lost.json.lock").string() +
                                       ": Not a directory. The change is lost."});

    // A lock that opens neither way: nothing is written without it.
    UserDefaults unlocked("com.example.unlocked", Paths::from(home.environment()));
    unlocked.set("before", 1);
    const auto lock = unlocked.filePath().parent_path() / ".com.example.unlocked.json.lock";
    // The first change left a real lock file, which has to go before a link can take its name. The
    // link points to itself, so no open can get past it, for reading or for writing.
    std::filesystem::remove(lock);
    std::filesystem::create_symlink(lock.filename(), lock);
    const auto bytes = test::readFile(unlocked.filePath());
    unlocked.set("after", 2);
    EXPECT_FALSE(unlocked.has("after"));
    EXPECT_EQ(test::readFile(unlocked.filePath()), bytes);
    EXPECT_EQ(log.lines().back(), "Cannot change " + unlocked.filePath().string() + ": Cannot take the lock " +
                                      lock.string() + ": Too many levels of symbolic links. The change is lost.");

    // A value the writer cannot write (text that is not UTF-8) is refused, not thrown.
    UserDefaults strict("com.example.strict", Paths::from(home.environment()));
    strict.set("good", 1);
    // The bytes FF and FE occur in no UTF-8 text. The refused change must leave nothing behind,
    // neither the bad key in what is read back nor damage to the value stored earlier.
    EXPECT_NO_THROW(strict.set("bad", std::string("\xFF\xFE")));
    EXPECT_FALSE(strict.has("bad"));
    EXPECT_EQ(strict.integer("good"), 1);
    EXPECT_EQ(log.lines().back(),
              "Cannot change " + strict.filePath().string() + ": a value is not UTF-8 text. The change is lost.");
}

TEST(UserDefaults, TheMainThreadLeavesAChangeToTheWriterWhileAnotherProcessHoldsTheLock) {
    test::TempHome home;
    const auto paths = Paths::from(home.environment());
    ASSERT_TRUE(isMainThread());
    // Held in an optional so that the test can choose the moment of destruction, which is where
    // the waiting for the writer takes place.
    std::optional<UserDefaults> defaults;
    defaults.emplace("com.example.held", paths);
    // This change is made while the lock is free: it creates the folder and gives the file a known
    // content to compare with later.
    defaults->set("first", 1);
    const auto lock = defaults->filePath().parent_path() / ".com.example.held.json.lock";
    const auto before = test::readFile(defaults->filePath());
    {
        test::LockHolderProcess holder(lock);
        // No wait: the changes are kept in order and read back at once, the file is untouched.
        EXPECT_TRUE(defaults->set("second", 2));
        EXPECT_TRUE(defaults->set("second", 3));
        defaults->remove("first");
        EXPECT_EQ(defaults->integer("second"), 3);
        EXPECT_FALSE(defaults->has("first"));
        // Reads lay the waiting changes over the file's content in their order: the file has first
        // = 1, then second becomes 2, then 3, then first is removed, which leaves second = 3
        // alone.
        EXPECT_EQ(defaults->dictionary(), (Json{{"second", 3}}));
        EXPECT_EQ(test::readFile(defaults->filePath()), before);
    }
    defaults.reset();  // waits for the writer, which got the lock when the holder ended
    // A new object knows nothing of the earlier one's waiting changes, so it shows what really
    // reached the file.
    UserDefaults reader("com.example.held", paths);
    EXPECT_EQ(reader.dictionary(), (Json{{"second", 3}}));
}

// The application's own objects are never destroyed: the end of its program
// waits for what the main thread left to the writer while a second process
// held the lock, and writes it when the holder lets go within the writer's
// limit, else tells at ERROR which keys are lost.
TEST(UserDefaults, TheEndOfAProgramWritesTheChangesLeftToTheWriterOrLogsThemAsLost) {
    ASSERT_TRUE(isMainThread());
    for (const bool holderLetsGo : {true, false}) {
        SCOPED_TRACE(holderLetsGo ? "the holder lets go while the program ends" : "the holder keeps the lock");
        test::TempHome home;
        // The standard domain follows the environment, so each round's new home gives it a new
        // file and no change of the previous round carries over.
        auto& defaults = UserDefaults::standard();
        defaults.set("kept", 1);
        const auto file = defaults.filePath();
        const auto lock = file.parent_path() / ".com.tollivar.Sayloom.json.lock";
        std::optional<test::LockHolderProcess> holder(std::in_place, lock);
        const std::string waiting = "Waiting for the lock of " + file.string() +
                                    " to write the changes of \"triggerMode\", \"NSWindow Frame Settings\" "
                                    "before the program ends";
        // The holder lets go once the end of the program waits, not before.
        LogCapture log([&](std::string_view line) {
            // Runs on the thread that logs the line. Matching the exact text ties the release to
            // the moment the wait begins; in the other round nothing releases the lock and the
            // wait runs into its limit.
            if (holderLetsGo && line == waiting) holder.reset();
        });
        EXPECT_TRUE(defaults.set("triggerMode", "hold"));
        EXPECT_TRUE(defaults.set("NSWindow Frame Settings", Json::array({10, 20, 640, 480})));
        // The key is set a second time on purpose: the messages name each key once, in the order
        // of its first change.
        EXPECT_TRUE(defaults.set("triggerMode", "hold"));
        EXPECT_EQ(Json::parse(test::readFile(file)), (Json{{"kept", 1}}));

        // The result tells whether everything was written: true once the lock was obtained, false
        // when the limit passed and the changes were given up.
        EXPECT_EQ(UserDefaults::finishPendingWrites(), holderLetsGo);
        ASSERT_FALSE(log.lines().empty());
        EXPECT_EQ(log.lines().front(), waiting);
        if (holderLetsGo) {
            EXPECT_EQ(Json::parse(test::readFile(file)),
                      (Json{{"kept", 1}, {"triggerMode", "hold"}, {"NSWindow Frame Settings", {10, 20, 640, 480}}}));
            EXPECT_EQ(log.errors(), std::vector<std::string>{});
        } else {
            EXPECT_EQ(Json::parse(test::readFile(file)), (Json{{"kept", 1}}));
            EXPECT_EQ(log.errors(), std::vector<std::string>{"Cannot change " + file.string() +
                                                             ": Timed out waiting for the lock " + lock.string() +
                                                             "; another Sayloom process is holding it. The changes of "
                                                             "\"triggerMode\", \"NSWindow Frame Settings\" are lost."});
        }
        // Nothing waits any more.
        EXPECT_TRUE(UserDefaults::finishPendingWrites());
    }
}

TEST(UserDefaults, AValueNestedUpToTheLimitReads) {
    test::TempHome home;
    UserDefaults defaults("com.example.deep", Paths::from(home.environment()));
    // The object itself is the first of the 512 levels.
    test::writeFile(defaults.filePath(), "{\"v\":" + std::string(511, '[') + std::string(511, ']') + "}");
    // One object and 511 arrays make exactly 512 levels. The next test nests 512 arrays in the
    // object, 513 levels in all, and expects a refusal.
    ASSERT_TRUE(defaults.has("v"));
    defaults.set("k", 1);
    // Two keys show that the deep value was carried over into the new file, and not dropped by
    // starting from empty preferences.
    EXPECT_EQ(defaults.dictionary().size(), 2u);
    EXPECT_TRUE(filesStartingWith(defaults.filePath().parent_path(), "com.example.deep.json.unreadable-").empty());
}

TEST(UserDefaults, AFileThatCannotBeReadIsKeptAsideBeforeTheFirstWrite) {
    // Each row breaks the file in another way. The number 1e400 is valid JSON but far beyond the
    // largest double, about 1.8e308. The first two rows hold a readable "vocabulary" before the
    // fault, so a reader that kept what it had parsed so far would fail the checks below.
    struct Row {
        const char* what;
        std::string bytes;
    } rows[] = {
        {"a number out of range", R"({"vocabulary":"kept words","history":[1,2],"x":1e400})"},
        {"a trailing comma", R"({"vocabulary":"kept words",})"},
        {"no object", R"(["vocabulary"])"},
        {"not text", "\xFF\xFE{}"},
        // Copying such a value would overflow the stack of every reader.
        {"a value nested 200,000 deep", "{\"v\":" + std::string(200000, '[') + std::string(200000, ']') + "}"},
        {"one level past the limit", "{\"v\":" + std::string(512, '[') + std::string(512, ']') + "}"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        test::TempHome home;
        UserDefaults defaults("com.example.kept", Paths::from(home.environment()));
        test::writeFile(defaults.filePath(), row.bytes);
        LogCapture log;
        EXPECT_FALSE(defaults.has("vocabulary"));
        EXPECT_EQ(defaults.dictionary(), Json::object());
        // Reading, and a change that changes nothing, leave the file alone.
        defaults.remove("absent");
        EXPECT_EQ(test::readFile(defaults.filePath()), row.bytes);

        defaults.set("k", 1);
        auto aside = filesStartingWith(defaults.filePath().parent_path(), "com.example.kept.json.unreadable-");
        ASSERT_EQ(aside.size(), 1u);
        // The old bytes are compared whole: the user's words survive in the file kept aside, while
        // the new file holds only the key just set.
        EXPECT_EQ(test::readFile(aside[0]), row.bytes);
        EXPECT_EQ(Json::parse(test::readFile(defaults.filePath())), (Json{{"k", 1}}));
        EXPECT_EQ(log.lines().back(), defaults.filePath().string() + " could not be read; moved it to " +
                                          aside[0].string() + " and started from empty preferences");
    }
}

TEST(UserDefaults, TemporaryFilesLeftByKilledWritersGoAtTheNextStart) {
    test::TempHome home;
    const auto paths = Paths::from(home.environment());
    UserDefaults defaults("com.example.killed", paths);
    defaults.set("seed", 1);
    // Writers killed at random points of a 1 MB change, as a logout kills them.
    int left = 0;
    // The delay before the kill grows by 11 ms a round, from 150 ms to 359 ms, so that the kills
    // fall at different points of a write.
    for (int round = 0; round < 20; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            UserDefaults writer("com.example.killed", paths);
            // The loop has no end, so the child cannot return into the test framework; only the
            // signal stops it. The letter changes each time because setting an equal value might
            // write nothing, and the remainder by 26 keeps it between a and z.
            for (int i = 0;; ++i) writer.set("big", std::string(1 << 20, static_cast<char>('a' + i % 26)));
        }
        ::usleep(static_cast<useconds_t>(150000 + 11000 * round));
        ::kill(child, SIGKILL);
        int status = 0;
        // Waiting for the child collects it and makes sure that it is gone, its lock with it,
        // before the next round starts.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
    }
    const auto folder = defaults.filePath().parent_path();
    // Chance decides how many files are left, and there may be none, so the number is printed and
    // not checked. The file planted below with the ending 0F2A makes sure that there is something
    // to remove.
    left = static_cast<int>(filesStartingWith(folder, ".com.example.killed.json.tmp.").size());
    std::printf("temporary files left by 20 killed writers: %d\n", left);
    // Another domain's and a look-alike's files are not ours to remove.
    test::writeFile(folder / ".com.example.other.json.tmp.1234", "other");
    test::writeFile(folder / "com.example.killed.json.tmp.1234", "no dot");
    test::writeFile(folder / ".com.example.killed.json.tmp.0F2A", "stale");

    LogCapture log;
    {
        // While another process changes the domain its temporary file is live.
        auto held = FileLock::acquire(folder / ".com.example.killed.json.lock");
        ASSERT_TRUE(held.isHeld());
        // The lock is held by this same process, but through a separate open of the file, which is
        // enough to exclude the cleanup. It must then remove nothing, since it cannot tell a stale
        // file from one being written.
        defaults.removeStaleTemporaryFiles();
        EXPECT_TRUE(std::filesystem::exists(folder / ".com.example.killed.json.tmp.0F2A"));
    }
    defaults.removeStaleTemporaryFiles();
    EXPECT_TRUE(filesStartingWith(folder, ".com.example.killed.json.tmp.").empty());
    EXPECT_TRUE(std::filesystem::exists(folder / ".com.example.other.json.tmp.1234"));
    EXPECT_TRUE(std::filesystem::exists(folder / "com.example.killed.json.tmp.1234"));
    EXPECT_TRUE(defaults.has("seed")) << "the preferences themselves stay whole";
    bool loggedRemoval = false;
    // Searches all the lines because the killed writers may have left further files, so neither
    // the number of lines nor their order is known.
    for (const auto& line : log.lines())
        loggedRemoval = loggedRemoval || line == "Removed the stale temporary file " +
                                                     (folder / ".com.example.killed.json.tmp.0F2A").string();
    EXPECT_TRUE(loggedRemoval);
}

/*
 * Runs a private session bus and a gnome-keyring-daemon for tests, and puts the daemon's state
 * back between cases. The constructor makes a temporary folder, starts the bus, then has
 * startKeyring spawn the daemon with its files in that folder and wait until the bus shows an
 * owner for the service's name. Questions to the service go through dbus-send in a shell and the
 * printed reply is searched as text; unlocking writes to the daemon's control socket instead.
 * remember must run before a case and restore after it, because restore deletes the login items
 * that remember did not note.
 */
#include "SecretServiceSession.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace sayloom::test {

namespace {

// The login keyring's password, which the daemon is given at each start.
const std::string password = SecretServiceSession::loginKeyringPassword;
const std::string loginCollection = "/org/freedesktop/secrets/collection/login";

// Starts a program with changes to this process's environment (an empty value
// removes the variable), standard output and error going to `log`, and, when
// given, `input` written to its standard input. Everything is prepared before
// the fork, so the child only execs.
pid_t spawn(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& changes,
            const std::filesystem::path& log, const std::string* input = nullptr) {
    std::vector<std::string> environment;
    for (const auto& [name, value] : changes)
        if (!value.empty()) environment.push_back(name + "=" + value);
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        // A name found in `changes` is dropped from the inherited entries even when its new value
        // is empty. Together with the loop above, that is what removes a variable instead of
        // passing it on twice.
        if (!changes.count(entry.substr(0, entry.find('=')))) environment.push_back(entry);
    }
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = arguments;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // O_APPEND keeps the output of earlier daemons when one is restarted over the same log. The
    // descriptor closes on exec, but the copies dup2 makes as 1 and 2 stay open in the program.
    int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    int pipeFds[2] = {-1, -1};
    if (input && ::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        if (logFd >= 0) {
            ::dup2(logFd, 1);
            ::dup2(logFd, 2);
        }
        if (input) {
            ::dup2(pipeFds[0], 0);
        } else {
            int devNull = ::open("/dev/null", O_RDONLY);
            if (devNull >= 0) ::dup2(devNull, 0);
        }
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    if (logFd >= 0) ::close(logFd);
    if (input) {
        ::close(pipeFds[0]);
        // Without a child nobody holds the read end any more, and writing would raise SIGPIPE in
        // the test process. Closing the write end afterwards gives the child end of file right
        // after the input.
        if (pid > 0) ::write(pipeFds[1], input->data(), input->size());
        ::close(pipeFds[1]);
    }
    return pid;
}

// Asks with SIGTERM, polls for about two seconds (100 times 20 ms), then kills and waits. The pid
// ends as -1, so a second call does nothing and cannot signal a process that got the same number
// later.
void stop(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    pid = -1;
}

// Reaps the child if it has ended, which also sets the pid to -1. A pid that is already -1, from a
// failed spawn or an earlier stop, counts as exited.
bool exited(pid_t& pid) {
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return true;
    }
    return pid <= 0;
}

bool commandSucceeds(const std::string& command) {
    int status = std::system((command + " >/dev/null 2>&1").c_str());
    return status == 0;
}

// Reads to end of file before pclose, so the command can finish writing. `succeeded` reflects the
// exit status of the shell, and the output is returned even when the command failed.
std::string outputOf(const std::string& command, bool& succeeded) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        succeeded = false;
        return out;
    }
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    succeeded = ::pclose(pipe) == 0;
    return out;
}

// send may take only part of the bytes, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a closed peer into a false result instead of a SIGPIPE.
bool sendAll(int fd, const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
        const auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// True only when exactly `size` bytes came; a peer that closes early makes recv return 0 and the
// result false.
bool receiveAll(int fd, char* into, std::size_t size) {
    for (std::size_t got = 0; got < size;) {
        const auto n = ::recv(fd, into + got, size - got, 0);
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

void appendBigEndian(std::string& to, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) to.push_back(static_cast<char>((value >> shift) & 0xff));
}

std::string readAll(const std::filesystem::path& path) {
    std::string out;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
        std::fclose(f);
    }
    return out;
}

}  // namespace

SecretServiceSession::SecretServiceSession(SecretServiceSessionOptions options) {
    // The tools are checked before anything is created, so on this failure `folder_` stays empty
    // and the destructor has nothing to remove.
    for (const char* tool : {"dbus-daemon", "gnome-keyring-daemon", "dbus-send"}) {
        if (!commandSucceeds(std::string("command -v ") + tool)) {
            failure_ = std::string(tool) + " is not installed";
            return;
        }
    }
    // mkdtemp replaces the X characters in this string in place, so the string itself becomes the
    // folder's path.
    std::string pattern = (std::filesystem::temp_directory_path() / "sayloom-keyring-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        failure_ = "mkdtemp failed";
        return;
    }
    folder_ = pattern;
    std::filesystem::create_directories(folder_ / "run");
    std::filesystem::permissions(folder_ / "run", std::filesystem::perms::owner_all);
    // The bus hands its environment to the services it activates, the
    // keyring's prompter among them.
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    bus_ = std::make_unique<PrivateSessionBus>(folder_);
    if (!bus_->running()) {
        failure_ = "dbus-daemon did not start: " + bus_->failure();
        return;
    }
    address_ = bus_->address();
    options_ = options;
    // startKeyring reads `address_` and `options_`, so both are set before it. The process's own
    // bus address changes only once the daemon serves, and `started_` comes last because remember
    // and restore do nothing without it.
    if (!startKeyring()) return;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    started_ = true;
}

// Spawns the daemon and polls every 50 ms for at most 20 seconds. On failure it puts the daemon's
// log into `failure_`, but on success it leaves an older `failure_` as it was; restore clears it
// first for that reason.
bool SecretServiceSession::startKeyring(LoginKeyring login) {
    const auto log = folder_ / "daemons.log";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);

    std::vector<std::string> arguments = {"gnome-keyring-daemon", "--foreground", "--components=secrets"};
    const bool unlock = options_.loginKeyring && login == LoginKeyring::unlocked;
    if (unlock) arguments.push_back("--unlock");
    keyring_ = spawn(arguments,
                     {{"DBUS_SESSION_BUS_ADDRESS", address_},
                      {"HOME", folder_.string()},
                      {"XDG_DATA_HOME", (folder_ / "share").string()},
                      {"XDG_RUNTIME_DIR", (folder_ / "run").string()},
                      {"XDG_CONFIG_HOME", (folder_ / "config").string()},
                      {"DISPLAY", ""},
                      {"WAYLAND_DISPLAY", ""},
                      {"SESSION_MANAGER", ""}},
                     log, unlock ? &password : nullptr);
    bool ready = false;
    // Checking exited as well ends the wait at once when the daemon dies or could not be spawned,
    // instead of using up the deadline.
    while (!ready && !exited(keyring_) && std::chrono::steady_clock::now() < deadline) {
        ready = serves();
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ready) {
        failure_ = "gnome-keyring-daemon did not serve the Secret Service:\n" + readAll(log);
        return false;
    }
    return true;
}

bool SecretServiceSession::restartKeyring() {
    // The old daemon has to be gone first: readiness is judged by the service's name having an
    // owner, which a daemon still running would satisfy.
    stop(keyring_);
    return startKeyring();
}

bool SecretServiceSession::restartKeyringLocked() {
    stop(keyring_);
    return startKeyring(LoginKeyring::locked);
}

// Asks the bus, not the service, whether the name has an owner. The pipeline's status is grep's,
// so a bus that does not answer also gives false.
bool SecretServiceSession::serves() const {
    return std::system(("DBUS_SESSION_BUS_ADDRESS='" + address_ +
                        "' dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                        "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | "
                        "grep -q 'boolean true'")
                           .c_str()) == 0;
}

// `call` is an object path followed by the method and its arguments, as dbus-send takes them. An
// error reply makes dbus-send fail and gives nullopt; otherwise the whole printed reply is
// returned.
std::optional<std::string> SecretServiceSession::askTheService(const std::string& call) const {
    bool succeeded = false;
    auto out = outputOf("DBUS_SESSION_BUS_ADDRESS='" + address_ +
                            "' dbus-send --session --print-reply --dest=org.freedesktop.secrets " + call + " 2>&1",
                        succeeded);
    if (!succeeded) return std::nullopt;
    return out;
}

// Collects the quoted text after each `object path "` in the printed reply, such as
// /org/freedesktop/secrets/collection/login/2. No answer and an empty keyring both give an empty
// set.
std::set<std::string> SecretServiceSession::loginItems() const {
    std::set<std::string> items;
    const auto reply = askTheService(loginCollection +
                                     " org.freedesktop.DBus.Properties.Get string:org.freedesktop.Secret.Collection "
                                     "string:Items");
    if (!reply) return items;
    const std::string tag = "object path \"";
    for (auto at = reply->find(tag); at != std::string::npos; at = reply->find(tag, at)) {
        at += tag.size();
        const auto end = reply->find('"', at);
        if (end == std::string::npos) break;
        items.insert(reply->substr(at, end - at));
    }
    return items;
}

// Nullopt means the service gave no answer, which restore reports apart from an unlocked keyring.
std::optional<bool> SecretServiceSession::loginKeyringLocked() const {
    const auto reply = askTheService(loginCollection +
                                     " org.freedesktop.DBus.Properties.Get string:org.freedesktop.Secret.Collection "
                                     "string:Locked");
    if (!reply) return std::nullopt;
    return reply->find("boolean true") != std::string::npos;
}

// Over D-Bus an unlock asks the user, and no prompter runs here: the password
// goes through the daemon's control socket instead, as the login's PAM module
// hands it over.
std::string SecretServiceSession::unlockLoginKeyring() const {
    // This path follows from the XDG_RUNTIME_DIR that startKeyring gives the daemon.
    const auto socketPath = folder_ / "run" / "keyring" / "control";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The comparison is `>=` because sun_path must also hold the terminating null that strcpy
    // writes.
    if (socketPath.string().size() >= sizeof address.sun_path) return "the control socket's path is too long";
    std::strcpy(address.sun_path, socketPath.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "no socket";
    std::string request(1, '\0');  // the byte the daemon reads its caller's credentials with
    constexpr std::uint32_t unlock = 1;
    // The length counts itself, the operation and the password's length, four bytes each, plus the
    // password, but not the leading zero byte. For the 21-byte password it is 33, sent as 00 00 00
    // 21, and 34 bytes go out in all.
    appendBigEndian(request, static_cast<std::uint32_t>(12 + password.size()));
    appendBigEndian(request, unlock);
    appendBigEndian(request, static_cast<std::uint32_t>(password.size()));
    request += password;
    unsigned char reply[8] = {};
    const bool answered = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                          sendAll(fd, request) && receiveAll(fd, reinterpret_cast<char*>(reply), sizeof reply);
    ::close(fd);
    if (!answered) return "the daemon's control socket " + socketPath.string() + " did not answer";
    // The result is the second big-endian word of the reply, so 00 00 00 02 in the last four bytes
    // gives 2; the first word is not looked at.
    const auto result = static_cast<unsigned>(reply[4] << 24 | reply[5] << 16 | reply[6] << 8 | reply[7]);
    if (result != 0) return "the daemon refused to unlock the login keyring (" + std::to_string(result) + ")";
    return "";
}

void SecretServiceSession::remember() {
    if (started_ && failure_.empty()) remembered_ = loginItems();
}

std::string SecretServiceSession::restore() {
    if (!started_) return "";
    // A daemon that a case stopped, or whose restart failed, gets another
    // start: otherwise every case after it would find no service.
    if (exited(keyring_) || !serves()) {
        // exited has already set the pid to -1 for a dead daemon, so this acts only on one that
        // runs without serving.
        stop(keyring_);
        failure_.clear();
        if (!startKeyring()) return failure_;
    }
    if (!options_.loginKeyring) return "";
    const auto locked = loginKeyringLocked();
    if (!locked) return "the login keyring did not answer whether it is locked";
    if (*locked) {
        if (auto why = unlockLoginKeyring(); !why.empty()) return why;
    }
    std::string left;
    // With item 1 remembered and items 1 and 2 present, only 2 is deleted. If remember never ran,
    // every login item goes.
    for (const auto& item : loginItems()) {
        if (remembered_.contains(item)) continue;
        const auto reply = askTheService(item + " org.freedesktop.Secret.Item.Delete");
        // The path "/" in the reply says that no prompt is needed. Any other path names a prompt
        // that nobody would answer, so the item counts as not deleted. Failures are collected so
        // that the remaining items still get their turn.
        if (!reply || reply->find("object path \"/\"") == std::string::npos)
            left += "\n" + item + " was not deleted: " + reply.value_or("no answer");
    }
    return left.empty() ? "" : "items of the case stay:" + left;
}

std::vector<std::filesystem::path> SecretServiceSession::keyringFiles() const {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    // The error code forms keep a missing folder from throwing; the list is then empty.
    for (auto it = std::filesystem::directory_iterator(folder_ / "share" / "keyrings", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        files.push_back(it->path());
    return files;
}

std::string SecretServiceSession::daemonOutput() const { return readAll(folder_ / "daemons.log"); }

SecretServiceSession::~SecretServiceSession() {
    // The daemon goes before the bus it is connected to, and the folder last, since both keep
    // files in use there.
    stop(keyring_);
    bus_.reset();
    if (!folder_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
}

// Finds the bus through this process's DBUS_SESSION_BUS_ADDRESS, unlike the class's own calls,
// which name the address themselves.
bool lockTheLoginKeyring() {
    return std::system(
               "dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
               "org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login "
               ">/dev/null") == 0;
}

}  // namespace sayloom::test

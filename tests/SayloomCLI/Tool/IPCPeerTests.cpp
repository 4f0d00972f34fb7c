// What the tool says when the peer at the application's socket cannot be
// trusted or understood: an "ipc_error", never the JSON library's own text.
#include <sys/wait.h>

#include <thread>

#include "ToolFixture.hpp"

namespace sayloom::test {
namespace {

/// A server that takes one connection, reads the request line and writes
/// `reply`. With `otherUser`, it runs as that user (in a forked child) and the
/// folders from `top` down to the socket's are opened to it, as on a shared
/// folder.
struct OtherUser {
    uid_t id;
    std::filesystem::path top;
};

class OneReplyServer {
public:
    OneReplyServer(const std::filesystem::path& path, std::string reply,
                   std::optional<OtherUser> otherUser = std::nullopt)
        : reply_(std::move(reply)) {
        std::filesystem::create_directories(path.parent_path());
        std::optional<uid_t> userID;
        if (otherUser) {
            userID = otherUser->id;
            ::chmod(path.parent_path().c_str(), 0777);
            // Never a folder outside `top`: those belong to the machine.
            for (auto folder = path.parent_path().parent_path();; folder = folder.parent_path()) {
                auto inside = folder.lexically_relative(otherUser->top);
                if (inside.empty() || *inside.begin() == "..") break;
                ::chmod(folder.c_str(), 0755);
                if (folder == otherUser->top) break;
            }
        }
        int ready[2];
        if (::pipe(ready) != 0) return;
        child_ = ::fork();
        if (child_ == 0) {
            ::alarm(30);  // a guard against a hung child
            if (userID && (::setresgid(*userID, *userID, *userID) != 0 || ::setresuid(*userID, *userID, *userID) != 0))
                ::_exit(100);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
            int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                ::listen(listener, 4) != 0)
                ::_exit(2);
            (void)!::write(ready[1], "r", 1);
            int fd = ::accept(listener, nullptr, nullptr);
            char c;
            while (::read(fd, &c, 1) == 1 && c != '\n') {
            }
            ::send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
            ::_exit(0);
        }
        char c = 0;
        ready_ = ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
        ::close(ready[1]);
    }
    ~OneReplyServer() {
        if (child_ <= 0) return;
        ::kill(child_, SIGKILL);
        ::waitpid(child_, nullptr, 0);
    }
    bool ready() const { return ready_; }

private:
    std::string reply_;
    pid_t child_ = -1;
    bool ready_ = false;
};

TEST_F(Tool, AReplyWithANumberBeyondDoubleRangeIsAnIPCError) {
    OneReplyServer app(socket(), "{\"id\":\"x\",\"ok\":true,\"result\":{\"vocabulary\":[1e400]}}\n");
    ASSERT_TRUE(app.ready());
    fails({"vocab", "list"}, "ipc_error",
          "Invalid IPC NDJSON payload: The given data was not valid JSON. Number out of range at byte 49.");
}

TEST_F(Tool, ASocketOfAnotherUserGetsNothingAndIsAnIPCError) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
    OneReplyServer app(socket(), "{\"id\":\"x\",\"ok\":true,\"result\":{\"status\":\"proposed\"}}\n",
                       OtherUser{.id = 65534, .top = home.path()});
    ASSERT_TRUE(app.ready());
    fails({"replacements", "propose", "--match", "my private phrase", "--replace", "x"}, "ipc_error",
          "IPC socket at " + socket().string() + " belongs to another user (uid 65534).");
}

}  // namespace
}  // namespace sayloom::test

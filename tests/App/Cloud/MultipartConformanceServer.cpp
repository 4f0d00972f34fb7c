/*
 * Puts a cpp-httplib server on loopback so that a test can read back how a second parser
 * understood a multipart body. The constructor registers one handler, binds a port and starts the
 * serving thread. Requests are then handled on httplib's own threads, which store the path and
 * parts under the same mutex the accessors take to copy them out. Stopping joins the serving
 * thread before the state it refers to is destroyed.
 */
#include "MultipartConformanceServer.hpp"

#include <httplib.h>

#include <mutex>
#include <thread>
#include <utility>

namespace sayloom::test {

struct MultipartConformanceServer::State {
    mutable std::mutex mutex;
    std::string path;
    std::map<std::string, ConformancePart> parts;
    httplib::Server server;
    int port = 0;
    std::thread serving;
};

MultipartConformanceServer::MultipartConformanceServer(std::string replyJSON) : state_(std::make_unique<State>()) {
    State& state = *state_;
    state.server.Post(
        ".*", [&state, reply = std::move(replyJSON)](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(state.mutex);
            state.path = request.path;
            for (const auto& [name, part] : request.files)
                state.parts[name] = {part.filename, part.content_type, part.content};
            response.set_content(reply, "application/json");
        });
    state.port = state.server.bind_to_any_port("127.0.0.1");
    // After a failed bind no thread starts, so stop() finds nothing to join and returns at once.
    if (state.port > 0) state.serving = std::thread([&state] { state.server.listen_after_bind(); });
}

MultipartConformanceServer::~MultipartConformanceServer() { stop(); }

int MultipartConformanceServer::port() const { return state_->port; }

void MultipartConformanceServer::stop() {
    if (!state_->serving.joinable()) return;
    state_->server.stop();
    state_->serving.join();
}

std::string MultipartConformanceServer::path() const {
    std::lock_guard lock(state_->mutex);
    return state_->path;
}

std::map<std::string, ConformancePart> MultipartConformanceServer::parts() const {
    std::lock_guard lock(state_->mutex);
    return state_->parts;
}

}  // namespace sayloom::test

#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Base/DispatchQueue.hpp"

namespace sayloom::platform {

/// One named announcement between components: the name, an object of any type
/// (empty when there is none) and a dictionary of further values.
struct Notification {
    using UserInfo = std::map<std::string, std::any>;

    std::string name;
    std::any object;
    UserInfo userInfo;
};

/// The in-process notification centre. A post reaches every observer of its
/// name before `post` returns, in the order they were added:
/// - an observer added without a queue runs on the posting thread;
/// - an observer added with a queue runs there: at once when the post comes
///   from that queue, otherwise sent to it (`async`), without waiting. An
///   observer on `MainQueue::shared()` thus gets posts of the main thread at
///   once and posts of other threads through the main loop.
/// Observers may add or remove observers and post again while they are
/// called. Safe from any thread.
class NotificationCenter {
public:
    using Observer = std::function<void(const Notification&)>;

    /// Ends an observation when it goes away (or at `remove`). A delivery
    /// already sent to a queue is dropped if the observation has ended by the
    /// time it runs.
    class Observation {
    public:
        Observation() = default;
        Observation(Observation&& other) noexcept;
        Observation& operator=(Observation&& other) noexcept;
        ~Observation() { remove(); }
        void remove();

    private:
        friend class NotificationCenter;
        struct State;
        Observation(std::weak_ptr<State> center, std::uint64_t id) : center_(std::move(center)), id_(id) {}
        std::weak_ptr<State> center_;
        std::uint64_t id_ = 0;
    };

    NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    /// The process's default centre.
    static NotificationCenter& defaultCenter();

    /// Observes the notifications named `name` (every notification when `name`
    /// is empty); `queue` as above, or nothing for the posting thread.
    [[nodiscard]] Observation addObserver(std::string name, Executor* queue, Observer observer);

    void post(const Notification& notification);
    void post(std::string name, std::any object = {}, Notification::UserInfo userInfo = {});

private:
    std::shared_ptr<Observation::State> state_;
};

}  // namespace sayloom::platform

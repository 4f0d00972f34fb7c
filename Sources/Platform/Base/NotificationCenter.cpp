#include "Base/NotificationCenter.hpp"

#include <atomic>
#include <utility>
#include <vector>

namespace sayloom::platform {

// Named rather than file-local: a member of a class below has one of these
// types, which g++ objects to when files are compiled together.
namespace notification_center_detail {

struct Entry {
    std::string name;
    Executor* queue = nullptr;
    NotificationCenter::Observer observer;
    // Cleared when the observation ends, so that a delivery already sent to a
    // queue does not reach an observer that is gone.
    std::atomic<bool> active{true};
};

}  // namespace notification_center_detail

using namespace notification_center_detail;

struct NotificationCenter::Observation::State {
    std::mutex mutex;
    std::uint64_t nextId = 0;
    std::map<std::uint64_t, std::shared_ptr<Entry>> entries;
};

NotificationCenter::Observation::Observation(Observation&& other) noexcept
    : center_(std::move(other.center_)), id_(std::exchange(other.id_, 0)) {}

NotificationCenter::Observation& NotificationCenter::Observation::operator=(Observation&& other) noexcept {
    if (this != &other) {
        remove();
        center_ = std::move(other.center_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

void NotificationCenter::Observation::remove() {
    if (id_ == 0) return;
    if (auto state = center_.lock()) {
        std::lock_guard lock(state->mutex);
        if (auto it = state->entries.find(id_); it != state->entries.end()) {
            it->second->active = false;
            state->entries.erase(it);
        }
    }
    id_ = 0;
}

NotificationCenter::NotificationCenter() : state_(std::make_shared<Observation::State>()) {}

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter center;
    return center;
}

NotificationCenter::Observation NotificationCenter::addObserver(std::string name, Executor* queue, Observer observer) {
    auto entry = std::make_shared<Entry>();
    entry->name = std::move(name);
    entry->queue = queue;
    entry->observer = std::move(observer);
    std::lock_guard lock(state_->mutex);
    const auto id = ++state_->nextId;
    state_->entries.emplace(id, std::move(entry));
    return Observation(state_, id);
}

void NotificationCenter::post(const Notification& notification) {
    // Observers are called without the lock, so that they may observe, stop
    // observing and post themselves.
    std::vector<std::shared_ptr<Entry>> receivers;
    {
        std::lock_guard lock(state_->mutex);
        for (const auto& [id, entry] : state_->entries)
            if (entry->name.empty() || entry->name == notification.name) receivers.push_back(entry);
    }
    for (const auto& entry : receivers) {
        if (!entry->active) continue;
        if (entry->queue == nullptr || entry->queue->isCurrent()) {
            entry->observer(notification);
            continue;
        }
        entry->queue->async([entry, notification] {
            if (entry->active) entry->observer(notification);
        });
    }
}

void NotificationCenter::post(std::string name, std::any object, Notification::UserInfo userInfo) {
    post(Notification{std::move(name), std::move(object), std::move(userInfo)});
}

}  // namespace sayloom::platform

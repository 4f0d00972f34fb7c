#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace sayloom::platform {

/// A list of observers called in the order they connected. Emitting copies the
/// list first, so an observer may connect or disconnect others (or itself)
/// while it is being called, from any thread.
template <typename... Args>
class Signal {
public:
    using Slot = std::function<void(Args...)>;

private:
    struct State {
        std::mutex mutex;
        std::uint64_t nextId = 0;
        std::map<std::uint64_t, std::shared_ptr<Slot>> slots;
    };

public:
    /// Disconnects when destroyed unless released.
    class Connection {
    public:
        Connection() = default;
        Connection(std::weak_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
        Connection(Connection&& other) noexcept : state_(std::move(other.state_)), id_(other.id_) { other.id_ = 0; }
        Connection& operator=(Connection&& other) noexcept {
            if (this != &other) {
                disconnect();
                state_ = std::move(other.state_);
                id_ = other.id_;
                other.id_ = 0;
            }
            return *this;
        }
        ~Connection() { disconnect(); }

        void disconnect() {
            if (auto state = state_.lock(); state && id_ != 0) {
                std::lock_guard lock(state->mutex);
                state->slots.erase(id_);
            }
            id_ = 0;
        }
        /// Keeps the observer connected for the signal's whole life.
        void release() { id_ = 0; }
        /// Whether this still connects an observer to a signal that lives.
        bool connected() const { return id_ != 0 && !state_.expired(); }

    private:
        std::weak_ptr<State> state_;
        std::uint64_t id_ = 0;
    };

    Signal() : state_(std::make_shared<State>()) {}
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    [[nodiscard]] Connection connect(Slot slot) {
        std::lock_guard lock(state_->mutex);
        auto id = ++state_->nextId;
        state_->slots.emplace(id, std::make_shared<Slot>(std::move(slot)));
        return Connection(state_, id);
    }

    void emit(Args... args) const {
        std::vector<std::shared_ptr<Slot>> slots;
        {
            std::lock_guard lock(state_->mutex);
            slots.reserve(state_->slots.size());
            for (auto& [id, slot] : state_->slots) slots.push_back(slot);
        }
        for (auto& slot : slots) (*slot)(args...);
    }

    void operator()(Args... args) const { emit(args...); }

    std::size_t size() const {
        std::lock_guard lock(state_->mutex);
        return state_->slots.size();
    }

private:
    std::shared_ptr<State> state_;
};

}  // namespace sayloom::platform

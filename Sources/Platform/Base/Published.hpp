#pragma once

#include <functional>
#include <utility>

#include "Base/Signal.hpp"

namespace sayloom::platform {

/// One observable property of an observable object: the value, a publisher of
/// the values it takes, the owner's will-change signal (shared by all of the
/// owner's properties) and one change hook that the owner installs.
///
/// Every assignment runs, in this order: the owner's will-change signal; the
/// publisher, with the new value (subscribers reading the property still see
/// the old one); the store of the new value; the hook, with the previous
/// value. Assignments may nest: a hook may assign its own property again (a
/// clamp) or another one, and each nested assignment completes in the same
/// order before the outer hook continues.
///
/// Not locked: an owner and its properties belong to one thread (the owner's
/// comment names it), and every assignment runs there.
template <typename T>
class Published {
public:
    /// Runs after the value is stored, with the value it replaced.
    using Hook = std::function<void(const T& previous)>;
    using Publisher = Signal<const T&>;

    Published(Signal<>& ownerWillChange, T initial) : willChange_(&ownerWillChange), value_(std::move(initial)) {}
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    const T& get() const { return value_; }
    operator const T&() const { return value_; }

    /// An assignment: will-change, publisher, store, hook.
    void set(T newValue) {
        willChange_->emit();
        publisher_.emit(newValue);
        T previous = std::exchange(value_, std::move(newValue));
        if (hook_) hook_(previous);
    }
    Published& operator=(T newValue) {
        set(std::move(newValue));
        return *this;
    }

    /// An assignment without the hook: announced and published like any, but
    /// not acted on, for a value the owner takes from where it is kept.
    void adopt(T newValue) {
        willChange_->emit();
        publisher_.emit(newValue);
        value_ = std::move(newValue);
    }

    /// Puts a value in place without announcing it and without the hook: for
    /// the owner's own loading, before anyone observes it.
    void setInitialValue(T value) { value_ = std::move(value); }

    /// Installs the owner's change hook (replacing an earlier one).
    void setHook(Hook hook) { hook_ = std::move(hook); }

    /// The values of later assignments, each before it is stored.
    Publisher& publisher() { return publisher_; }

    /// Subscribes as a publisher of the current value and the values that
    /// follow: `slot` receives the current value at once, then every new one.
    [[nodiscard]] typename Publisher::Connection sink(std::function<void(const T&)> slot) {
        slot(value_);
        return publisher_.connect(std::move(slot));
    }

private:
    Signal<>* willChange_;
    Publisher publisher_;
    T value_;
    Hook hook_;
};

}  // namespace sayloom::platform

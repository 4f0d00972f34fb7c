#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sys/stat.h>

#include "Dictionary/DictionaryStore.hpp"
#include "TempHome.hpp"

namespace sayloom::testing_store {

/// A fresh home with an empty configuration folder.
class Fixture {
public:
    std::filesystem::path folder() const { return home_.path() / ".config" / "sayloom"; }
    std::filesystem::path file() const { return folder() / "dictionary.json"; }
    test::TempHome& home() { return home_; }

    std::shared_ptr<DictionaryStore> makeStore(bool watch = false) const {
        return DictionaryStore::create(folder(), DictionaryStore::defaultFileName, DictionaryStore::LegacySources{},
                                       watch);
    }

    static mode_t umask() {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
    }

private:
    test::TempHome home_;
};

/// Counts the documents a store announces, from any thread.
class Recorder {
public:
    explicit Recorder(DictionaryStore& store) {
        connection_ = store.documentDidChange.connect([this](const DictionaryDocument& d) {
            std::lock_guard lock(mutex_);
            documents_.push_back(d);
            threads_.push_back(std::this_thread::get_id());
            changed_.notify_all();
        });
    }

    int count() const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(documents_.size());
    }

    DictionaryDocument last() const {
        std::lock_guard lock(mutex_);
        return documents_.back();
    }

    std::thread::id lastThread() const {
        std::lock_guard lock(mutex_);
        return threads_.back();
    }

    /// Waits (at most a few seconds) until `n` documents have come.
    bool waitFor(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return static_cast<int>(documents_.size()) >= n; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<DictionaryDocument> documents_;
    std::vector<std::thread::id> threads_;
    platform::Signal<const DictionaryDocument&>::Connection connection_;
};

}  // namespace sayloom::testing_store

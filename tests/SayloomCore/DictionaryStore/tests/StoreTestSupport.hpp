#pragma once

#include <sys/stat.h>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "Base/Log.hpp"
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
        return DictionaryStore::create({.directory = folder(), .startWatching = watch});
    }

    static mode_t umask() {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
    }

private:
    test::TempHome home_;
};

/// Collects what is logged while it lives, from any thread.
class LogCapture {
public:
    LogCapture() {
        platform::setLogSink([this](platform::LogLevel, std::string_view message, const std::source_location&) {
            std::lock_guard guard(mutex_);
            lines_.emplace_back(message);
            logged_.notify_all();
        });
    }
    ~LogCapture() { platform::setLogSink({}); }

    std::vector<std::string> lines() const {
        std::lock_guard guard(mutex_);
        return lines_;
    }
    /// Every line at once, to look for a word in all of them.
    std::string all() const {
        std::string text;
        for (const auto& line : lines()) text += line + "\n";
        return text;
    }
    /// Waits (at most a few seconds) for a line that contains `part`.
    bool waitFor(const std::string& part) {
        std::unique_lock lock(mutex_);
        return logged_.wait_for(lock, std::chrono::seconds(5), [&] {
            for (const auto& line : lines_)
                if (line.find(part) != std::string::npos) return true;
            return false;
        });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable logged_;
    std::vector<std::string> lines_;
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
        return changed_.wait_for(lock, std::chrono::seconds(5),
                                 [&] { return static_cast<int>(documents_.size()) >= n; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<DictionaryDocument> documents_;
    std::vector<std::thread::id> threads_;
    platform::Signal<const DictionaryDocument&>::Connection connection_;
};

}  // namespace sayloom::testing_store

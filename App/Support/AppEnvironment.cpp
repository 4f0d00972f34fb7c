#include "Support/AppEnvironment.hpp"

#include <mutex>
#include <utility>

#include "Logging/Logger.hpp"
#include "Support/AppDirectories.hpp"

namespace sayloom {

namespace {

// Both made once and never destroyed: the log asks for its folder here, and a
// thread may still log while the process ends.
std::mutex& valueLock() {
    static auto* lock = new std::mutex;
    return *lock;
}

std::shared_ptr<const AppEnvironment>& installedValue() {
    static auto* value = new std::shared_ptr<const AppEnvironment>;
    return *value;
}

// The log keeps "Logs" in the run's application-support folder, asked afresh
// for every line; the first use of the run's value hands it in. Never while
// the value's lock is held: the log asks for the value under its own lock.
void handTheLogItsFolder() {
    static std::once_flag once;
    std::call_once(once, [] { Logger::setFolder([] { return AppDirectories::appSupportDirectory(); }); });
}

}  // namespace

AppEnvironment::AppEnvironment(platform::EnvironmentMap environment)
    : environment_(std::move(environment)), paths_(platform::Paths::from(environment_)) {}

std::shared_ptr<const AppEnvironment> AppEnvironment::current() {
    handTheLogItsFolder();
    std::lock_guard lock(valueLock());
    auto& value = installedValue();
    // The one place in the application that reads the process environment.
    if (!value) value = std::make_shared<const AppEnvironment>(platform::processEnvironment());
    return value;
}

std::shared_ptr<const AppEnvironment> AppEnvironment::install(std::shared_ptr<const AppEnvironment> value) {
    handTheLogItsFolder();
    std::lock_guard lock(valueLock());
    return std::exchange(installedValue(), std::move(value));
}

std::shared_ptr<const AppEnvironment> AppEnvironment::install(platform::EnvironmentMap environment) {
    return install(std::make_shared<const AppEnvironment>(std::move(environment)));
}

std::optional<std::string> AppEnvironment::value(const std::string& name) const {
    if (auto it = environment_.find(name); it != environment_.end()) return it->second;
    return std::nullopt;
}

}  // namespace sayloom

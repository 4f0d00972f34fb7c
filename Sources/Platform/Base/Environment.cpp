#include "Base/Environment.hpp"

#include <stdlib.h>
#include <unistd.h>  // environ (C++ compilers define _GNU_SOURCE, under which glibc declares it)

#include <mutex>

namespace sayloom::platform {

namespace {

// Never destroyed: a thread may still read the environment while the process
// ends.
std::mutex& environmentLock() {
    static auto* lock = new std::mutex;
    return *lock;
}

}  // namespace

EnvironmentMap processEnvironment() {
    std::lock_guard lock(environmentLock());
    EnvironmentMap out;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        out.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return out;
}

void setProcessVariable(const std::string& name, const std::optional<std::string>& value) {
    std::lock_guard lock(environmentLock());
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

}  // namespace sayloom::platform

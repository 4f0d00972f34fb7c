#include "Base/Environment.hpp"

#include <unistd.h>  // environ (C++ compilers define _GNU_SOURCE, under which glibc declares it)

namespace sayloom::platform {

EnvironmentMap processEnvironment() {
    EnvironmentMap out;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        out.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return out;
}

}  // namespace sayloom::platform

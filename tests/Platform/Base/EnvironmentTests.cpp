#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "Base/Environment.hpp"

namespace sayloom::platform {
namespace {

// A test's private home changes the environment while the program's threads
// read it (a log line asks for its folder); the C library's setenv frees the
// table such a reader walks. Under AddressSanitizer an unguarded reader is
// caught using freed memory.
TEST(ProcessEnvironment, ReadersOnOtherThreadsSeeChangesWithoutTearing) {
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!done) {
            const auto environment = processEnvironment();
            if (auto it = environment.find("SAYLOOM_ENVIRONMENT_PROBE_0"); it != environment.end())
                EXPECT_EQ(it->second, "value") << "a variable seen half written";
            ++reads;
        }
    });
    // Many new names grow the table, so that it is reallocated under the reader.
    for (int round = 0; round < 40 || reads < 40; ++round) {
        for (int i = 0; i < 64; ++i) setProcessVariable("SAYLOOM_ENVIRONMENT_PROBE_" + std::to_string(i), "value");
        for (int i = 0; i < 64; ++i) setProcessVariable("SAYLOOM_ENVIRONMENT_PROBE_" + std::to_string(i), std::nullopt);
    }
    done = true;
    reader.join();
    EXPECT_EQ(processEnvironment().count("SAYLOOM_ENVIRONMENT_PROBE_0"), 0u);
}

}  // namespace
}  // namespace sayloom::platform

#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace sayloom::test {

/// Whether this run promised every peer program the tests start (a display,
/// a sound server, a bus, a Secret Service): `scripts/test` installs them all
/// and says so with SAYLOOM_TESTS_REQUIRE_PEERS=1. Read as the program starts,
/// since a test's temporary home clears the SAYLOOM_ variables.
inline const bool peersRequired = [] {
    const char* value = std::getenv("SAYLOOM_TESTS_REQUIRE_PEERS");
    return value && std::string_view(value) == "1";
}();

}  // namespace sayloom::test

/// Ends a test whose peer did not start, with the streamed reason: a skip on
/// a machine that may lack the peer, a failure in a run that requires every
/// peer, so that no test of the real desktop passes there by not running.
/// Only in a function returning void (a test body, `SetUp`).
#define SAYLOOM_PEER_MISSING()                                                                                         \
    return ::testing::internal::AssertHelper(::sayloom::test::peersRequired ? ::testing::TestPartResult::kFatalFailure \
                                                                            : ::testing::TestPartResult::kSkip,        \
                                             __FILE__, __LINE__, "A peer of this test did not start") =                \
               ::testing::Message()

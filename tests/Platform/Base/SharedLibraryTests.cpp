/*
 * Loads the system's math library through SharedLibrary, calls a function found in it, and checks
 * the errors left by a failed open and a failed lookup. The error belongs to the library object,
 * so it is read after the call that failed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "Base/SharedLibrary.hpp"

using namespace sayloom::platform;

TEST(SharedLibrary, AFunctionOfAnOpenedLibraryIsCallable) {
    auto library = SharedLibrary::open("libm.so.6");
    ASSERT_TRUE(library.isOpen()) << library.error().description();
    auto* cosine = reinterpret_cast<double (*)(double)>(library.symbol("cos"));
    ASSERT_NE(cosine, nullptr);
    EXPECT_EQ(cosine(0.0), 1.0);

    // Ownership goes to the new object: the source then reports closed, and lookups work through
    // the target.
    SharedLibrary moved = std::move(library);
    EXPECT_FALSE(library.isOpen());  // NOLINT(bugprone-use-after-move): the owner moved
    EXPECT_NE(moved.symbol("sin"), nullptr);
}

TEST(SharedLibrary, WhatIsMissingIsToldByItsError) {
    auto missing = SharedLibrary::open("libsayloom-no-such-library.so.1");
    EXPECT_FALSE(missing.isOpen());
    EXPECT_EQ(missing.symbol("cos"), nullptr);
    EXPECT_EQ(missing.error().kind, SharedLibraryError::Kind::cannotOpen);
    // rfind with position 0 matches at the start alone, which leaves the system's own reason after
    // the colon unchecked.
    EXPECT_EQ(missing.error().description().rfind("Cannot load the library libsayloom-no-such-library.so.1: ", 0), 0u)
        << missing.error().description();

    auto library = SharedLibrary::open("libm.so.6");
    ASSERT_TRUE(library.isOpen());
    EXPECT_EQ(library.symbol("sayloom_no_such_function"), nullptr);
    EXPECT_EQ(library.error().kind, SharedLibraryError::Kind::missingSymbol);
    EXPECT_EQ(library.error().symbol, "sayloom_no_such_function");
    EXPECT_EQ(library.error().description().rfind("The library libm.so.6 has no symbol sayloom_no_such_function: ", 0),
              0u)
        << library.error().description();
    EXPECT_EQ(library.error().description().back(), '.');
}

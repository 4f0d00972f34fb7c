/*
 * Checks that applying no rules hands the text back unchanged.
 */
#include <gtest/gtest.h>
#include "Dictionary/ReplacementEngine.hpp"
TEST(Smoke, Builds) { EXPECT_EQ(sayloom::ReplacementEngine::apply({}, "x"), "x"); }

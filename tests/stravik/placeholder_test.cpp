/*
 * Passes whenever the test program builds and runs; nothing else is checked.
 */
#include <gtest/gtest.h>
TEST(Build, StravikLinks) { SUCCEED(); }

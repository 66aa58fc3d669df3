/*
 * Holds one empty test, which passes as soon as the binary builds and runs.
 */
#include <gtest/gtest.h>
TEST(Placeholderjson, Builds) {}

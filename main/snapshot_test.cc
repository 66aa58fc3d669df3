/*
 * One empty test, which passes once the program builds and runs.
 */
#include <gtest/gtest.h>
TEST(Placeholdersnapshot, Builds) {}

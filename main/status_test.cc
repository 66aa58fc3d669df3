/*
 * An empty test that passes once its binary links and runs.
 */
#include <gtest/gtest.h>
TEST(Placeholderstatus, Builds) {}

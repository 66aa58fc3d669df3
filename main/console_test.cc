#include <gtest/gtest.h>
TEST(Placeholderconsole, Builds) {}

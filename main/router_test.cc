#include <gtest/gtest.h>
TEST(Placeholderrouter, Builds) {}

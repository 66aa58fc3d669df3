#include <gtest/gtest.h>
TEST(Placeholderenv, Builds) {}

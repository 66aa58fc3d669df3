#include <gtest/gtest.h>
TEST(Placeholderlines, Builds) {}

/*
 * Registers one empty GoogleTest case, which passes whenever the binary builds and runs.
 */
#include <gtest/gtest.h>
TEST(Placeholderserver, Builds) {}

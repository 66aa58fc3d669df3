/*
 * Checks that a known errno gives the system's text in lower case and an unknown one gives its
 * number.
 */
#include "internal/common/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(ErrnoText, LowerCasesSystemMessage) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(EINVAL), "invalid argument");
}

TEST(ErrnoText, NumberWithoutMessage) {
  EXPECT_EQ(ErrnoText(98765), "errno 98765");
}

}  // namespace
}  // namespace common

#pragma once
// Test-only: what may stand where a proc reader expects a regular file (a FIFO that would block
// a read, a device that never ends, a directory), made at test time, for a checked-in fixture
// cannot hold them.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace common::testing {

struct OddFile {
  const char* name;
  // What the readers' error says after "read <path>: ".
  const char* why;
};

inline constexpr OddFile kOddFiles[] = {
    {"fifo", "not a regular file"},
    {"device", "not a regular file"},  // a symbolic link to /dev/zero
    {"directory", "is a directory"},
};

// Makes `odd` at `path`, with the directories above it; false when it cannot. Whatever stood at
// `path` is removed first.
inline bool MakeOddFile(const OddFile& odd, const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::filesystem::remove_all(path, ec);
  const std::string_view name = odd.name;
  if (name == "fifo") return ::mkfifo(path.c_str(), 0600) == 0;
  if (name == "device") {
    std::filesystem::create_symlink("/dev/zero", path, ec);
    return !ec;
  }
  return std::filesystem::create_directory(path, ec);
}

}  // namespace common::testing

#include "main/metrics/sources.h"

#include <dirent.h>

#include <cerrno>

#include "internal/common/hostfile.h"

namespace app::metrics {

std::expected<std::vector<std::string>, common::Error> ListDirectory(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    return std::unexpected(common::Error{"open " + path + ": " + common::ErrnoText(errno)});
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (names.size() == kMaxDirectoryEntries) {
      ::closedir(dir);
      return std::unexpected(common::Error{"read " + path + ": more than " +
                                           std::to_string(kMaxDirectoryEntries) + " entries"});
    }
    names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

bool IsAbsent(const common::Error& error) {
  return error.message.ends_with(": " + common::ErrnoText(ENOENT));
}

std::expected<std::string, common::Error> ReadAttribute(const std::string& path) {
  auto text = common::ReadHostFile(path);
  if (text && text->ends_with('\n')) text->pop_back();
  return text;
}

}  // namespace app::metrics

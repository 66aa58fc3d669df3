/*
 * Lists directories and reads small text files of the host, returning failures as errors whose
 * message wording IsAbsent depends on to recognise a missing path.
 */
#include "main/metrics/sources.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/common/hostfile.h"

namespace app::metrics {

std::expected<std::vector<std::string>, common::Error> ListDirectory(const std::string& path) {
  // getdents64 into a buffer on the stack: opendir's 32 KiB buffer would be mapped and unmapped
  // at every listing, where large blocks are mapped on their own.
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return std::unexpected(common::Error{common::ErrorKind::kOpen, "open " + path + ": " + common::ErrnoText(errno)});
  }
  std::vector<std::string> names;
  alignas(dirent64) char buf[8192];
  for (;;) {
    const ssize_t got = ::getdents64(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // close may overwrite errno, so it is kept first.
      const int err = errno;
      ::close(fd);
      return std::unexpected(common::Error{common::ErrorKind::kRead, "read " + path + ": " + common::ErrnoText(err)});
    }
    if (got == 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* e = reinterpret_cast<const dirent64*>(buf + at);
      // Records vary in length; stepping before the skip below keeps "." from being read forever.
      at += e->d_reclen;
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      // Tested before adding: exactly 65536 names pass, and one more fails the whole listing.
      if (names.size() == kMaxDirectoryEntries) {
        ::close(fd);
        return std::unexpected(common::Error{common::ErrorKind::kLimit, "read " + path + ": more than " +
                                             std::to_string(kMaxDirectoryEntries) + " entries"});
      }
      names.emplace_back(name);
    }
  }
  ::close(fd);
  std::sort(names.begin(), names.end());
  return names;
}

bool IsAbsent(const common::Error& error) {
  // Matches the end of the text, so the open error above must keep ": " and the errno text last.
  return error.message.ends_with(": " + common::ErrnoText(ENOENT));
}

std::expected<std::string, common::Error> ReadAttribute(const std::string& path) {
  auto text = common::ReadHostFile(path);
  // Drops one line feed at most: "up\n\n" becomes "up\n", and an empty text stays empty.
  if (text && text->ends_with('\n')) text->pop_back();
  return text;
}

}  // namespace app::metrics

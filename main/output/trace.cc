#include "main/output/trace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include <boost/stacktrace.hpp>

namespace app::output {
namespace {

// Reads a small /proc file whole; empty when it cannot be read.
std::string readSmallFile(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[64];
  ssize_t n;
  while (text.size() < 256 && (n = ::read(fd, buf, sizeof buf)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// "threads: 41 \"hostpulse\" (this one), 42 \"hostpulse\"\n", the caller first, kept to `budget`
// bytes; names are read only for the threads that fit.
std::string threadList(std::size_t budget) {
  std::vector<long> ids;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* ent = ::readdir(dir)) {
      char* end = nullptr;
      const long id = std::strtol(ent->d_name, &end, 10);
      if (end != ent->d_name && *end == '\0') ids.push_back(id);
    }
    ::closedir(dir);
  }
  if (ids.empty()) return "threads: unreadable\n";
  const long self = ::syscall(SYS_gettid);
  std::sort(ids.begin(), ids.end(),
            [self](long a, long b) { return (a == self) != (b == self) ? a == self : a < b; });

  std::string out = "threads:";
  std::size_t shown = 0;
  for (const long id : ids) {
    std::string item = (shown == 0 ? " " : ", ") + std::to_string(id) + " \"" +
                       readSmallFile("/proc/self/task/" + std::to_string(id) + "/comm") + "\"";
    if (id == self) item += " (this one)";
    if (out.size() + item.size() + 20 > budget) break;
    out += item;
    ++shown;
  }
  if (shown < ids.size()) {
    // Too little room for even one name gives just the count.
    out += shown == 0 ? " " + std::to_string(ids.size())
                      : ", and " + std::to_string(ids.size() - shown) + " more";
  }
  out += '\n';
  return out;
}

}  // namespace

std::string CaptureTrace(std::size_t limit) {
  std::string out;
  if (limit == 0) return out;
  // Frames are symbolised one by one, and only until the limit is reached.
  const boost::stacktrace::stacktrace trace(0, 256);
  std::size_t index = 0;
  for (const boost::stacktrace::frame& f : trace) {
    if (out.size() >= limit) break;
    out += '#';
    out += std::to_string(index++);
    out += ' ';
    out += boost::stacktrace::to_string(f);
    out += '\n';
  }
  if (out.size() > limit) out.resize(limit);
  return out;
}

std::string CaptureTaskTrace(std::size_t limit) {
  // The list first and at most a quarter of the room, so a deep trace cannot push it out.
  std::string out = threadList(limit / 4);
  if (out.size() >= limit) {
    out.resize(limit);
    return out;
  }
  out += CaptureTrace(limit - out.size());
  return out;
}

std::string RecoveryMessage(std::string_view error_text) {
  std::string out = "[PANIC RECOVER] ";
  out += error_text;
  out += ' ';
  out += CaptureTaskTrace(4096);
  out += '\n';
  return out;
}

std::string PanicServingMessage(std::string_view peer, std::string_view error_text) {
  std::string out = "http: panic serving ";
  out += peer;
  out += ": ";
  out += error_text;
  out += '\n';
  out += CaptureTrace(65536);
  return out;
}

}  // namespace app::output

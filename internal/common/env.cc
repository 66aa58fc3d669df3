#include "internal/common/env.h"

#include <array>
#include <cstdlib>
#include <cstring>

namespace common {
namespace {

// Lexical cleaning: collapses slashes, drops "." and resolves ".." against the element before it,
// without looking at the file system.
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const std::size_t n = path.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0;
  std::size_t dotdot = 0;  // out[0, dotdot) holds leading ".." that cannot be undone
  if (rooted) {
    out += '/';
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/' || (path[r] == '.' && (r + 1 == n || path[r + 1] == '/'))) {
      ++r;  // a slash of a run, or a "." element
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      while (r < n && path[r] != '/') out += path[r++];
    }
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace

std::string GetEnv(std::string_view key, std::string_view fallback,
                   std::initializer_list<std::string_view> combine_with) {
  const char* v = std::getenv(std::string(key).c_str());
  const std::string_view value = (v != nullptr && *v != '\0') ? std::string_view(v) : fallback;
  if (combine_with.size() == 0) return std::string(value);
  // Leading empty elements are dropped before joining, so an empty value does not root the path.
  std::string joined;
  bool started = !value.empty();
  joined = value;
  for (const std::string_view e : combine_with) {
    if (!started) {
      if (e.empty()) continue;
      started = true;
    } else {
      joined += '/';
    }
    joined += e;
  }
  if (!started) return "";
  return cleanPath(joined);
}

std::string HostProc(std::initializer_list<std::string_view> combine_with) {
  return GetEnv("HOST_PROC", "/proc", combine_with);
}

std::string HostSys(std::initializer_list<std::string_view> combine_with) {
  return GetEnv("HOST_SYS", "/sys", combine_with);
}

std::string HostRoot(std::initializer_list<std::string_view> combine_with) {
  return GetEnv("HOST_ROOT", "/", combine_with);
}

namespace {

// GetEnv(key, fallback, {element}) from a cache of the calling thread, keyed by the variable's
// value: the environment is still read at every call, the joining and cleaning happen once per
// value.
const std::string& cachedPath(const char* key, std::string_view fallback, std::string_view element) {
  struct Entry {
    const char* key = nullptr;
    std::string element;
    std::string value;  // the variable as it was set, "" when unset or empty
    std::string path;
  };
  // The readers and collectors ask for a few dozen elements; beyond that the oldest goes.
  thread_local std::array<Entry, 64> cache;
  thread_local std::size_t next = 0;
  const char* v = std::getenv(key);
  const std::string_view value = v != nullptr ? std::string_view(v) : std::string_view();
  for (auto& e : cache) {
    if (e.key == key && e.element == element && e.value == value) return e.path;
  }
  Entry& e = cache[next];
  next = (next + 1) % cache.size();
  e.key = key;
  e.element = element;
  e.value = value;
  e.path = GetEnv(key, fallback, {element});
  return e.path;
}

}  // namespace

const std::string& HostProcPath(std::string_view element) {
  return cachedPath("HOST_PROC", "/proc", element);
}

const std::string& HostSysPath(std::string_view element) {
  return cachedPath("HOST_SYS", "/sys", element);
}

const std::string& HostRootPath(std::string_view element) {
  return cachedPath("HOST_ROOT", "/", element);
}

}  // namespace common

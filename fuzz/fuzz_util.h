#pragma once
// Shared by the fuzz targets: a private proc directory for readers that take their input from a
// file, the JSON reader that checks what the service writes, and a UTF-8 model to compare
// escaped text against.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/testing/json_reader.h"

namespace fuzz {

// Stops the run with a message; libFuzzer saves the input that got here.
[[noreturn]] inline void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "\nfuzz check failed: %s\n  %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

inline void Check(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) Fail(what, detail);
}

// A directory of its own per process, named in HOST_PROC, removed at exit. In memory when the
// machine has /dev/shm, since every run writes a file.
class ProcDir {
 public:
  static ProcDir& Get() {
    static ProcDir dir;
    return dir;
  }

  const std::string& Path() const { return path_; }

  // Replaces `name` (which may hold one "/") with exactly `data`.
  void Write(const std::string& name, const std::uint8_t* data, std::size_t size) const {
    const std::string file = path_ + "/" + name;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Check(fd >= 0, "open fixture", file);
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::write(fd, data + done, size - done);
      Check(n > 0, "write fixture", file);
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }

 private:
  ProcDir() {
    // run.sh names a directory it removes afterwards: a crashing run never gets to ~ProcDir.
    const char* parent = std::getenv("HP_FUZZ_TMPDIR");
    std::string tmpl = parent != nullptr && *parent != '\0'        ? std::string(parent)
                       : std::filesystem::is_directory("/dev/shm") ? std::string("/dev/shm")
                                                                   : std::string("/tmp");
    tmpl += "/hpfuzz.XXXXXX";
    Check(::mkdtemp(tmpl.data()) != nullptr, "mkdtemp", tmpl);
    path_ = tmpl;
    std::filesystem::create_directory(path_ + "/net");
    ::setenv("HOST_PROC", path_.c_str(), 1);
  }
  ~ProcDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string path_;
};

// ---- UTF-8 ----

// Length of the well-formed UTF-8 sequence at the start of `s` (overlong forms, surrogates and
// values above U+10FFFF are not well formed), or 0.
inline std::size_t Utf8SequenceLength(std::string_view s, char32_t* cp = nullptr) {
  if (s.empty()) return 0;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  std::size_t len = 0;
  char32_t v = 0;
  char32_t min = 0;
  if (c < 0x80) {
    if (cp != nullptr) *cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, v = c & 0x1Fu, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, v = c & 0x0Fu, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, v = c & 0x07u, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i) & 0x3Fu);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  if (cp != nullptr) *cp = v;
  return len;
}

inline bool IsValidUtf8(std::string_view s) {
  while (!s.empty()) {
    const std::size_t n = Utf8SequenceLength(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

inline void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// `s` with every byte that is not part of a well-formed sequence replaced by U+FFFD, one
// replacement per byte: what a reader of the escaped text must get back.
inline std::string ReplaceInvalidUtf8(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    std::size_t n = Utf8SequenceLength(s);
    if (n == 0) {
      AppendUtf8(out, 0xFFFD);
      n = 1;
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

// ---- JSON ----

// Boost.JSON reads what the service writes; see internal/common/testing/json_reader.h.
using Json = common::testing::Json;

struct JsonReader {
  static std::optional<Json> Parse(std::string_view doc) { return common::testing::ParseJson(doc); }
};

// Splits fuzz input into pieces at `sep`, at most `max` pieces (the last takes the rest).
inline std::vector<std::string_view> Split(std::string_view in, char sep, std::size_t max) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < max) {
    const std::size_t at = in.find(sep);
    if (at == std::string_view::npos) break;
    out.push_back(in.substr(0, at));
    in.remove_prefix(at + 1);
  }
  out.push_back(in);
  return out;
}

inline std::string_view AsView(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace fuzz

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
#include "internal/common/text.h"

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

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0: the service's own decoder.
// The targets that use it read the output back through Boost.JSON, which refuses ill-formed
// UTF-8 on its own, so a decoder that let a bad sequence through still fails there.
inline std::size_t Utf8SequenceLength(std::string_view s) {
  if (s.empty()) return 0;
  char32_t cp;
  return common::DecodeUtf8(s, cp);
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

#pragma once
// Helpers the collectors share for reading the host: directory listings and sysfs attributes
// through the bounded readers, and the first of each name where a malformed file repeats one.

#include <algorithm>
#include <cstddef>
#include <deque>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/common/error.h"
#include "internal/common/escaping.h"
#include "main/metrics/exposition.h"

namespace app::metrics {

// The most entries a listing takes: far beyond any real sysfs class directory.
inline constexpr std::size_t kMaxDirectoryEntries = 65536;

// The names in directory `path` but "." and "..", sorted. Fails with "open <path>: <message>"
// when it cannot be opened (ENOENT: see IsAbsent), or when it holds more than
// kMaxDirectoryEntries.
[[nodiscard]] std::expected<std::vector<std::string>, common::Error> ListDirectory(
    const std::string& path);

// True when `error` says the file or directory is not there: a source the kernel lacks, which a
// collector passes over.
[[nodiscard]] bool IsAbsent(const common::Error& error);

// The text of a sysfs attribute (or any small file) without its trailing line feed, read through
// the bounded reader.
[[nodiscard]] std::expected<std::string, common::Error> ReadAttribute(const std::string& path);

// The lines of a text already read, as the line reader hands them out: without their line
// feeds, an unterminated last line left out.
class TextLines {
 public:
  explicit TextLines(std::string_view text) : rest_(text.substr(0, text.rfind('\n') + 1)) {}
  // The next line, or false at the end.
  bool Next(std::string_view& line) {
    if (rest_.empty()) return false;
    const auto eol = rest_.find('\n');
    line = rest_.substr(0, eol);
    rest_.remove_prefix(eol + 1);
    return true;
  }

 private:
  std::string_view rest_;
};

// `dir` + "/" + `name`.
[[nodiscard]] inline std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out += dir;
  out += '/';
  out += name;
  return out;
}

// `value` as a label value is written: itself when plain, else escaped. Two names are the same
// series exactly when their written forms are equal.
[[nodiscard]] inline std::string WrittenLabelValue(std::string_view value) {
  std::string out;
  common::AppendLabelValue(out, value);
  return out;
}

// Each record of `records` with its name (`name(record)`, a view into the record), leaving out
// every record whose name a record before it had: a family may hold a label set once, even when a
// malformed file names a CPU or an interface twice. Names are compared as written, so two that
// become alike when escaped count as one.
template <class T, class Name>
[[nodiscard]] std::vector<std::pair<std::string_view, const T*>> UniqueBy(
    const std::vector<T>& records, Name name) {
  std::vector<std::pair<std::string_view, const T*>> out;
  out.reserve(records.size());
  std::deque<std::string> escaped;  // the written form of names that escaping changes
  std::vector<std::pair<std::string_view, std::size_t>> keys;
  keys.reserve(records.size());
  for (const T& r : records) {
    const std::string_view n = name(r);
    std::string_view key = n;
    if (std::string w = WrittenLabelValue(n); w != n) key = escaped.emplace_back(std::move(w));
    keys.emplace_back(key, keys.size());
  }
  // Sorted by name, then by position: the first of each run is the one to keep.
  std::vector<std::pair<std::string_view, std::size_t>> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  std::vector<bool> keep(records.size(), false);
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i == 0 || sorted[i].first != sorted[i - 1].first) keep[sorted[i].second] = true;
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (keep[i]) out.emplace_back(name(records[i]), &records[i]);
  }
  return out;
}

}  // namespace app::metrics

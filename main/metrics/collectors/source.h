#pragma once
// What the collectors of counters and hardware share to read their proc and sys files, beside
// main/metrics/sources.h: line by line with numbered errors, one-value files that may be absent,
// numbered directory entries, and the number forms the kernel writes there. Every file goes through
// the bounded, never-blocking host file reader, and a file that does not exist is told apart from
// one that fails, since a missing source means "nothing to report here" rather than a fault.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.h"
#include "internal/common/lines.h"

namespace app::metrics {

// True when `path` is a directory (or a symbolic link to one).
[[nodiscard]] bool IsDirectory(const std::string& path);

// A proc file line by line, counting lines for its error texts.
class SourceLines {
 public:
  explicit SourceLines(const std::string& path);

  // The file does not exist (it never opened, and Failure() holds the open error).
  [[nodiscard]] bool Missing() const { return missing_; }

  // The next complete line; false at the end, after a failure, or when the file never opened.
  bool Next(std::string_view& line);

  // The open error, a read error, a limit passed, or the file's kind: why the lines stopped early.
  [[nodiscard]] const std::optional<common::Error>& Failure() const { return reader_.Failure(); }

  // "<path> line <n>: <what>" for the line Next gave last.
  [[nodiscard]] common::Error Fault(std::string_view what) const;

  [[nodiscard]] const std::string& Path() const { return path_; }

  // common::HostFile::EndAtShortRead, before the first line.
  void EndAtShortRead(std::size_t longest) { reader_.EndAtShortRead(longest); }

 private:
  std::string path_;
  common::LineReader reader_;
  bool missing_ = false;
  std::size_t line_ = 0;
};

// The text of a one-value file (a sysfs attribute, a proc/sys setting) without the white space
// around it. nullopt when the file does not exist.
[[nodiscard]] std::expected<std::optional<std::string>, common::Error> ReadValue(
    const std::string& path);

// ReadValue parsed as a decimal number; an error names the path and the text.
[[nodiscard]] std::expected<std::optional<std::uint64_t>, common::Error> ReadUnsignedValue(
    const std::string& path);
[[nodiscard]] std::expected<std::optional<std::int64_t>, common::Error> ReadSignedValue(
    const std::string& path);

// A sysfs attribute's text without the white space around it. nullopt when the attribute does not
// exist or its driver cannot give it now: the open or the read fails (no permission, no data, an
// I/O error on the bus). Still an error: a file that is not regular, or longer than a sysfs page.
[[nodiscard]] std::expected<std::optional<std::string>, common::Error> AttributeText(
    const std::string& path);

// AttributeText parsed as a signed decimal number; text that is not one is an error.
[[nodiscard]] std::expected<std::optional<std::int64_t>, common::Error> AttributeSigned(
    const std::string& path);

// The entries of directory `dir` named `prefix` followed by decimal digits, as those digits,
// in numeric order ("cpu2" before "cpu10"). Empty when the directory does not exist.
[[nodiscard]] std::expected<std::vector<std::string>, common::Error> NumberedEntries(
    const std::string& dir, std::string_view prefix);

// ListDirectory, but empty when the directory does not exist.
[[nodiscard]] std::expected<std::vector<std::string>, common::Error> DirectoryEntries(
    const std::string& dir);

// Hexadecimal digits only (no "0x"), at most 16 of them. Errors read
// `parseHex: parsing "<s>": invalid syntax` or `...: value out of range`.
[[nodiscard]] std::expected<std::uint64_t, common::Error> parseHex(std::string_view s);

// An optional "-" and decimal digits, within a signed 64-bit integer. Errors read
// `parseInt: parsing "<s>": invalid syntax` or `...: value out of range`.
[[nodiscard]] std::expected<std::int64_t, common::Error> parseInt(std::string_view s);

// An optional "-" and decimal digits of any size, as the nearest double: the counters of
// netstat, snmp and vmstat, which the kernel prints signed or unsigned as it sees fit.
[[nodiscard]] std::expected<double, common::Error> parseCounter(std::string_view s);

// One counter of a file that names its own counters (netstat, snmp, vmstat), under the name its
// family takes after "node_<collector>_".
struct NamedCounter {
  std::string Name;
  double Value = 0;
};

// True when `s` is a valid piece of a metric name: ASCII letters, digits and "_" only, and not
// empty.
[[nodiscard]] bool MetricNamePart(std::string_view s);

}  // namespace app::metrics

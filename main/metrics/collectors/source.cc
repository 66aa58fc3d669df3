/*
 * Reads one-value files, line-based files and directory listings for the collectors, and parses
 * the number forms found in them. The value readers return an expected around an optional, so a
 * failure, an absent file and a value stay three separate outcomes. The typed ones pair a text
 * reader with a number parser through one shared template. The parsers take the whole text or
 * fail, so white space must be trimmed before they see it.
 */
#include "main/metrics/collectors/source.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "internal/common/hostfile.h"
#include "internal/common/escaping.h"
#include "internal/common/text.h"
#include "main/metrics/sources.h"

namespace app::metrics {
namespace {

// Sysfs attributes hold one value and at most a page; allow for large pages.
constexpr std::size_t kMaxAttributeBytes = std::size_t{64} << 10;

common::Error parseError(const char* func, std::string_view s, const char* reason) {
  std::string out = func;
  out += ": parsing ";
  out += common::Quote(s);
  out += ": ";
  out += reason;
  return common::Error{common::ErrorKind::kParse, std::move(out)};
}

// The text `read` gives for `path`, parsed by `parse`; a parse error names the path.
template <class T, class Read, class Parse>
std::expected<std::optional<T>, common::Error> parsedValue(const std::string& path, Read read,
                                                           Parse parse) {
  const auto text = read(path);
  if (!text) return std::unexpected(text.error());
  const std::optional<std::string>& value = *text;
  // Absence is settled before parsing. An empty text is still a value and goes on to the parser.
  if (!value) return std::nullopt;
  const auto v = parse(*value);
  if (!v) return std::unexpected(common::Error{common::ErrorKind::kParse, path + ": " + v.error().message});
  return *v;
}

}  // namespace

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

SourceLines::SourceLines(const std::string& path) : path_(path), reader_(path) {
  // Only the open decides this: a read that fails later leaves missing_ false and shows up in
  // Failure() alone.
  const std::optional<common::Error>& open_error = reader_.OpenError();
  missing_ = open_error && IsAbsent(*open_error);
}

bool SourceLines::Next(std::string_view& line) {
  if (!reader_.Next(line)) return false;
  ++line_;
  return true;
}

common::Error SourceLines::Fault(std::string_view what) const {
  std::string out = path_;
  out += " line ";
  out += std::to_string(line_);
  out += ": ";
  out += what;
  return common::Error{common::ErrorKind::kParse, std::move(out)};
}

std::expected<std::optional<std::string>, common::Error> ReadValue(const std::string& path) {
  // One value is one short record: the first read holds it. A proc/sys setting formats itself
  // again for the read that would find its end.
  auto text = common::ReadHostFile(path, 512);
  if (!text) {
    if (IsAbsent(text.error())) return std::nullopt;
    return std::unexpected(std::move(text.error()));
  }
  return std::string(common::TrimSpace(*text));
}

std::expected<std::optional<std::uint64_t>, common::Error> ReadUnsignedValue(
    const std::string& path) {
  return parsedValue<std::uint64_t>(path, ReadValue, common::parseUint);
}

std::expected<std::optional<std::int64_t>, common::Error> ReadSignedValue(const std::string& path) {
  return parsedValue<std::int64_t>(path, ReadValue, parseInt);
}

std::expected<std::optional<std::string>, common::Error> AttributeText(const std::string& path) {
  common::HostFile file(path);
  std::string text;
  char buf[4096];
  for (std::size_t got = 0; (got = file.Read(buf, sizeof buf)) != 0;) {
    text.append(buf, got);
    // Checked after each chunk, so the text overruns the bound by at most one buffer. Exactly
    // 65536 bytes still pass; with full reads, a longer file is refused on the seventeenth.
    if (text.size() > kMaxAttributeBytes) {
      return std::unexpected(common::Error{common::ErrorKind::kLimit, "read " + path + ": longer than " +
                                           std::to_string(kMaxAttributeBytes) + " bytes"});
    }
  }
  // Read gives 0 both at the end and on a failure, so only this check separates a complete text
  // from a cut one.
  if (const auto& failure = file.Failure()) {
    if (failure->kind == common::ErrorKind::kRead || failure->kind == common::ErrorKind::kOpen) {
      return std::nullopt;
    }
    return std::unexpected(*failure);
  }
  return std::string(common::TrimSpace(text));
}

std::expected<std::optional<std::int64_t>, common::Error> AttributeSigned(const std::string& path) {
  return parsedValue<std::int64_t>(path, AttributeText, parseInt);
}

std::expected<std::vector<std::string>, common::Error> NumberedEntries(const std::string& dir,
                                                                       std::string_view prefix) {
  auto names = DirectoryEntries(dir);
  if (!names) return names;
  std::erase_if(*names, [prefix](const std::string& name) {
    // The prefix test comes first, as it keeps the iterator below within the name. The size test
    // is needed because all_of is true of an empty range: without it plain "cpu" would stay as an
    // empty string.
    return !name.starts_with(prefix) || name.size() == prefix.size() ||
           !std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                        [](char c) { return c >= '0' && c <= '9'; });
  });
  for (auto& n : *names) n.erase(0, prefix.size());
  // Numeric order: shorter digit runs first, then as text (leading zeros are not the kernel's).
  std::sort(names->begin(), names->end(), [](const std::string& a, const std::string& b) {
    // With equal lengths, text order is numeric order. Comparing text alone would put "10" before
    // "2".
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  return names;
}

std::expected<std::vector<std::string>, common::Error> DirectoryEntries(const std::string& dir) {
  auto names = ListDirectory(dir);
  if (!names && IsAbsent(names.error())) return std::vector<std::string>{};
  return names;
}

namespace {

// A hex digit's value by byte, 0xFF for any other byte.
constexpr auto kHexDigit = [] {
  std::array<std::uint8_t, 256> digit{};
  // Zero is itself a digit's value, so the other bytes need a mark of their own, above 15.
  digit.fill(0xFF);
  for (unsigned c = 0; c < 10; ++c) digit['0' + c] = static_cast<std::uint8_t>(c);
  for (unsigned c = 0; c < 6; ++c) {
    digit['a' + c] = static_cast<std::uint8_t>(10 + c);
    digit['A' + c] = static_cast<std::uint8_t>(10 + c);
  }
  return digit;
}();

}  // namespace

std::expected<std::uint64_t, common::Error> parseHex(std::string_view s) {
  std::uint64_t v = 0;
  // Sixteen digits or fewer cannot pass 64 bits: one look-up a digit, as the per-CPU tables of
  // conntrack and softnet are many of them.
  if (!s.empty() && s.size() <= 16) {
    for (const char c : s) {
      // char may be signed; without the cast a byte from 0x80 up could give a negative index.
      const std::uint8_t d = kHexDigit[static_cast<unsigned char>(c)];
      if (d > 15) return std::unexpected(parseError("parseHex", s, "invalid syntax"));
      // Each digit shifts the value by four bits: "2A" gives 2, then 2 * 16 + 10 = 42.
      v = v << 4 | d;
    }
    return v;
  }
  // Only an empty text or one of more than sixteen characters gets here. Leading zeros add
  // nothing, so "00000000000000000001" is still 1.
  for (const char c : s) {
    unsigned d = 0;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::unexpected(parseError("parseHex", s, "invalid syntax"));
    }
    // Looked at before the shift, which would push the top four bits out. For "10000000000000000"
    // the first sixteen digits give 2^60, so the seventeenth is refused.
    if (v >> 60 != 0) return std::unexpected(parseError("parseHex", s, "value out of range"));
    v = v << 4 | d;
  }
  if (s.empty()) return std::unexpected(parseError("parseHex", s, "invalid syntax"));
  return v;
}

std::expected<std::int64_t, common::Error> parseInt(std::string_view s) {
  const std::string_view digits = s.starts_with('-') ? s.substr(1) : s;
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::unexpected(parseError("parseInt", s, "invalid syntax"));
  }
  std::int64_t v = 0;
  // The syntax is settled above, so a failure here is one of range. The sign is parsed with the
  // digits: -9223372036854775808 fits, while its magnitude alone would not.
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    return std::unexpected(parseError("parseInt", s, "value out of range"));
  }
  return v;
}

std::expected<double, common::Error> parseCounter(std::string_view s) {
  const bool negative = s.starts_with('-');
  std::uint64_t whole = 0;
  const char* p = s.data() + (negative ? 1 : 0);
  const char* const end = s.data() + s.size();
  const std::size_t n = common::ScanDigits(p, end, whole);
  if (n == 0 || p != end) return std::unexpected(parseError("parseCounter", s, "invalid syntax"));
  // Past 19 digits the scan may have wrapped; the kernel's counters are 64 bits at most.
  if (n > 19) {
    const auto exact = common::parseUint(s.substr(negative ? 1 : 0));
    if (!exact) return std::unexpected(parseError("parseCounter", s, "value out of range"));
    whole = *exact;
  }
  // Above 2^53 this rounds: 9007199254740993 becomes 9007199254740992.
  const auto v = static_cast<double>(whole);
  return negative ? -v : v;
}

bool MetricNamePart(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

}  // namespace app::metrics

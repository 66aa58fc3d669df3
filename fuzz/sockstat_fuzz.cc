// The sockstat collector's reader on an arbitrary file. Whatever the bytes: no crash, protocols
// make metric names, each protocol and key counts once, an error names the file and its line.
// For plain ASCII files a model gives the values, or the failing line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/collector_model.h"
#include "main/metrics/collectors/sockstat.h"

namespace {

// Keys outside this list are dropped from the model, but their values must still parse.
constexpr std::string_view kKeys[] = {"inuse", "orphan", "tw", "alloc", "mem", "memory"};

struct Model {
  std::optional<std::int64_t> used;
  // Kept in file order and in the same text form the entry point builds from the reader's records,
  // so the two vectors compare directly.
  std::vector<std::string> values;  // "PROTO key value"
  // Counts from 1, so 0 means no line failed.
  std::size_t failed_line = 0;
};

Model model(std::string_view file) {
  Model m;
  const auto lines = fuzz::TerminatedLines(file);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto f = fuzz::FieldsAscii(lines[i]);
    if (f.empty()) continue;
    std::string_view proto = f[0];
    const auto fail = [&] { m.failed_line = i + 1; };
    if (!proto.ends_with(':') || !fuzz::NamePartModel(proto.substr(0, proto.size() - 1))) {
      fail();
      return m;
    }
    proto.remove_suffix(1);
    for (std::size_t k = 1; k < f.size(); k += 2) {
      // Fields after the protocol come in pairs, and a key without a value fails the line: "TCP:
      // inuse 5 orphan" has four fields, so at k = 3 there is no f[4]. This runs before the key is
      // looked at, so a bad number fails the line even under an unknown key.
      const auto v = k + 1 < f.size() ? fuzz::IntModel(f[k + 1]) : std::nullopt;
      if (!v) {
        fail();
        return m;
      }
      if (proto == "sockets") {
        // The first "used" wins; a later one is ignored, though its value was still checked above.
        if (f[k] == "used" && !m.used) m.used = v;
        continue;
      }
      bool known = false;
      for (std::string_view key : kKeys) known = known || key == f[k];
      // The trailing space ends the key, so "TCP mem " does not match an earlier "TCP memory 3".
      const std::string prefix = std::string(proto) + " " + std::string(f[k]) + " ";
      bool seen = false;
      for (const auto& s : m.values) seen = seen || s.starts_with(prefix);
      if (known && !seen) m.values.push_back(prefix + std::to_string(*v));
    }
  }
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = fuzz::WriteInput("net/sockstat", data, size);
  const auto got = app::metrics::ReadSockstatFile(path);
  std::vector<std::string> values;
  if (got) {
    const std::optional<app::metrics::Sockstat>& s = *got;
    if (!s) fuzz::Fail("an existing file read as missing");
    for (const auto& v : s->Values) {
      fuzz::Check(fuzz::NamePartModel(v.Protocol), "protocol without a metric name", v.Protocol);
      const std::string s = v.Protocol + " " + v.Key + " " + std::to_string(v.Value);
      for (const auto& earlier : values) {
        fuzz::Check(!earlier.starts_with(v.Protocol + " " + v.Key + " "), "a key twice", s);
      }
      values.push_back(s);
    }
  } else {
    fuzz::CheckNamesFile(got.error(), path);
  }
  const std::string_view file = fuzz::AsView(data, size);
  if (!fuzz::IsPlainText(file)) return 0;
  const Model m = model(file);
  if (m.failed_line != 0) {
    fuzz::CheckFailsAt(got, path, m.failed_line);
    return 0;
  }
  if (!got) fuzz::Fail("a well-formed file failed", got.error().message);
  const std::optional<app::metrics::Sockstat>& s = *got;
  if (!s) fuzz::Fail("an existing file read as missing");
  fuzz::Check(s->SocketsUsed == m.used, "sockets used");
  // Vector equality also pins the order: records must come in the order the file first gives each
  // key.
  fuzz::Check(values == m.values, "values");
  return 0;
}

// The conntrack collector's statistics reader on an arbitrary file. Whatever the bytes: no crash,
// an error names the file. For plain ASCII files a model finds the columns by the header's names
// and gives their wrapping sums, or the failing line.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/collector_model.h"
#include "main/metrics/collectors/conntrack.h"

namespace {

// The index of a name here is also its index in values(), `at` and `sum`, so a reordering must be
// made in both lists.
constexpr std::string_view kNames[] = {"found",         "invalid", "ignore",     "insert",
                                       "insert_failed", "drop",    "early_drop", "search_restart"};

std::array<std::uint64_t, 8> values(const app::metrics::ConntrackStat& s) {
  return {s.Found,        s.Invalid, s.Ignore,    s.Insert,
          s.InsertFailed, s.Drop,    s.EarlyDrop, s.SearchRestart};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = fuzz::WriteInput("net/nf_conntrack", data, size);
  const auto got = app::metrics::ReadConntrackStat(path);
  fuzz::CheckReadOfExisting(got, path);

  const std::string_view file = fuzz::AsView(data, size);
  if (!fuzz::IsPlainText(file)) return 0;
  const auto lines = fuzz::TerminatedLines(file);
  // Returns 0 so that `return fail(n)` also ends the run once the reader's error is found to name
  // that line.
  const auto fail = [&](std::size_t line) {
    fuzz::CheckFailsAt(got, path, line);
    return 0;
  };
  // This error carries no line number, so the whole message is compared.
  if (lines.empty()) {
    if (got) fuzz::Fail("a file without lines read");
    fuzz::Check(got.error().message == path + ": no header line", "no header", got.error().message);
    return 0;
  }
  const auto header = fuzz::FieldsAscii(lines[0]);
  std::array<std::size_t, 8> at{};
  for (std::size_t n = 0; n < 8; ++n) {
    // header.size() stands for "not found". The scan runs from the right, so the leftmost of
    // repeated names wins: "found x found" gives 0.
    at[n] = header.size();
    for (std::size_t c = header.size(); c-- > 0;) {
      if (header[c] == kNames[n]) at[n] = c;
    }
    if (at[n] == header.size()) return fail(1);
  }
  std::array<std::uint64_t, 8> sum{};
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto f = fuzz::FieldsAscii(lines[i]);
    for (const auto field : f) {
      if (!fuzz::HexModel(field)) return fail(i + 1);
    }
    // A blank line has no fields and fails here too. Past this check each at[n] is a valid index
    // into `f`.
    if (f.size() != header.size()) return fail(i + 1);
    // Unsigned addition wraps at 64 bits: ffffffffffffffff plus 2 gives 1.
    for (std::size_t n = 0; n < 8; ++n) sum[n] += fuzz::HexModel(f[at[n]]).value_or(0);
  }
  // Fail does not return, so `*got` below holds a value.
  if (!got) fuzz::Fail("a well-formed file failed", got.error().message);
  const std::optional<app::metrics::ConntrackStat>& stat = *got;
  if (!stat) fuzz::Fail("an existing file read as missing");
  fuzz::Check(values(*stat) == sum, "column sums");
  return 0;
}

/*
 * Parses the one-line file-nr into two gauges. Absence travels as an empty optional inside a
 * successful result, so the collector can tell "nothing to write" from a failure.
 */
#include "main/metrics/collectors/filefd.h"

#include <string_view>

#include "internal/common/env.h"
#include "internal/common/text.h"
#include "main/metrics/collectors/source.h"
#include "main/metrics/registry.h"

namespace app::metrics {

std::expected<std::optional<Filefd>, common::Error> ReadFilefd(const std::string& path) {
  const auto read = ReadValue(path);
  if (!read) return std::unexpected(read.error());
  const std::optional<std::string>& text = *read;
  if (!text) return std::nullopt;
  common::Fields fields(*text);
  std::uint64_t values[3] = {};
  const auto malformed = [&] {
    return std::unexpected(common::Error{common::ErrorKind::kParse, path + ": not three numbers"});
  };
  int n = 0;
  for (std::string_view f; fields.Next(f);) {
    // Tested before the store, which keeps n within the array. It also precedes parsing, so a
    // fourth field is reported as a wrong count whatever it holds.
    if (n == 3) return malformed();
    const auto v = common::parseUint(f);
    if (!v) return std::unexpected(common::Error{common::ErrorKind::kParse, path + ": " + v.error().message});
    values[n++] = *v;
  }
  // Catches too few fields, none at all included.
  if (n != 3) return malformed();
  // The middle number must parse but is dropped: "899 0 5000" gives 899 and 5000.
  return Filefd{values[0], values[2]};
}

namespace collectors {

std::expected<void, common::Error> Filefd(Context& ctx) {
  static constexpr Family kAllocated{"node_filefd_allocated", Type::kGauge,
                                     "File handles the kernel has allocated."};
  static constexpr Family kMaximum{"node_filefd_maximum", Type::kGauge,
                                   "Most file handles the kernel will allocate (fs.file-max)."};
  const auto read = ReadFilefd(common::HostProcPath("sys/fs/file-nr"));
  if (!read) return std::unexpected(read.error());
  // Qualified because inside collectors the plain name Filefd means this function, not the struct.
  const std::optional<metrics::Filefd>& f = *read;
  if (!f) return {};
  ctx.out.Single(kAllocated, f->Allocated);
  ctx.out.Single(kMaximum, f->Maximum);
  return {};
}

}  // namespace collectors

}  // namespace app::metrics

#include "main/metrics/collectors/filefd.h"

#include <string_view>

#include "internal/common/text.h"
#include "main/metrics/collectors/source.h"

namespace app::metrics {

std::expected<std::optional<Filefd>, common::Error> ReadFilefd(const std::string& path) {
  const auto text = ReadValue(path);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::nullopt;
  common::Fields fields(**text);
  std::uint64_t values[3] = {};
  const auto malformed = [&] { return std::unexpected(common::Error{path + ": not three numbers"}); };
  int n = 0;
  for (std::string_view f; fields.Next(f);) {
    if (n == 3) return malformed();
    const auto v = common::parseUint(f);
    if (!v) return std::unexpected(common::Error{path + ": " + v.error().message});
    values[n++] = *v;
  }
  if (n != 3) return malformed();
  return Filefd{values[0], values[2]};
}

}  // namespace app::metrics

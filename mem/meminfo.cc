#include "mem/meminfo.h"

#include "internal/common/env.h"
#include "internal/common/text.h"

namespace mem {
namespace {

// `value` with every " kB" removed, and whether there was one. The kernel puts one at the end,
// which needs no copy.
std::string_view dropKilobytes(std::string_view value, std::string& scratch, bool& dropped) {
  constexpr std::string_view kUnit = " kB";
  const auto first = value.find(kUnit);
  dropped = first != std::string_view::npos;
  if (!dropped) return value;
  if (first + kUnit.size() == value.size()) return value.substr(0, first);
  scratch.clear();
  std::size_t from = 0;
  for (auto at = first; at != std::string_view::npos; at = value.find(kUnit, from)) {
    scratch.append(value.substr(from, at - from));
    from = at + kUnit.size();
  }
  scratch.append(value.substr(from));
  return scratch;
}

}  // namespace

MeminfoReader::MeminfoReader() : lines_(common::HostProcPath("meminfo")) {}

std::expected<MeminfoValue, common::Error> MeminfoReader::generalValue(std::string_view rest) {
  MeminfoValue value;
  const std::string_view text = dropKilobytes(common::TrimSpace(rest), scratch_, value.Kilobytes);
  auto number = common::parseUint(text);
  if (!number) return std::unexpected(std::move(number.error()));
  value.Number = *number;
  return value;
}

}  // namespace mem

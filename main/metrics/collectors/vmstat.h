#pragma once
// The vmstat collector: the kernel's virtual-memory event counters (node_vmstat_<name>) from
// vmstat, the fields that alerts and dashboards commonly read.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.h"
#include "main/metrics/collectors/source.h"
#include "main/metrics/registry.h"

namespace app::metrics {

// The default field set: pages paged in and out, pages swapped in and out, page faults of every
// kind (minor, major, ...), and OOM kills.
[[nodiscard]] bool DefaultVmstatField(std::string_view name);

// The "name value" lines of the vmstat file at `path` that `keep` selects, in the file's order; a
// name given twice counts once. A missing file gives none.
[[nodiscard]] std::expected<std::vector<NamedCounter>, common::Error> ReadVmstat(
    const std::string& path, const NameFilter& keep = DefaultVmstatField);

}  // namespace app::metrics

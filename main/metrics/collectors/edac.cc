// The edac collector: the memory errors each EDAC memory controller counted, correctable and not,
// in total and per chip-select row, with the errors no row could be named for under csrow
// "unknown" (node_edac_correctable_errors_total, node_edac_uncorrectable_errors_total,
// node_edac_csrow_correctable_errors_total, node_edac_csrow_uncorrectable_errors_total), from
// devices/system/edac/mc in sysfs (Documentation/ABI/testing/sysfs-devices-edac).

#include <string>
#include <vector>

#include "internal/common/env.h"
#include "internal/common/hostfile.h"
#include "internal/common/text.h"
#include "main/metrics/collectors/source.h"
#include "main/metrics/registry.h"

namespace app::metrics {
namespace {

struct Row {
  std::string Csrow;  // its number, or "unknown"
  std::uint64_t Correctable = 0;
  std::uint64_t Uncorrectable = 0;
};

// What one mcN directory yields. Both totals are the controller's own counters, not sums over
// Rows, and the two can disagree. Rows holds the numbered rows in the order they were listed, then
// the "unknown" one.
struct Controller {
  std::string Number;
  std::uint64_t Correctable = 0;
  std::uint64_t Uncorrectable = 0;
  std::vector<Row> Rows;
};

// A counter of `dir`; a file that is absent or not a number fails.
std::expected<std::uint64_t, common::Error> counter(const common::HostDir& dir,
                                                    std::string_view name) {
  const auto text = dir.Read(name);
  if (!text) return std::unexpected(text.error());
  // Sysfs ends an attribute with a newline, which is trimmed so that parseUint sees digits alone.
  const auto v = common::parseUint(common::TrimSpace(*text));
  // The parser's message quotes only the text it refused, so the file's path is put in front to
  // tell which counter of which controller or row was bad.
  if (!v) {
    return std::unexpected(common::Error{
        common::ErrorKind::kParse, dir.Path() + "/" + std::string(name) + ": " + v.error().message});
  }
  return *v;
}

// Reads base/mcN in full or fails: one bad counter, of the controller or of a row, drops the whole
// controller, and no partly filled one is returned. `number` is the bare suffix, so "0" leads to
// base/mc0.
std::expected<Controller, common::Error> readController(const std::string& base,
                                                        const std::string& number) {
  Controller c;
  c.Number = number;
  const std::string path = base + "/mc" + number;
  const common::HostDir dir(path);
  if (const auto& failure = dir.Failure()) return std::unexpected(*failure);
  // Paired by index with the names below: the pointers lead into c, so ce_count lands in
  // Correctable and ue_count in Uncorrectable. The two arrays must keep the same order.
  std::uint64_t* const totals[] = {&c.Correctable, &c.Uncorrectable};
  const std::string_view names[] = {"ce_count", "ue_count"};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto v = counter(dir, names[i]);
    if (!v) return std::unexpected(v.error());
    *totals[i] = *v;
  }
  // The entries come back without their prefix, so "csrow" is put back for the path, as in
  // mc0/csrow1, while the bare "1" becomes the label.
  const auto rows = NumberedEntries(path, "csrow");
  if (!rows) return std::unexpected(rows.error());
  for (const std::string& n : *rows) {
    std::string row_path = path;
    row_path += "/csrow";
    row_path += n;
    const common::HostDir row(row_path);
    if (const auto& failure = row.Failure()) return std::unexpected(*failure);
    const auto ce = counter(row, "ce_count");
    if (!ce) return std::unexpected(ce.error());
    const auto ue = counter(row, "ue_count");
    if (!ue) return std::unexpected(ue.error());
    c.Rows.push_back({n, *ce, *ue});
  }
  // Errors the controller could not place in a row. They are appended after the loop, so "unknown"
  // comes last, and a controller without any csrow directory still has this one row.
  const auto ce = counter(dir, "ce_noinfo_count");
  if (!ce) return std::unexpected(ce.error());
  const auto ue = counter(dir, "ue_noinfo_count");
  if (!ue) return std::unexpected(ue.error());
  c.Rows.push_back({"unknown", *ce, *ue});
  return c;
}

}  // namespace

namespace collectors {

// Reads every controller first and then writes four families from what was kept.
std::expected<void, common::Error> Edac(Context& ctx) {
  static constexpr Family kCe{"node_edac_correctable_errors_total", Type::kCounter,
                              "Correctable memory errors the memory controller counted."};
  static constexpr Family kUe{"node_edac_uncorrectable_errors_total", Type::kCounter,
                              "Uncorrectable memory errors the memory controller counted."};
  static constexpr Family kRowCe{
      "node_edac_csrow_correctable_errors_total", Type::kCounter,
      "Correctable memory errors of one chip-select row (unknown: no row could be named)."};
  static constexpr Family kRowUe{
      "node_edac_csrow_uncorrectable_errors_total", Type::kCounter,
      "Uncorrectable memory errors of one chip-select row (unknown: no row could be named)."};
  const std::string base = common::HostSysPath("devices/system/edac/mc");
  const auto numbers = NumberedEntries(base, "mc");
  if (!numbers) return std::unexpected(numbers.error());
  // Nothing goes to ctx.out until all controllers are read, so a failure in mc1 returns its error
  // without leaving samples of mc0 behind.
  std::vector<Controller> controllers;
  for (const std::string& n : *numbers) {
    auto c = readController(base, n);
    if (!c) return std::unexpected(std::move(c.error()));
    controllers.push_back(std::move(*c));
  }
  // The text format wants the samples of a family in one group, so the controllers are walked once
  // per family instead of writing all four figures of a controller together.
  ctx.out.Begin(kCe);
  for (const Controller& c : controllers) ctx.out.Add({{"controller", c.Number}}, c.Correctable);
  ctx.out.Begin(kUe);
  for (const Controller& c : controllers) ctx.out.Add({{"controller", c.Number}}, c.Uncorrectable);
  ctx.out.Begin(kRowCe);
  for (const Controller& c : controllers) {
    for (const Row& r : c.Rows) {
      ctx.out.Add({{"controller", c.Number}, {"csrow", r.Csrow}}, r.Correctable);
    }
  }
  ctx.out.Begin(kRowUe);
  for (const Controller& c : controllers) {
    for (const Row& r : c.Rows) {
      ctx.out.Add({{"controller", c.Number}, {"csrow", r.Csrow}}, r.Uncorrectable);
    }
  }
  return {};
}

}  // namespace collectors

}  // namespace app::metrics

/*
 * Turns mdstat into MdArray records and writes them as five gauge families. ReadMdstat keeps at
 * most one array open: a header line opens it through readHeader, the indented lines below go to
 * readDetail, and finish closes it at the next unindented line or at the end, deriving what the
 * lines did not give. Mdadm reads the whole file before it writes, so a malformed line produces an
 * error and no samples. It then walks the arrays once for each family, which keeps a family's
 * samples together.
 */
#include "main/metrics/collectors/mdadm.h"

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "internal/common/env.h"
#include "internal/common/text.h"
#include "main/metrics/collectors/source.h"
#include "main/metrics/registry.h"
#include "main/metrics/sources.h"

namespace app::metrics {
namespace {

// None of these is a prefix of another, so the order of the search in syncWord does not matter.
constexpr std::array<std::string_view, 4> kSyncWords = {"resync", "recovery", "check", "reshape"};

// An array while its lines are still being read. The flags are needed because 0 is a valid count:
// they tell a figure that was read from one that never came, and let the first of each win.
struct Parsing {
  MdArray array;
  bool has_figure = false;  // the "[required/active]" of a redundant array
  bool has_blocks = false;
  std::uint64_t members = 0;  // listed devices that are neither failed nor spare
};

// "<open><a>/<b><close>" with both numbers parsed: the "[2/1]" figure or the "(done/total)" of a
// progress line. nullopt when `field` has another shape; an error when a number overflows.
std::expected<std::optional<std::pair<std::uint64_t, std::uint64_t>>, common::Error> slashPair(
    std::string_view field, char open, char close) {
  // Five characters is the shortest match, as in "[2/1]". The size test also has to come first,
  // since front() and back() must not be called on an empty field.
  if (field.size() < 5 || field.front() != open || field.back() != close) return std::nullopt;
  const std::string_view inner = field.substr(1, field.size() - 2);
  const std::size_t slash = inner.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view a = inner.substr(0, slash);
  const std::string_view b = inner.substr(slash + 1);
  // Checked before parseUint so that a field of another shape is no error. "[1/2/3]" splits at the
  // first slash, leaves "2/3" as the second part and yields nullopt; only digits that do not fit
  // reach the error return.
  const auto digits = [](std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (!digits(a) || !digits(b)) return std::nullopt;
  const auto x = common::parseUint(a);
  if (!x) return std::unexpected(x.error());
  const auto y = common::parseUint(b);
  if (!y) return std::unexpected(y.error());
  return std::pair{*x, *y};
}

// The sync operation `field` names ("resync", or "resync=DELAYED" and the like), or empty.
std::string_view syncWord(std::string_view field, std::string_view next) {
  for (const std::string_view w : kSyncWords) {
    if (!field.starts_with(w)) continue;
    // The word counts only with a "=" right behind it. "resync=DELAYED" has it at index 6 of the
    // field itself; a bare "check" needs the next field to start with it. A word without it, or
    // with other letters after it, is no operation.
    if (field.size() == w.size() ? next.starts_with('=') : field[w.size()] == '=') return w;
  }
  return {};
}

// The header line of an array, whose first two fields (name and ":") the caller has read.
std::expected<void, common::Error> readHeader(const SourceLines& lines, common::Fields& fields,
                                              Parsing& p) {
  std::string_view state;
  if (!fields.Next(state)) return std::unexpected(lines.Fault("an array without a state"));
  if (state == "active") {
    p.array.Active = true;
  } else if (state != "inactive") {
    return std::unexpected(lines.Fault("unknown array state " + common::Quote(state)));
  }
  // Then "(read-only)" or "(auto-read-only)", the personality, and the devices "sda1[0](F)".
  for (std::string_view f; fields.Next(f);) {
    // Only devices have a bracket after a name, so the personality and "(read-only)" are passed
    // over here.
    const std::size_t bracket = f.find('[');
    if (bracket == std::string_view::npos || bracket == 0) continue;
    const std::string_view flags = f.substr(bracket);
    // For "sda1[0](F)" the flags are "[0](F)". Failed is tested before spare, so a device with
    // both marks is counted once, as failed.
    if (flags.find("(F)") != std::string_view::npos) {
      ++p.array.DisksFailed;
    } else if (flags.find("(S)") != std::string_view::npos) {
      ++p.array.DisksSpare;
    } else {
      ++p.members;
    }
  }
  return {};
}

// One indented line of the array being read: its size, its figure, its progress.
std::expected<void, common::Error> readDetail(const SourceLines& lines, std::string_view line,
                                              Parsing& p) {
  common::Fields fields(line);
  std::string_view prev, f;
  // prev is updated in the loop's step, so it also moves on after a continue; the size needs it,
  // as its number precedes the word "blocks".
  for (std::size_t i = 0; fields.Next(f); ++i, prev = f) {
    if (i == 1 && f == "blocks" && !p.has_blocks) {
      const auto n = common::parseUint(prev);
      if (!n) return std::unexpected(lines.Fault(n.error().message));
      p.array.Blocks = *n;
      p.has_blocks = true;
      continue;
    }
    const auto figure = slashPair(f, '[', ']');
    if (!figure) return std::unexpected(lines.Fault(figure.error().message));
    if (const auto& required_active = *figure; required_active && !p.has_figure) {
      p.array.DisksRequired = required_active->first;
      p.array.DisksActive = required_active->second;
      p.has_figure = true;
      continue;
    }
    const auto progress = slashPair(f, '(', ')');
    if (!progress) return std::unexpected(lines.Fault(progress.error().message));
    // The pair counts only once the operation has been found, which stands before it on the
    // progress line. Of "(done/total)" only the first number is kept.
    if (const auto& done_total = *progress; done_total && !p.array.Sync.empty()) {
      p.array.BlocksSynced = done_total->first;
      continue;
    }
    if (p.array.Sync.empty()) {
      // The word and its "=" may be one field or two: "check =  5.1%", "resync=DELAYED".
      std::string_view next;
      // Looks ahead on a copy, so the loop still visits the next field itself.
      common::Fields ahead = fields;
      ahead.Next(next);
      p.array.Sync = std::string(syncWord(f, next));
    }
  }
  return {};
}

// Moves the array out of `p`, so the caller must not use it again: ReadMdstat resets or replaces
// it, or returns.
MdArray finish(Parsing& p) {
  MdArray a = std::move(p.array);
  // One working and one failed raid0 member give 2 required and 1 active. An inactive array
  // without a figure keeps both at 0.
  if (!p.has_figure && a.Active) {
    // Without redundancy every listed member is needed; a failed one is needed and not active.
    a.DisksRequired = p.members + a.DisksFailed;
    a.DisksActive = p.members;
  }
  // For these three the done figure stands, and stays 0 when the line gave none. With no
  // operation, or during a reshape, the whole size counts as in sync, replacing any done figure
  // read.
  if (a.Sync != "resync" && a.Sync != "recovery" && a.Sync != "check") a.BlocksSynced = a.Blocks;
  return a;
}

}  // namespace

std::expected<std::vector<MdArray>, common::Error> ReadMdstat(const std::string& path) {
  std::vector<MdArray> arrays;
  SourceLines lines(path);
  if (lines.Missing()) return arrays;
  std::optional<Parsing> current;
  std::string_view line;
  while (lines.Next(line)) {
    if (line.empty()) continue;
    if (common::SpaceLen(line, 0) != 0) {
      // Indented lines with no array open belong to nothing that is reported and are dropped.
      if (current) {
        if (auto done = readDetail(lines, line, *current); !done) return std::unexpected(done.error());
      }
      continue;
    }
    // Not indented: an array's header, or "Personalities : ...", "unused devices: ...".
    common::Fields fields(line);
    std::string_view name, colon;
    // "Personalities : ..." has the shape of a header and is excluded by name. "unused devices:
    // ..." fails on its second field, "devices:". Either way the open array ends here.
    if (!fields.Next(name) || !fields.Next(colon) || colon != ":" || name == "Personalities") {
      if (current) arrays.push_back(finish(*current));
      current.reset();
      continue;
    }
    if (current) arrays.push_back(finish(*current));
    current.emplace();
    current->array.Name = std::string(name);
    if (auto done = readHeader(lines, fields, *current); !done) return std::unexpected(done.error());
  }
  // Checked before the last array is added, so a reading that broke off is an error and not a
  // shorter list.
  if (const auto& failure = lines.Failure()) return std::unexpected(*failure);
  if (current) arrays.push_back(finish(*current));
  return arrays;
}

namespace collectors {

std::expected<void, common::Error> Mdadm(Context& ctx) {
  static constexpr Family kState{"node_md_state", Type::kGauge,
                                 "Whether the md array is in this state (1) or not (0)."};
  static constexpr Family kDisks{"node_md_disks", Type::kGauge,
                                 "Member devices of the md array in this state."};
  static constexpr Family kRequired{"node_md_disks_required", Type::kGauge,
                                    "Devices the md array needs to be complete."};
  static constexpr Family kBlocks{"node_md_blocks", Type::kGauge,
                                  "Size of the md array, in 1 KiB blocks."};
  static constexpr Family kSynced{
      "node_md_blocks_synced", Type::kGauge,
      "Blocks of the md array in sync: below its size while a resync, recovery or check runs."};
  const auto arrays = ReadMdstat(common::HostProcPath("mdstat"));
  if (!arrays) return std::unexpected(arrays.error());
  // The key is a view into each array's Name, so `arrays` has to outlive `unique`.
  const auto unique = UniqueBy(*arrays, [](const MdArray& a) -> std::string_view { return a.Name; });

  ctx.out.Begin(kState);
  for (const auto& [name, a] : unique) {
    const bool syncing = a->Active && (a->Sync == "resync" || a->Sync == "recovery" ||
                                       a->Sync == "check");
    // Exactly one of the five is true for an array. A reshape has no state of its own and counts
    // as active; a resync that only waits already counts as resync.
    const std::pair<std::string_view, bool> states[] = {
        {"active", a->Active && !syncing},
        {"inactive", !a->Active},
        {"recovering", a->Active && a->Sync == "recovery"},
        {"resync", a->Active && a->Sync == "resync"},
        {"check", a->Active && a->Sync == "check"},
    };
    // The states that are off are written as 0, so an array's set of series stays the same when
    // its state changes.
    for (const auto& [state, on] : states) {
      ctx.out.Add({{"device", name}, {"state", state}}, on ? 1 : 0);
    }
  }
  ctx.out.Begin(kDisks);
  for (const auto& [name, a] : unique) {
    ctx.out.Add({{"device", name}, {"state", "active"}}, a->DisksActive);
    ctx.out.Add({{"device", name}, {"state", "failed"}}, a->DisksFailed);
    ctx.out.Add({{"device", name}, {"state", "spare"}}, a->DisksSpare);
  }
  ctx.out.Begin(kRequired);
  for (const auto& [name, a] : unique) ctx.out.Add({{"device", name}}, a->DisksRequired);
  ctx.out.Begin(kBlocks);
  for (const auto& [name, a] : unique) ctx.out.Add({{"device", name}}, a->Blocks);
  ctx.out.Begin(kSynced);
  for (const auto& [name, a] : unique) ctx.out.Add({{"device", name}}, a->BlocksSynced);
  return {};
}

}  // namespace collectors

}  // namespace app::metrics

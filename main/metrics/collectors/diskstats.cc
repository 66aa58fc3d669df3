// diskstats: each block device's I/O counters from the diskstats file, and its identity from the
// udev database (HOST_ROOT/run/udev/data), for the devices the filter keeps.

#include "main/metrics/collectors/diskstats.h"

#include <string>
#include <unordered_set>
#include <vector>

#include "internal/common/env.h"
#include "internal/common/hostfile.h"
#include "internal/common/lines.h"
#include "internal/common/text.h"
#include "main/metrics/registry.h"
#include "main/metrics/sources.h"

namespace app::metrics::collectors {
namespace {

// How each counter is written: its family, and how the kernel's unit (sectors of 512 bytes,
// milliseconds) becomes the family's.
enum class Unit : std::uint8_t { kCount, kSectorBytes, kMilliseconds };
// What one counter column turns into. The unit concerns the conversion alone; the family's name
// and help text must already speak of the converted unit.
struct Column {
  Family family;
  Unit unit = Unit::kCount;
};

// Short names that keep the rows of the table below narrow.
constexpr Unit kSectorBytes = Unit::kSectorBytes;
constexpr Unit kMilliseconds = Unit::kMilliseconds;

// Indexed by the counter's position after the device name, the same index as in DiskLine::counters
// and Disk::counters. The rows must stay in the kernel's column order: swapping two would publish
// one counter under the other's name. Discarded sectors are a plain count, as their family is
// named for sectors, not bytes.
constexpr Column kColumns[17] = {
    {{"node_disk_reads_completed_total", Type::kCounter, "Reads completed."}, Unit::kCount},
    {{"node_disk_reads_merged_total", Type::kCounter, "Adjacent reads merged into one."}, Unit::kCount},
    {{"node_disk_read_bytes_total", Type::kCounter, "Bytes read."}, kSectorBytes},
    {{"node_disk_read_time_seconds_total", Type::kCounter, "Seconds spent on reads."},
     kMilliseconds},
    {{"node_disk_writes_completed_total", Type::kCounter, "Writes completed."}, Unit::kCount},
    {{"node_disk_writes_merged_total", Type::kCounter, "Adjacent writes merged into one."}, Unit::kCount},
    {{"node_disk_written_bytes_total", Type::kCounter, "Bytes written."}, kSectorBytes},
    {{"node_disk_write_time_seconds_total", Type::kCounter, "Seconds spent on writes."},
     kMilliseconds},
    {{"node_disk_io_now", Type::kGauge, "Requests in flight."}, Unit::kCount},
    {{"node_disk_io_time_seconds_total", Type::kCounter,
      "Seconds with at least one request in flight."},
     kMilliseconds},
    {{"node_disk_io_time_weighted_seconds_total", Type::kCounter,
      "Seconds of requests in flight, summed over the requests (queue time)."},
     kMilliseconds},
    {{"node_disk_discards_completed_total", Type::kCounter, "Discards completed."}, Unit::kCount},
    {{"node_disk_discards_merged_total", Type::kCounter, "Adjacent discards merged into one."}, Unit::kCount},
    {{"node_disk_discarded_sectors_total", Type::kCounter, "Sectors discarded."}, Unit::kCount},
    {{"node_disk_discard_time_seconds_total", Type::kCounter, "Seconds spent on discards."},
     kMilliseconds},
    {{"node_disk_flush_requests_total", Type::kCounter, "Flush requests completed."}, Unit::kCount},
    {{"node_disk_flush_requests_time_seconds_total", Type::kCounter,
      "Seconds spent on flush requests."},
     kMilliseconds},
};

// The value carries nothing here; the information is in the labels, which can be joined to the
// other families by device.
constexpr Family kInfo{"node_disk_info", Type::kGauge,
                       "The device's numbers and its identity from udev, always 1."};
constexpr Family kMapper{"node_disk_device_mapper_info", Type::kGauge,
                         "The device-mapper names of the device from udev, always 1."};
constexpr Family kRotation{"node_disk_ata_rotation_rate_rpm", Type::kGauge,
                           "Rotation rate of an ATA disk (0 for solid state), from udev."};
constexpr Family kWriteCache{"node_disk_ata_write_cache", Type::kGauge,
                             "Whether an ATA disk has a write cache, from udev."};
constexpr Family kWriteCacheOn{"node_disk_ata_write_cache_enabled", Type::kGauge,
                               "Whether an ATA disk's write cache is on, from udev."};

// The udev properties that become labels or values.
enum Property : std::uint8_t {
  // These values index both kPropertyNames and Disk::udev, so a new property needs its name at the
  // same position in that array.
  kIdPath,
  kIdWwn,
  kIdModel,
  kIdSerialShort,
  kIdRevision,
  kDmName,
  kDmUuid,
  kDmVgName,
  kDmLvName,
  kDmLvLayer,
  kIdAta,
  kIdAtaRotation,
  kIdAtaWriteCache,
  kIdAtaWriteCacheEnabled,
  // Not a property but their number, which sizes the two arrays; it must stay last.
  kProperties
};
// In the order of Property. The compiler rejects a name too many, but not two that are swapped,
// nor one left out.
constexpr std::string_view kPropertyNames[kProperties] = {
    "ID_PATH",   "ID_WWN",      "ID_MODEL",    "ID_SERIAL_SHORT",          "ID_REVISION",
    "DM_NAME",   "DM_UUID",     "DM_VG_NAME",  "DM_LV_NAME",               "DM_LV_LAYER",
    "ID_ATA",    "ID_ATA_ROTATION_RATE_RPM",   "ID_ATA_WRITE_CACHE", "ID_ATA_WRITE_CACHE_ENABLED"};

// A kept device. It owns its strings because the views in a DiskLine point into the line being
// read, while the disks are written after all lines have been gone through.
struct Disk {
  std::string name;
  std::string major;
  std::string minor;
  std::array<std::uint64_t, 17> counters{};
  // How many entries of counters the line supplied; the rest are 0 as filler and are not written.
  std::size_t count = 0;
  // An empty string stands both for a property udev does not give and for one given without a
  // value.
  std::array<std::string, kProperties> udev;
};

// The "E:KEY=VALUE" lines of the device's udev record; none when udev keeps no record of it.
void readUdev(const std::string& dir, Disk& d) {
  // The record is named by device numbers, not by device name: b8:0 for the block device with
  // major 8 and minor 0.
  const auto text = common::ReadHostFile(dir + "/b" + d.major + ":" + d.minor);
  // A record that cannot be read is not an error: the device keeps its counters, and its identity
  // labels stay empty.
  if (!text) return;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    // A last line without a newline has been taken whole by the substr above; emptying the rest
    // then ends the loop.
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    if (!line.starts_with("E:")) continue;
    line.remove_prefix(2);
    // Splits at the first equals sign, so a value may contain others.
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // Properties that are not in the table match nothing and are dropped. If a key is repeated,
    // the later value replaces the earlier.
    for (std::size_t p = 0; p < kProperties; ++p) {
      if (kPropertyNames[p] == line.substr(0, eq)) d.udev[p] = std::string(line.substr(eq + 1));
    }
  }
}

// A udev value that is a number, as node exporter reads it.
std::optional<double> number(const std::string& s) {
  // Empty and unparsable values both give nothing, so a strange property costs one sample and not
  // the scrape.
  if (s.empty()) return std::nullopt;
  const auto v = common::parseFloat(s);
  if (!v) return std::nullopt;
  return *v;
}

}  // namespace

std::expected<DiskLine, common::Error> ParseDiskstatsLine(std::string_view line) {
  DiskLine d;
  common::Fields fields(line);
  // No first field means a blank line, returned as a success with the name still empty.
  if (!fields.Next(d.major)) return d;  // blank
  if (!fields.Next(d.minor) || !fields.Next(d.name)) {
    return std::unexpected(common::Error{common::ErrorKind::kParse, "diskstats line without a device name"});
  }
  std::string_view f;
  // Stops when the array is full, so columns a newer kernel might append after the seventeenth are
  // ignored.
  while (d.count < d.counters.size() && fields.Next(f)) {
    const auto v = common::parseUint(f);
    if (!v) return std::unexpected(v.error());
    d.counters[d.count++] = *v;
  }
  // The count is checked against the minimum alone: 11, 15 and 17 pass, and so does a number in
  // between.
  if (d.count < 11) {
    return std::unexpected(common::Error{common::ErrorKind::kParse, "diskstats line for " + std::string(d.name) + " has " +
                                         std::to_string(d.count) + " counters, not 11 or more"});
  }
  return d;
}

// Works in three steps: keep the wanted devices, add their udev properties, then write family by
// family. Parsing is finished before the first Begin, so a malformed line leaves no partial
// output.
std::expected<void, common::Error> Diskstats(Context& ctx) {
  common::LineReader reader(common::HostProcPath("diskstats"));
  if (const auto& open = reader.OpenError()) {
    // A system without the file has no disks to report, which is a success with nothing written;
    // other failures to open it are errors.
    if (IsAbsent(*open)) return {};
    return std::unexpected(*open);
  }
  std::vector<Disk> disks;
  std::unordered_set<std::string> written;  // the names as label values, to find repeats
  std::string_view line;
  while (reader.Next(line)) {
    const auto parsed = ParseDiskstatsLine(line);
    // Parsing comes before the filter, so a malformed line fails the scrape even if its device
    // would have been left out.
    if (!parsed) return std::unexpected(parsed.error());
    if (parsed->name.empty() || !ctx.settings.diskstats_devices(parsed->name)) continue;
    // A device once, as the kernel lists it (and names alike once written, once too).
    if (!written.insert(WrittenLabelValue(parsed->name)).second) continue;
    // The reference is used within this iteration only; the next emplace_back may move the
    // elements.
    Disk& d = disks.emplace_back();
    d.name = parsed->name;
    d.major = parsed->major;
    d.minor = parsed->minor;
    d.counters = parsed->counters;
    d.count = parsed->count;
  }
  // The loop also ends when reading breaks off, so this check keeps a cut-short device list from
  // passing as complete.
  if (auto failed = reader.ReportedFailure()) return std::unexpected(*failed);

  const std::string udev_dir = common::HostRoot({"run/udev/data"});
  // Done after filtering, so that no udev record is opened for a device that is not written.
  for (Disk& d : disks) readUdev(udev_dir, d);

  for (std::size_t c = 0; c < std::size(kColumns); ++c) {
    ctx.out.Begin(kColumns[c].family);
    for (const Disk& d : disks) {
      // A column the kernel did not write gives no sample instead of a misleading 0: with 11
      // counters, the discard and flush families (indexes 11 to 16) skip this device.
      if (c >= d.count) continue;
      const std::uint64_t v = d.counters[c];
      switch (kColumns[c].unit) {
        case Unit::kCount:
          ctx.out.Add({{"device", d.name}}, v);
          break;
        case Unit::kSectorBytes:
          // Exact below 2^55 sectors; beyond, a double.
          if (v < (std::uint64_t{1} << 55)) {
            // 16 sectors give 8192 bytes. From 2^55 sectors on, the product would reach 2^64 and
            // wrap around in 64 bits.
            ctx.out.Add({{"device", d.name}}, v * 512);
          } else {
            ctx.out.Add({{"device", d.name}}, static_cast<double>(v) * 512);
          }
          break;
        case Unit::kMilliseconds:
          // Divided, not multiplied by 0.001: the quotient is the double nearest the exact
          // seconds, which the writer then spells as the plain decimal it is.
          ctx.out.Add({{"device", d.name}}, static_cast<double>(v) / 1000);
          break;
      }
    }
  }
  // Written for each kept device, even without a udev record: the labels from udev are then empty,
  // while major and minor come from the diskstats line.
  ctx.out.Begin(kInfo);
  for (const Disk& d : disks) {
    ctx.out.Add({{"device", d.name},
                 {"major", d.major},
                 {"minor", d.minor},
                 {"model", d.udev[kIdModel]},
                 {"path", d.udev[kIdPath]},
                 {"revision", d.udev[kIdRevision]},
                 {"serial", d.udev[kIdSerialShort]},
                 {"wwn", d.udev[kIdWwn]}},
                1);
  }
  ctx.out.Begin(kMapper);
  for (const Disk& d : disks) {
    // A device without DM_NAME is not treated as a device-mapper device. Once the name is there,
    // the other labels may be empty.
    if (d.udev[kDmName].empty()) continue;
    ctx.out.Add({{"device", d.name},
                 {"lv_layer", d.udev[kDmLvLayer]},
                 {"lv_name", d.udev[kDmLvName]},
                 {"name", d.udev[kDmName]},
                 {"uuid", d.udev[kDmUuid]},
                 {"vg_name", d.udev[kDmVgName]}},
                1);
  }
  // The three ATA gauges differ just in family and property, so one loop serves them all.
  const std::pair<const Family&, Property> ata[] = {
      {kRotation, kIdAtaRotation}, {kWriteCache, kIdAtaWriteCache},
      {kWriteCacheOn, kIdAtaWriteCacheEnabled}};
  for (const auto& [family, property] : ata) {
    ctx.out.Begin(family);
    for (const Disk& d : disks) {
      // These gauges need ID_ATA to be exactly 1, whatever the other properties say.
      if (d.udev[kIdAta] != "1") continue;
      // The condition tests whether there is a number, not whether it is nonzero, so a rotation
      // rate of 0 is still written.
      if (const auto v = number(d.udev[property])) ctx.out.Add({{"device", d.name}}, *v);
    }
  }
  return {};
}

}  // namespace app::metrics::collectors

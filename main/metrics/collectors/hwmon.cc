/*
 * Turns the attribute files of the hwmon chips into metric families. For each chip directory the
 * collector works out a chip label, then reads that directory and its device's; file names are
 * parsed into family, sensor and scale, and contents into numbers. Readings gathers the values by
 * family, because files arrive chip by chip while the output has each family in one block. Nothing
 * is written before all chips have been read, so a directory that fails ends the collection
 * without partial output.
 */
#include "main/metrics/collectors/hwmon.h"

#include <algorithm>
#include <charconv>
#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/common/env.h"
#include "internal/common/hostfile.h"
#include "internal/common/text.h"
#include "main/metrics/collectors/source.h"
#include "main/metrics/registry.h"
#include "main/metrics/sources.h"

namespace app::metrics {
namespace {

bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The unit suffix and factor of item `item` of a sensor of kind `type`, which is known.
std::pair<std::string_view, double> unitOf(std::string_view type, std::string_view item) {
  if (type == "in" || type == "cpu") return {"_volts", 1e-3};
  if (type == "temp") return item == "type" ? std::pair{"", 1.0} : std::pair{"_celsius", 1e-3};
  if (type == "curr") return {"_amps", 1e-3};
  if (type == "power") {
    // A prefix match, so that average_interval_min and average_interval_max count as times too and
    // do not fall through to watts.
    if (item.starts_with("average_interval")) return {"_seconds", 1e-3};
    if (item == "accuracy") return {"", 1e-6};
    return {"_watt", 1e-6};
  }
  if (type == "energy") return {"_joule_total", 1e-6};
  if (type == "humidity") return {"", 1e-6};
  if (type == "fan") {
    const bool speed = item == "input" || item == "min" || item == "max" || item == "target";
    return {speed ? "_rpm" : "", 1.0};
  }
  return {"", 1.0};  // pwm, intrusion
}

// A reading as the file holds it (one trailing line feed already taken off): a decimal number,
// with an optional sign, fraction and exponent. Anything else, blanks included, is no reading.
std::optional<double> readingOf(std::string_view text) {
  // from_chars accepts a minus but no plus, so "+45000" would otherwise be refused.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  double v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // Stopping short of the end means trailing text: "45 C" is no reading, and neither is a number
  // out of double's range.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// The chip label of hwmon directory `dir`: its device's bus directory and name, as
// "platform_coretemp_0"; without a device its name attribute, else the directory's own name.
std::string chipOf(const std::string& dir, const std::optional<std::string>& name) {
  std::error_code ec;
  // Resolves the link, since the label needs the target's names: a path ending in
  // platform/coretemp.0 gives "platform" and "coretemp.0", joined and cleaned to
  // "platform_coretemp_0". A missing link sets `ec` instead of throwing and leads to the
  // fallbacks.
  const std::filesystem::path device = std::filesystem::canonical(dir + "/device", ec);
  if (!ec && device.has_parent_path()) {
    return HwmonLabelName(device.parent_path().filename().string() + "_" +
                          device.filename().string());
  }
  if (name) return HwmonLabelName(common::TrimSpace(*name));
  return HwmonLabelName(std::filesystem::path(dir).filename().string());
}

struct Series {
  std::string chip;
  std::string sensor;
  double value;
};

struct Collected {
  Family family;
  std::vector<Series> series;
};

// The families of every chip, in the order they are first seen, each (chip, sensor) once.
class Readings {
 public:
  void Add(const HwmonAttribute& a, const std::string& chip, double value) {
    // families_.size() is the index a new family is about to get; for a known name try_emplace
    // keeps the stored index and ignores the argument.
    auto [it, fresh] = index_.try_emplace(a.Family, families_.size());
    if (fresh) {
      names_.push_back("node_hwmon_" + a.Family);
      helps_.push_back(helpOf(a.Family));
      families_.push_back({{names_.back(), a.Kind, helps_.back()}, {}});
    }
    // The first reading wins. temp1 and temp1_input both yield family temp_celsius and sensor
    // temp1, and two chips can end up with one label; the same series must not be written twice.
    if (!seen_.insert({it->second, chip, a.Sensor}).second) return;
    families_[it->second].series.push_back({chip, a.Sensor, value});
  }

  void Write(Exposition& out) const {
    for (const Collected& c : families_) {
      out.Begin(c.family);
      for (const Series& s : c.series) out.Add({{"chip", s.chip}, {"sensor", s.sensor}}, s.value);
    }
  }

 private:
  static std::string helpOf(std::string_view family) {
    return "Hardware monitor reading " + std::string(family) + ", from hwmon in sysfs.";
  }

  std::map<std::string, std::size_t, std::less<>> index_;
  // push_back on a deque leaves existing elements in place. A growing vector would move them, and
  // as a short string can keep its characters inside itself, the views in families_ would dangle.
  // For the same reason a copy of Readings would still point into the original.
  std::deque<std::string> names_, helps_;  // stable, for the families' views
  std::vector<Collected> families_;
  std::set<std::tuple<std::size_t, std::string, std::string>> seen_;
};

struct Chip {
  std::string label;
  std::optional<std::string> name;  // the chip_name label, when the chip has a name
};

struct SensorLabel {
  std::string chip, sensor, label;
};

// The readings of one directory of attribute files (the hwmon directory or its device's).
std::expected<void, common::Error> readDirectory(const std::string& path, const std::string& chip,
                                                 Readings& readings,
                                                 std::vector<SensorLabel>& labels,
                                                 std::set<std::string>& seen_files) {
  const auto names = ListDirectory(path);
  if (!names) return std::unexpected(names.error());
  const common::HostDir dir(path);
  if (const auto& failure = dir.Failure()) return std::unexpected(*failure);
  for (const std::string& file : *names) {
    const auto a = ParseHwmonAttribute(file);
    // The name is recorded before the file is read, so one that cannot be read in the hwmon
    // directory is not tried again in the device's.
    if (!a || !seen_files.insert(file).second) continue;
    // Directories, links to them and attributes the driver cannot give now are passed over.
    const auto text = dir.Read(file);
    if (!text) continue;
    if (a->Label) {
      labels.push_back({chip, a->Sensor, *text});
      continue;
    }
    const auto v = readingOf(*text);
    if (v) readings.Add(*a, chip, *v * a->Scale);
  }
  return {};
}

}  // namespace

// Keeps the length: after capitals are lowered, each byte outside a-z, 0-9, ":" and "_" becomes
// one "_". Different names can therefore end up equal, as "a.b" and "a-b" do.
std::string HwmonLabelName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out += isLower(c) || isDigit(c) || c == ':' || c == '_' ? c : '_';
  }
  return out;
}

std::optional<HwmonAttribute> ParseHwmonAttribute(std::string_view name) {
  // Chip-wide attributes without a number.
  if (name == "beep_enable") return HwmonAttribute{"beep_enabled", "beep_enable0", 1};
  if (name == "update_interval") {
    return HwmonAttribute{"update_interval_seconds", "update_interval0", 1e-3};
  }
  if (name == "vrm") return HwmonAttribute{"voltage_regulator_version", "vrm0", 1};

  // Letters, then digits, then the item: "temp1_max" splits into "temp", "1" and "max". The whole
  // run of letters has to be a known type, so "input0" is not taken for an "in" sensor.
  std::size_t n = 0;
  while (n < name.size() && isLower(name[n])) ++n;
  const std::string_view type = name.substr(0, n);
  static constexpr std::string_view kTypes[] = {"in",     "temp",     "fan",       "pwm", "curr",
                                                "power",  "energy",   "humidity",  "intrusion",
                                                "cpu"};
  if (type.empty() || std::find(std::begin(kTypes), std::end(kTypes), type) == std::end(kTypes)) {
    return std::nullopt;
  }
  std::size_t d = n;
  while (d < name.size() && isDigit(name[d])) ++d;
  const std::string_view number = name.substr(n, d - n);
  std::string_view item;
  if (d < name.size()) {
    // "<type><n>_<item>"; an item needs the number ("temp_reset_history" is chip-wide).
    if (number.empty() || name[d] != '_' || d + 1 == name.size()) return std::nullopt;
    item = name.substr(d + 1);
  }
  HwmonAttribute a;
  a.Sensor = std::string(type) + std::string(number.empty() ? "0" : number);
  if (item == "label") {
    a.Label = true;
    return a;
  }
  if (item == "alarm" || item == "fault") {
    a.Family = std::string(type) + "_" + std::string(item);
    return a;
  }
  if (item == "beep") {
    a.Family = std::string(type) + "_beep_enabled";
    return a;
  }
  const auto [unit, scale] = unitOf(type, item);
  a.Family = std::string(type);
  // "input" is the plain reading and adds nothing to the name: temp1_input gives temp_celsius,
  // temp1_max gives temp_max_celsius and energy1_input gives energy_joule_total.
  if (!item.empty() && item != "input") a.Family += "_" + std::string(item);
  a.Family += unit;
  a.Scale = scale;
  if (type == "energy") a.Kind = Type::kCounter;
  return a;
}

namespace collectors {

std::expected<void, common::Error> Hwmon(Context& ctx) {
  static constexpr Family kChipNames{"node_hwmon_chip_names", Type::kGauge,
                                     "The name of the hwmon chip, always 1."};
  static constexpr Family kSensorLabel{"node_hwmon_sensor_label", Type::kGauge,
                                       "The label the hwmon driver gives the sensor, always 1."};
  const std::string base = common::HostSysPath("class/hwmon");
  const auto entries = DirectoryEntries(base);
  if (!entries) return std::unexpected(entries.error());
  std::vector<Chip> chips;
  std::vector<SensorLabel> labels;
  Readings readings;
  for (const std::string& entry : *entries) {
    std::string dir = base;
    dir += '/';
    dir += entry;
    if (!IsDirectory(dir)) continue;
    const auto read = AttributeText(dir + "/name");
    // Two levels: an error ends the whole collection, while an empty optional only means that the
    // chip has no name.
    if (!read) return std::unexpected(read.error());
    const std::optional<std::string>& name = *read;
    Chip& chip = chips.emplace_back();
    chip.label = chipOf(dir, name);
    if (name) chip.name = HwmonLabelName(common::TrimSpace(*name));
    // A file in both directories is read from the hwmon one.
    std::set<std::string> seen_files;
    // The hwmon directory has to be read first, since the first to claim a file name keeps it.
    // seen_files starts empty for each chip, because another chip's temp1_input is a different
    // file.
    if (auto done = readDirectory(dir, chip.label, readings, labels, seen_files); !done) {
      return std::unexpected(done.error());
    }
    // Older drivers keep their attributes in the device's directory.
    if (IsDirectory(dir + "/device")) {
      if (auto done = readDirectory(dir + "/device", chip.label, readings, labels, seen_files);
          !done) {
        return std::unexpected(done.error());
      }
    }
  }

  ctx.out.Begin(kChipNames);
  std::set<std::string> named;
  for (const Chip& c : chips) {
    // A chip without a name is passed over before the insert, so it does not use up the label for
    // a later chip that has one.
    if (c.name && named.insert(c.label).second) {
      ctx.out.Add({{"chip", c.label}, {"chip_name", *c.name}}, 1);
    }
  }
  ctx.out.Begin(kSensorLabel);
  std::set<std::pair<std::string, std::string>> labelled;
  for (const SensorLabel& l : labels) {
    // The key leaves out the label text: two texts for one chip and sensor would otherwise give
    // two series, so the first is kept.
    if (labelled.insert({l.chip, l.sensor}).second) {
      ctx.out.Add({{"chip", l.chip}, {"label", l.label}, {"sensor", l.sensor}}, 1);
    }
  }
  readings.Write(ctx.out);
  return {};
}

}  // namespace collectors

}  // namespace app::metrics

// The netclass collector on one interface whose sysfs attributes are arbitrary bytes. Input: the
// interface's name, then the attributes' texts in the order of kAttributes, NUL apart (a missing
// piece leaves its file out). Whatever the bytes: no crash, and the text reads back strictly with
// the name, addresses, duplex, alias and state as label values; a number is written exactly when
// its attribute is a plain decimal (or 0x hexadecimal) integer, and left out otherwise.

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/exposition_check.h"
#include "fuzz/fuzz_util.h"
#include "fuzz/reader_model.h"
#include "main/metrics/registry.h"

namespace {

constexpr std::string_view kAttributes[] = {
    "mtu",       "speed",   "flags",       "dev_id", "carrier", "address",
    "broadcast", "duplex",  "ifalias",     "operstate", "ifindex", "tx_queue_len"};

std::optional<std::int64_t> plainNumber(std::string_view s) {
  if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  s = fuzz::TrimAscii(s);
  int base = 10;
  if (s.starts_with("0x")) {
    s.remove_prefix(2);
    base = 16;
    if (s.starts_with('-')) return std::nullopt;
  }
  std::int64_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto pieces = fuzz::Split(fuzz::AsView(data, size), '\0', std::size(kAttributes) + 1);
  const std::string name(pieces[0]);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.size() > 200) {
    return 0;
  }
  const std::string root = fuzz::ProcDir::Get().Path() + "/sys";
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  const std::string dir = root + "/class/net/" + name;
  std::filesystem::create_directories(dir);
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    std::ofstream(dir + "/" + std::string(kAttributes[i - 1]), std::ios::binary) << pieces[i];
  }
  ::setenv("HOST_SYS", root.c_str(), 1);
  const app::metrics::Settings settings;
  app::metrics::Exposition out;
  app::metrics::Context ctx{out, settings, -1};
  const auto done = app::metrics::FindCollector("netclass")->collect(ctx);
  fuzz::Check(done.has_value(), "netclass failed", done ? "" : done.error().message);
  const auto samples = fuzz::CheckExposition(out.Text());

  std::map<std::string, std::string> got;
  for (const auto& s : samples) {
    fuzz::Check(!s.labels.empty(), "no labels", s.name);
    if (s.name == "node_network_info") {
      for (const auto& [label, value] : s.labels) got["info." + label] = value;
    } else {
      fuzz::Check(s.labels.size() == 1 && s.labels[0].first == "device", "labels", s.name);
      fuzz::Check(s.labels[0].second == fuzz::ReplaceInvalidUtf8(name), "device label");
      got[s.name] = s.value;
    }
  }
  fuzz::Check(got["info.device"] == fuzz::ReplaceInvalidUtf8(name), "info device label");
  const std::map<std::string_view, std::pair<std::string, std::int64_t>> numbers = {
      {"mtu", {"node_network_mtu_bytes", 1}},      {"speed", {"node_network_speed_bytes", 125000}},
      {"flags", {"node_network_flags", 1}},        {"dev_id", {"node_network_device_id", 1}},
      {"carrier", {"node_network_carrier", 1}},    {"ifindex", {"node_network_iface_id", 1}},
      {"tx_queue_len", {"node_network_transmit_queue_length", 1}}};
  for (std::size_t i = 1; i <= std::size(kAttributes); ++i) {
    const std::string_view attribute = kAttributes[i - 1];
    const std::optional<std::string_view> text =
        i < pieces.size() ? std::optional(pieces[i]) : std::nullopt;
    if (const auto n = numbers.find(attribute); n != numbers.end()) {
      const auto& [family, scale] = n->second;
      const auto want = text ? plainNumber(*text) : std::nullopt;
      const auto at = got.find(family);
      // Beyond int64 after scaling the value is free (the kernel writes no such speed).
      if (want && (*want > INT64_MAX / 125000 || *want < INT64_MIN / 125000)) continue;
      fuzz::Check(want.has_value() == (at != got.end()), "number written or not", family);
      if (want) fuzz::Check(at->second == std::to_string(*want * scale), "number", family);
    } else if (text && text->size() <= 4096) {
      std::string_view value = *text;
      if (value.ends_with('\n')) value.remove_suffix(1);
      fuzz::Check(got["info." + std::string(attribute)] == fuzz::ReplaceInvalidUtf8(value),
                  "info label", attribute);
    }
  }
  const bool up = pieces.size() > 10 && (pieces[10] == "up" || pieces[10] == "up\n");
  fuzz::Check(got["node_network_up"] == (up ? "1" : "0"), "up");
  return 0;
}

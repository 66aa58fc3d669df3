// The whole default scrape on arbitrary stat, meminfo, net/dev and mountinfo files, every other
// source absent. Whatever the bytes: no crash, and the text reads back strictly as the text
// format (names, escapes, UTF-8, one HELP and TYPE per family, no series twice). Every collector
// reports its success and its duration once, and one that failed leaves none of its families.

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "fuzz/exposition_check.h"
#include "fuzz/fuzz_util.h"
#include "main/metrics/registry.h"

namespace {

// The files the input fills, in its order; the filesystem collector reads PID 1's table.
constexpr std::array<std::string_view, 4> kFiles = {"stat", "meminfo", "net/dev", "1/mountinfo"};

// The families only one collector writes, by their names' start.
constexpr std::pair<std::string_view, std::string_view> kOwned[] = {
    {"cpu", "node_cpu_"},
    {"meminfo", "node_memory_"},
    {"netdev", "node_network_receive_bytes_total"},
    {"filesystem", "node_filesystem_"},
    {"stat", "node_boot_time_seconds"},
};

const std::string& setUp() {
  static const std::string kRoot = [] {
    const std::string& proc = fuzz::ProcDir::Get().Path();
    std::filesystem::create_directory(proc + "/1");
    // Nothing of the machine's own: sysfs, os-release and the mounts' statfs all under the
    // scratch directory.
    ::setenv("HOST_SYS", proc.c_str(), 1);
    ::setenv("HOST_ROOT", proc.c_str(), 1);
    return proc;
  }();
  return kRoot;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& root = setUp();
  const auto& dir = fuzz::ProcDir::Get();
  const auto parts = fuzz::Split(fuzz::AsView(data, size), '\0', kFiles.size());
  for (std::size_t i = 0; i < kFiles.size(); ++i) {
    const std::string name(kFiles[i]);
    if (i < parts.size()) {
      dir.Write(name, reinterpret_cast<const std::uint8_t*>(parts[i].data()), parts[i].size());
    } else {
      std::string file = root;
      file += '/';
      file += name;
      ::unlink(file.c_str());  // absent: no failure, nothing written
    }
  }
  static const int kDevNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const std::string text = app::metrics::Scrape(kDevNull);
  const auto samples = fuzz::CheckExposition(text);

  std::map<std::string, int> success, duration;
  for (const auto& s : samples) {
    if (s.name != "node_scrape_collector_success" &&
        s.name != "node_scrape_collector_duration_seconds") {
      continue;
    }
    fuzz::Check(s.labels.size() == 1 && s.labels[0].first == "collector", "labels", s.name);
    auto& seen = s.name.ends_with("_success") ? success : duration;
    ++seen[s.labels[0].second];
    if (s.name.ends_with("_success")) {
      fuzz::Check(s.value == "0" || s.value == "1", "success value", s.value);
      if (s.value == "1") continue;
      for (const auto& [collector, prefix] : kOwned) {
        if (collector != s.labels[0].second) continue;
        for (const auto& o : samples) {
          fuzz::Check(!o.name.starts_with(prefix), "a failed collector's family written", o.name);
        }
      }
    }
  }
  for (const auto* c : app::metrics::DefaultCollectors()) {
    const std::string name(c->name);
    fuzz::Check(success[name] == 1 && duration[name] == 1, "collector not reported once", name);
  }
  return 0;
}

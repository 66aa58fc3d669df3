// The textfile collector on two arbitrary text files (the input split at its first NUL byte),
// beside a family the scrape already holds. Whatever the bytes: no crash, the collector never
// fails, and what it writes reads back as the text format. Every file it takes (those named in
// node_textfile_mtime_seconds) comes back whole, each sample with its labels and value, and
// nothing else does; the error is 1 exactly when a file was left out.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/exposition_check.h"
#include "fuzz/fuzz_util.h"
#include "main/metrics/registry.h"
#include "main/metrics/text_format.h"

namespace {

using Key = std::pair<std::string, std::vector<std::pair<std::string, std::string>>>;

Key keyOf(std::string name, std::vector<std::pair<std::string, std::string>> labels) {
  std::sort(labels.begin(), labels.end());
  return {std::move(name), std::move(labels)};
}

bool sameValue(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string kDir = [] {
    std::string d = fuzz::ProcDir::Get().Path() + "/textfile";
    std::filesystem::create_directory(d);
    return d;
  }();
  const std::string_view in = fuzz::AsView(data, size);
  const auto pieces = fuzz::Split(in, '\0', 2);
  const std::string names[] = {"a.prom", "b.prom"};
  std::filesystem::remove(kDir + "/b.prom");
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    fuzz::ProcDir::Get().Write("textfile/" + names[i],
                               reinterpret_cast<const std::uint8_t*>(pieces[i].data()),
                               pieces[i].size());
  }

  app::metrics::Settings settings;
  settings.textfile_directory = kDir;
  app::metrics::Exposition out;
  app::metrics::Context ctx{out, settings, -1};
  ctx.out.Single({"node_load1", app::metrics::Type::kGauge, "A family of the scrape."}, 1);
  ctx.later_families = {"node_scrape_collector_success"};
  const auto done = app::metrics::FindCollector("textfile")->collect(ctx);
  fuzz::Check(done.has_value(), "the textfile collector failed");
  const auto samples = fuzz::CheckExposition(out.Text());

  std::vector<std::string> taken;
  std::map<Key, double> written;
  std::string error;
  for (const auto& s : samples) {
    if (s.name == "node_load1") continue;
    if (s.name == "node_textfile_mtime_seconds") {
      fuzz::Check(s.labels.size() == 1 && s.labels[0].first == "file", "mtime labels");
      taken.push_back(s.labels[0].second);
    } else if (s.name == "node_textfile_scrape_error") {
      error = s.value;
    } else {
      fuzz::Check(
          written.emplace(keyOf(s.name, s.labels), std::strtod(s.value.c_str(), nullptr)).second,
          "a series written twice", s.name);
    }
  }
  fuzz::Check(error == (taken.size() < pieces.size() ? "1" : "0"), "scrape error", error);

  std::size_t expected = 0;
  for (const std::string& path : taken) {
    const std::size_t i = path == kDir + "/a.prom" ? 0 : 1;
    fuzz::Check(path == kDir + "/" + names[i] && i < pieces.size(), "a file never written", path);
    const auto families = app::metrics::ParseText(pieces[i], false);
    fuzz::Check(families.has_value(), "a file taken does not read", path);
    for (const auto& f : *families) {
      for (const auto& s : f.samples) {
        fuzz::Check(!s.timestamp_ms, "a timestamp taken", s.name);
        const auto it = written.find(keyOf(s.name, s.labels));
        fuzz::Check(it != written.end(), "a sample of a file taken is missing", s.name);
        fuzz::Check(sameValue(it->second, s.value), "a value changed", s.name);
        ++expected;
      }
    }
  }
  fuzz::Check(written.size() == expected, "samples from a file left out");
  return 0;
}

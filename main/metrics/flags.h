#pragma once
// The command line of GET /metrics in node exporter's spelling: a switch for every collector of the
// registry (--collector.NAME, --no-collector.NAME), --collector.disable-defaults, the collectors'
// filters, the textfile directory and --web.disable-exporter-metrics. The registry is the only
// list of collectors, so one added there has its switch without a change here.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/common/error.h"
#include "main/metrics/registry.h"

namespace app::metrics {

// What the command line chose for GET /metrics.
struct ScrapeConfig {
  // The collectors a scrape runs when it names none, in the registry's order; collect[] and
  // exclude[] choose among these.
  std::vector<const Collector*> enabled = DefaultCollectors();
  Settings settings;
};

// Gathers the collector flags from the program's arguments: the command-line parser hands it
// every option it does not know itself, then asks for the result.
class CollectorFlags {
 public:
  // When args[i] is a collector flag: takes it, and its value when that is the next argument
  // (advancing `i`), and returns true; false for any other argument. Fails for a flag given twice
  // (a switch and its --no- form count as one), a value missing or given to a switch, and a
  // switch of a collector this service does not have. Values are taken as node exporter takes
  // them: --flag=VALUE or --flag VALUE.
  [[nodiscard]] std::expected<bool, common::Error> Take(std::span<const std::string_view> args,
                                                        std::size_t& i);

  // The configuration the flags taken ask for. Fails for an expression that does not compile,
  // naming the flag, and for an include and an exclude filter of the same names given together.
  [[nodiscard]] std::expected<ScrapeConfig, common::Error> Finish() const;

 private:
  std::vector<std::pair<std::string, bool>> switches_;       // a collector's name, on
  std::vector<std::pair<std::size_t, std::string>> values_;  // a value flag's index, its value
  std::vector<std::string> given_;  // every flag taken, by its current name
  bool disable_defaults_ = false;
  bool no_exporter_metrics_ = false;
};

// The usage text's lines on the collector flags, each collector with its default, ending in a
// line feed.
[[nodiscard]] std::string CollectorUsage();

}  // namespace app::metrics

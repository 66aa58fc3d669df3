#pragma once
// Test-only: one collector run against a fixture tree, with what it wrote, how it failed and the
// lines it printed.

#include <optional>
#include <string>

#include "internal/common/error.h"
#include "internal/common/testing/pipe.h"
#include "internal/common/testing/scoped_env.h"
#include "main/metrics/exposition.h"
#include "main/metrics/registry.h"

namespace app::metrics::testing {

struct Collected {
  std::string text;  // the families written; what a failed collector wrote stays here too
  std::optional<common::Error> error;
  std::string log;  // lines printed to the log descriptor

  // The error's message, or "" when it did not fail.
  [[nodiscard]] std::string Why() const { return error ? error->message : std::string(); }
};

// `collect` (a Collect, or anything called with a Context&) writing to its own Exposition, its
// lines to `log_fd`; the environment as it is.
template <class F>
Collected RunIn(F collect, int log_fd, const Settings& settings = Settings()) {
  Exposition out;
  Context ctx{out, settings, log_fd};
  const auto done = collect(ctx);
  Collected c;
  c.text = out.Text();
  if (!done) c.error = done.error();
  return c;
}

// HOST_PROC, HOST_SYS and HOST_ROOT name <tree>/proc, <tree>/sys and <tree>/root for the run.
template <class F>
Collected RunCollector(F collect, const std::string& tree, const Settings& settings = Settings()) {
  common::testing::ScopedEnv proc("HOST_PROC", (tree + "/proc").c_str());
  common::testing::ScopedEnv sys("HOST_SYS", (tree + "/sys").c_str());
  common::testing::ScopedEnv root("HOST_ROOT", (tree + "/root").c_str());
  common::testing::Pipe log;
  Collected c = RunIn(collect, log.w, settings);
  c.log = log.Drain();
  return c;
}

// The collector's error text, or "" when it succeeded.
inline std::string ErrorText(const std::optional<common::Error>& error) {
  return error ? error->message : "";
}

// `text` without its HELP lines: the TYPE lines and samples, which carry the names, types, labels
// and values a test pins down.
inline std::string WithoutHelp(const std::string& text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    if (text.compare(at, 7, "# HELP ") != 0) out.append(text, at, end - at);
    at = end;
  }
  return out;
}

// The fixture tree testdata/<collector>/<name>.
inline std::string Tree(const std::string& collector, const std::string& name) {
  return std::string(TESTDATA_DIR) + "/" + collector + "/" + name;
}

}  // namespace app::metrics::testing

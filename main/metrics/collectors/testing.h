#pragma once
// Test-only: one collector run against a fixture tree, with what it wrote, how it failed and the
// lines it printed.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <span>
#include <utility>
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

// Every sample of `text`, by its name and labels as written ("node_x{a=\"b\"}"), with its value
// as written; a series written twice fails the test.
inline std::map<std::string, std::string> Samples(const std::string& text) {
  std::map<std::string, std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line[0] == '#') continue;
    const std::size_t space = line.rfind(' ');
    EXPECT_TRUE(out.emplace(line.substr(0, space), line.substr(space + 1)).second) << line;
  }
  return out;
}

// How many series of `family` `samples` holds.
inline std::size_t SeriesOf(const std::map<std::string, std::string>& samples,
                            const std::string& family) {
  std::size_t n = 0;
  for (const auto& [series, _] : samples) {
    n += series == family || series.starts_with(family + "{") ? 1u : 0u;
  }
  return n;
}

// The fixture tree testdata/<collector>/<name>.
inline std::string Tree(const std::string& collector, const std::string& name) {
  return std::string(TESTDATA_DIR) + "/" + collector + "/" + name;
}

// Each series of `want` ("name{labels}" as written, value as written) is in `samples`.
inline void ExpectSamples(const std::map<std::string, std::string>& samples,
                          std::span<const std::pair<const char*, const char*>> want) {
  for (const auto& [series, value] : want) {
    SCOPED_TRACE(series);
    const auto it = samples.find(series);
    if (it == samples.end()) {
      ADD_FAILURE() << "not written";
      continue;
    }
    EXPECT_EQ(it->second, value);
  }
}

// The collector `name` on testdata/<name>/absent, a host without its source: no failure and
// nothing written.
inline void ExpectNothingWithoutSource(const std::string& name) {
  SCOPED_TRACE(name + " without its source");
  const auto got = RunCollector(FindCollector(name)->collect, Tree(name, "absent"));
  EXPECT_FALSE(got.error) << ErrorText(got.error);
  EXPECT_EQ(got.text, "");
}

}  // namespace app::metrics::testing

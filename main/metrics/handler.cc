/*
 * Turns one scrape request into a reply: the query is resolved to a list of collectors, those are
 * run into text, and the text is packed when the request prefers gzip. A query that cannot be
 * honoured ends as a 400 before a collector runs. The closure keeps the configuration for as long
 * as the router keeps the closure.
 */
#include "main/metrics/handler.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "internal/common/escaping.h"
#include "main/metrics/exposition.h"
#include "main/metrics/gzip.h"

namespace app::metrics {
namespace {

// Names arrive percent-decoded, so `a%0Ab` holds a real newline; escaped as `a\nb` it leaves the
// error message on one line.
std::string quoted(std::string_view text) {
  std::string out;
  common::AppendQuotedMessage(out, text);
  return out;
}

}  // namespace

std::expected<std::vector<const Collector*>, common::Error> ChooseCollectors(
    std::string_view query, std::span<const Collector* const> enabled) {
  const std::vector<std::string> collect = http::QueryValues(query, "collect[]");
  const std::vector<std::string> exclude = http::QueryValues(query, "exclude[]");
  if (collect.empty() && exclude.empty()) return std::vector(enabled.begin(), enabled.end());
  if (!collect.empty() && !exclude.empty()) {
    return std::unexpected(common::Error{common::ErrorKind::kParse, "collect[] and exclude[] cannot be used together"});
  }
  const bool collecting = !collect.empty();
  const std::vector<std::string>& names = collecting ? collect : exclude;
  for (const std::string& name : names) {
    // Looked up in the registry, not in `enabled`: excluding a known collector that is not enabled
    // passes, while a misspelt name is refused.
    const Collector* c = FindCollector(name);
    if (c == nullptr) {
      return std::unexpected(common::Error{common::ErrorKind::kParse, (collecting ? "collect[]" : "exclude[]") +
                                           std::string(": unknown collector ") + quoted(name)});
    }
    // Compares addresses, so `enabled` must hold the very pointers FindCollector returns.
    if (collecting && std::ranges::find(enabled, c) == enabled.end()) {
      return std::unexpected(common::Error{common::ErrorKind::kParse, "collect[]: the collector " + quoted(name) +
                                           " is not enabled (--collector." + name + ")"});
    }
  }
  std::vector<const Collector*> chosen;
  // Walking `enabled` instead of `names` sets the order and drops repeats: uname, cpu, uname gives
  // cpu, uname.
  for (const Collector* c : enabled) {
    const bool named = std::ranges::find(names, c->name) != names.end();
    // With collect[] a named collector stays, with exclude[] an unnamed one.
    if (named == collecting) chosen.push_back(c);
  }
  return chosen;
}

http::Handler ScrapeHandler(int log_fd, ScrapeConfig config) {
  // Copies of the closure share one const configuration. `log_fd` is kept as a bare number, so the
  // descriptor must stay open while the handler can still run.
  return [log_fd, config = std::make_shared<const ScrapeConfig>(std::move(config))](
             const http::Request& request) {
    http::Reply reply;
    const auto chosen = ChooseCollectors(request.query, config->enabled);
    if (!chosen) {
      reply.status = boost::beast::http::status::bad_request;
      reply.body = chosen.error().message + "\n";
      return reply;
    }
    reply.content_type = kContentType;
    reply.body = Scrape(*chosen, config->settings, log_fd);
    // Caches in between keep the two forms apart.
    reply.headers.emplace_back("Vary", "Accept-Encoding");
    if (PrefersGzip(request.head.accept_encoding())) {
      // When compression fails the body is untouched and goes out plain, without Content-Encoding.
      if (auto packed = Gzip(reply.body, kGzipLevel)) {
        reply.body = std::move(*packed);
        reply.headers.emplace_back("Content-Encoding", "gzip");
      }
    }
    return reply;
  };
}

}  // namespace app::metrics

#pragma once
// GET /metrics (and HEAD, answered as GET without the body): one scrape of the enabled
// collectors in the text exposition format, or of those the query's collect[] or exclude[]
// names, gzip-compressed when the scraper's Accept-Encoding prefers it.

#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "internal/common/error.h"
#include "main/http/router.h"
#include "main/metrics/flags.h"
#include "main/metrics/registry.h"

namespace app::metrics {

inline constexpr std::string_view kPath = "/metrics";

// The handler of GET /metrics for `config`; collectors' failure lines go to `log_fd`.
[[nodiscard]] http::Handler ScrapeHandler(int log_fd, ScrapeConfig config = {});

// The collectors a scrape with `query` runs, as node exporter reads it: with collect[] only those
// named (each once, in the registry's order), with exclude[] every enabled one but those named,
// with neither every enabled one. Fails with a one-line reason for a name that is no collector,
// one in collect[] that is not enabled, and both parameters together.
[[nodiscard]] std::expected<std::vector<const Collector*>, common::Error> ChooseCollectors(
    std::string_view query, std::span<const Collector* const> enabled);

}  // namespace app::metrics

#pragma once
// GET /metrics (and HEAD, answered as GET without the body): one scrape of the default
// collectors, in the text exposition format.

#include <string_view>

#include "main/http/router.h"

namespace app::metrics {

inline constexpr std::string_view kPath = "/metrics";

// The handler of GET /metrics; collectors' failure lines go to `log_fd`.
[[nodiscard]] http::Handler ScrapeHandler(int log_fd);

}  // namespace app::metrics

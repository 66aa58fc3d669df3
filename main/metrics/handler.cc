#include "main/metrics/handler.h"

#include "main/metrics/exposition.h"
#include "main/metrics/registry.h"

namespace app::metrics {

http::Handler ScrapeHandler(int log_fd) {
  return [log_fd](const http::Request&) {
    http::Reply reply;
    reply.content_type = kContentType;
    reply.body = Scrape(log_fd);
    return reply;
  };
}

}  // namespace app::metrics

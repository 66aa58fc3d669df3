#include "main/metrics/handler.h"

#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <gtest/gtest.h>

#include "internal/common/testing/pipe.h"
#include "main/output/logger.h"

namespace app::metrics {
namespace {

http::RequestHead parse(std::string_view request) {
  http::RequestHead head;
  boost::beast::error_code ec;
  head.put(boost::asio::buffer(request.data(), request.size()), ec);
  EXPECT_FALSE(ec) << ec.message();
  return head;
}

// Through the route table as main.cc registers it: GET answers the scrape, HEAD the same
// fields and length without the body (load balancers and curl -I ask so).
TEST(ScrapeHandler, AnswersGetAndHeadInTheExpositionFormat) {
  common::testing::Pipe log;
  output::Logger logger(-1, false);
  http::Router router(logger);
  router.AddGet(std::string(kPath), ScrapeHandler(log.w), http::HeadForm::kLikeGet);
  EXPECT_EQ(router.AllowValue(kPath), "OPTIONS, GET, HEAD");
  const auto get = router.Route(parse("GET /metrics HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(get.message.result_int(), 200u);
  EXPECT_EQ(get.message[boost::beast::http::field::content_type],
            "text/plain; version=0.0.4; charset=utf-8");
  const std::string& body = get.message.body();
  EXPECT_TRUE(body.starts_with("# HELP hostpulse_build_info ")) << body;
  EXPECT_NE(body.find("\n# TYPE node_cpu_seconds_total counter\n"), std::string::npos);
  EXPECT_NE(body.find("\nnode_scrape_collector_success{collector=\"uname\"} 1\n"),
            std::string::npos);

  const auto head = router.Route(parse("HEAD /metrics HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(head.message.result_int(), 200u);
  EXPECT_EQ(head.message.body(), "");
  EXPECT_EQ(head.message[boost::beast::http::field::content_type],
            "text/plain; version=0.0.4; charset=utf-8");
  // The length a GET would have, give or take the figures that moved in between.
  const double ratio = std::stod(std::string(head.message[boost::beast::http::field::content_length])) /
                       static_cast<double>(body.size());
  EXPECT_GT(ratio, 0.9);
  EXPECT_LT(ratio, 1.1);
}

}  // namespace
}  // namespace app::metrics

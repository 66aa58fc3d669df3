/*
 * Drives the scrape handler through a real router, from request text to reply, and calls
 * ChooseCollectors directly on a small list of enabled collectors. Figures move between two
 * scrapes, so the checks look for particular lines, families and size ratios instead of comparing
 * whole bodies. Compressed replies are unpacked with the shared test helper before their text is
 * examined.
 */
#include "main/metrics/handler.h"

#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/field.hpp>

#include <gtest/gtest.h>

#include "internal/common/testing/pipe.h"
#include "main/metrics/gzip_testing.h"
#include "main/metrics/text_format.h"
#include "main/output/logger.h"

namespace app::metrics {
namespace {

// `request` must be a whole head, blank line included. A parse error is recorded with EXPECT
// because gtest's ASSERT macros need a function that returns void; the head is returned even then.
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
  // Declared before the router and so destroyed after it: the handler stored there holds the
  // pipe's write end.
  common::testing::Pipe log;
  output::Logger logger(-1, false);
  http::Router router(logger);
  router.AddGet(std::string(kPath), ScrapeHandler(log.w), http::HeadForm::kLikeGet);
  EXPECT_EQ(router.AllowValue(kPath), "OPTIONS, GET, HEAD");
  const auto get = router.Route(parse("GET /metrics HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(get.message.result_int(), 200u);
  EXPECT_EQ(get.message[boost::beast::http::field::content_type],
            "text/plain; version=0.0.4; charset=utf-8");
  // A reference into `get`, which is still needed below to compare lengths with the HEAD reply.
  const std::string& body = get.message.body();
  EXPECT_TRUE(body.starts_with("# HELP hostpulse_build_info ")) << body;
  // The leading newline ties the match to the start of a line, so the same words inside another
  // line do not count.
  EXPECT_NE(body.find("\n# TYPE node_cpu_seconds_total counter\n"), std::string::npos);
  EXPECT_NE(body.find("\nnode_scrape_collector_success{collector=\"uname\"} 1\n"),
            std::string::npos);

  const auto head = router.Route(parse("HEAD /metrics HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(head.message.result_int(), 200u);
  EXPECT_EQ(head.message.body(), "");
  EXPECT_EQ(head.message[boost::beast::http::field::content_type],
            "text/plain; version=0.0.4; charset=utf-8");
  // The length a GET would have, give or take the figures that moved in between.
  const double ratio =
      std::stod(std::string(head.message[boost::beast::http::field::content_length])) /
      static_cast<double>(body.size());
  // For a body of 54,000 bytes, lengths between 48,600 and 59,400 pass. Neither request sends
  // Accept-Encoding, so two plain lengths are compared.
  EXPECT_GT(ratio, 0.9);
  EXPECT_LT(ratio, 1.1);
}

// Lets the cases compare collectors by name and in order; the views borrow the names from the
// collectors.
std::vector<std::string_view> names(const std::vector<const Collector*>& collectors) {
  std::vector<std::string_view> out;
  out.reserve(collectors.size());
  for (const Collector* c : collectors) out.push_back(c->name);
  return out;
}

TEST(ChooseCollectors, ReadsCollectAndExcludeAsNodeExporterDoes) {
  std::vector<const Collector*> enabled;
  // The result takes its order from this list, so the expected lists below follow it. `stat` is
  // left out on purpose: it is registered but not enabled, which collect[] refuses and exclude[]
  // accepts.
  for (const std::string_view name : {"cpu", "loadavg", "meminfo", "uname"}) {
    enabled.push_back(FindCollector(name));
  }
  const struct {
    std::string_view query;
    std::vector<std::string_view> chosen;
  } cases[] = {
      {"", {"cpu", "loadavg", "meminfo", "uname"}},
      {"pretty", {"cpu", "loadavg", "meminfo", "uname"}},
      {"collect[]=loadavg", {"loadavg"}},
      // Each once, in the registry's order; the brackets may come escaped.
      {"collect[]=uname&collect%5B%5D=cpu&collect[]=uname", {"cpu", "uname"}},
      {"exclude[]=cpu&exclude[]=uname", {"loadavg", "meminfo"}},
      // Excluding a collector that is not enabled changes nothing.
      {"exclude[]=stat", {"cpu", "loadavg", "meminfo", "uname"}},
      {"exclude[]=cpu&exclude[]=loadavg&exclude[]=meminfo&exclude[]=uname", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto got = ChooseCollectors(c.query, enabled);
    // Stops the test here, since the next line dereferences the result.
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(names(*got), c.chosen);
  }

  const struct {
    std::string_view query;
    // Compared whole. In the raw strings `\n` is a backslash and an n, the escaped form of the
    // decoded newline. A valid name beside a bad one does not save the query, and the last case
    // uses two valid names, so the combination alone is what fails.
    std::string_view message;
  } refused[] = {
      {"collect[]=nosuch", R"(collect[]: unknown collector "nosuch")"},
      {"collect[]=", R"(collect[]: unknown collector "")"},
      {"collect[]=cpu&collect[]=a%0Ab", R"(collect[]: unknown collector "a\nb")"},
      {"exclude[]=nosuch", R"(exclude[]: unknown collector "nosuch")"},
      {"collect[]=stat", R"(collect[]: the collector "stat" is not enabled (--collector.stat))"},
      {"collect[]=cpu&exclude[]=loadavg", "collect[] and exclude[] cannot be used together"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.query);
    const auto got = ChooseCollectors(c.query, enabled);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.message);
  }
}

TEST(ScrapeHandler, RunsWhatTheQueryNamesAndCompressesWhenAsked) {
  common::testing::Pipe log;
  output::Logger logger(-1, false);
  http::Router router(logger);
  ScrapeConfig config;
  config.settings.textfile_directory.clear();
  // The handler receives a copy of `config`, so settings have to be made before this call.
  router.AddGet(std::string(kPath), ScrapeHandler(log.w, config), http::HeadForm::kLikeGet);
  namespace bh = boost::beast::http;

  const auto subset =
      router.Route(parse("GET /metrics?collect[]=loadavg HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(subset.message.result_int(), 200u);
  EXPECT_EQ(subset.message[bh::field::vary], "Accept-Encoding");
  // Beast gives an empty string for an absent field, so this checks that no encoding is declared.
  // Vary is expected on the plain reply too.
  EXPECT_EQ(subset.message[bh::field::content_encoding], "");
  const auto families = ParseText(subset.message.body(), true);
  ASSERT_TRUE(families) << families.error().message;
  std::vector<std::string> success;
  for (const auto& f : *families) {
    EXPECT_FALSE(f.name.starts_with("node_cpu")) << f.name;
    if (f.name != "node_scrape_collector_success") continue;
    // The first label's value is the collector's name; `at` throws if a sample has no labels,
    // which fails the test.
    for (const auto& s : f.samples) success.push_back(s.labels.at(0).second);
  }
  // Equality also rules out extra entries: a second collector that ran would add its own sample.
  EXPECT_EQ(success, std::vector<std::string>{"loadavg"});
  EXPECT_NE(subset.message.body().find("\nnode_load1 "), std::string::npos);
  // The process's own figures are present although collect[] names loadavg alone.
  EXPECT_NE(subset.message.body().find("\nprocess_resident_memory_bytes "), std::string::npos);

  const auto bad = router.Route(parse("GET /metrics?collect[]=nosuch HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(bad.message.result_int(), 400u);
  EXPECT_EQ(bad.message.body(), "collect[]: unknown collector \"nosuch\"\n");

  // Prometheus asks for gzip; two fields of one list count as one.
  const auto packed = router.Route(parse(
      "GET /metrics HTTP/1.1\r\nHost: h\r\nAccept-Encoding: br\r\nAccept-Encoding: gzip\r\n\r\n"));
  EXPECT_EQ(packed.message.result_int(), 200u);
  // `br` alone would have left the reply plain, so gzip here shows that the second field was read.
  EXPECT_EQ(packed.message[bh::field::content_encoding], "gzip");
  EXPECT_EQ(packed.message[bh::field::vary], "Accept-Encoding");
  const std::string text = testing::Gunzip(packed.message.body());
  EXPECT_TRUE(text.starts_with("# HELP hostpulse_build_info ")) << text.substr(0, 100);
  EXPECT_TRUE(ParseText(text, true));
  // A text of 54 KB would have to pack below 18 KB.
  EXPECT_LT(packed.message.body().size(), text.size() / 3);

  const auto head =
      router.Route(parse("HEAD /metrics HTTP/1.1\r\nHost: h\r\nAccept-Encoding: gzip;q=1\r\n\r\n"));
  // HEAD goes through the same negotiation as GET and declares the encoding although it carries no
  // body.
  EXPECT_EQ(head.message[bh::field::content_encoding], "gzip");
  EXPECT_EQ(head.message.body(), "");
  const auto declined =
      router.Route(parse("GET /metrics HTTP/1.1\r\nHost: h\r\nAccept-Encoding: gzip;q=0\r\n\r\n"));
  // A q of 0 rules gzip out even though identity has no q of its own.
  EXPECT_EQ(declined.message[bh::field::content_encoding], "");
  EXPECT_TRUE(declined.message.body().starts_with("# HELP hostpulse_build_info "));
}

}  // namespace
}  // namespace app::metrics

#include "main/http/router.h"

#include <cstdint>
#include <stdexcept>
#include <string>

#include <boost/asio/buffer.hpp>

#include <gtest/gtest.h>


namespace app::http {
namespace {

namespace beast = boost::beast;

TEST(RoutingPath, UsesRawPathOnlyWhenItsEscapesAreNotStandard) {
  const struct {
    const char* target;
    const char* want;
  } cases[] = {
      {"/", "/"},
      {"/?pretty", "/"},
      {"/status?a=%2F", "/status"},
      {"//", "//"},
      {"/%2F", "/%2F"},    // decodes to "//", which escapes back to "//": kept as sent
      {"/%61", "/%61"},    // "a" needs no escape
      {"/a%20b", "/a b"},  // the standard escape of " " is %20: decoded
      {"/a%2fb", "/a%2fb"},
      {"/%zz", "/%zz"},  // broken escape: as sent
      {"/%4", "/%4"},
      {"http://example.com/x?y", "/x"},
      {"http://example.com", "/"},
      {"*", "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(RoutingPath(c.target), c.want);
  }
}

TEST(HasQueryParam, FindsNameWithAnyValueOrNone) {
  const struct {
    const char* target;
    bool want;
  } cases[] = {
      {"/?pretty", true},     {"/?pretty=", true},  {"/?pretty=0", true},
      {"/?a=1&pretty", true}, {"/?%70retty", true}, {"/?x=pretty", false},
      {"/?prettyx", false},   {"/pretty", false},   {"/?", false},
      {"/?&&pretty&&", true}, {"/?Pretty", false},  {"http://h/?pretty", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(HasQueryParam(c.target, "pretty"), c.want);
  }
}

TEST(Router, AllowValueListsOptionsFirst) {
  output::Logger logger(-1, false);
  Router router(logger);
  EXPECT_EQ(router.AllowValue("/"), "OPTIONS");
  router.Add("GET", "/", [] { return std::string(); });
  router.Add("POST", "/", [] { return std::string(); });
  router.Add("PUT", "/other", [] { return std::string(); });
  EXPECT_EQ(router.AllowValue("/"), "OPTIONS, GET, POST");
}

RequestHead ParseHead(std::string_view request) {
  RequestHead head;
  head.eager(true);
  boost::beast::error_code ec;
  head.put(boost::asio::buffer(request.data(), request.size()), ec);
  EXPECT_FALSE(ec) << ec.message();
  return head;
}

TEST(Router, AnswerCarriesAccessPolicyAndBodyLimit) {
  output::Logger logger(-1, false);
  Router router(logger);
  router.Add("GET", "/", [] { return std::string("{}"); });
  router.Add("GET", "/boom", []() -> std::string { throw std::runtime_error("boom"); });
  const struct {
    const char* request;
    unsigned status;
    AccessPolicy access;
    std::uint64_t body_limit;
  } cases[] = {
      {"OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", 200, AccessPolicy::kNone, kMaxOptionsBodyBytes},
      {"OPTIONS / HTTP/1.1\r\nHost: h\r\n\r\n", 204, AccessPolicy::kLine, kMaxBodyBytes},
      {"GET * HTTP/1.1\r\nHost: h\r\n\r\n", 404, AccessPolicy::kLineLogFailure, kMaxBodyBytes},
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", 200, AccessPolicy::kLine, kMaxBodyBytes},
      {"POST / HTTP/1.1\r\nHost: h\r\n\r\n", 405, AccessPolicy::kLineLogFailure, kMaxBodyBytes},
      {"GET /nowhere HTTP/1.1\r\nHost: h\r\n\r\n", 404, AccessPolicy::kLineLogFailure,
       kMaxBodyBytes},
      {"GET /boom HTTP/1.1\r\nHost: h\r\n\r\n", 500, AccessPolicy::kLineLogFailure, kMaxBodyBytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const Answer answer = router.Route(ParseHead(c.request));
    EXPECT_EQ(answer.message.result_int(), c.status);
    EXPECT_EQ(answer.access, c.access);
    EXPECT_EQ(answer.body_limit, c.body_limit);
  }
}

TEST(Router, MetricsFollowsTheMethodRulesOfRootButAnswersHead) {
  output::Logger logger(-1, false);
  Router router(logger);
  router.Add("GET", "/", [] { return std::string("{}"); });
  const struct {
    const char* request;
    unsigned status;
    const char* allow;         // nullptr: no Allow header
    const char* content_type;  // nullptr: none
  } cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: h\r\n\r\n", 200, nullptr,
       "text/plain; version=0.0.4; charset=utf-8"},
      {"GET /metrics?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", 200, nullptr,
       "text/plain; version=0.0.4; charset=utf-8"},
      {"HEAD /metrics HTTP/1.1\r\nHost: h\r\n\r\n", 200, nullptr,
       "text/plain; version=0.0.4; charset=utf-8"},
      {"OPTIONS /metrics HTTP/1.1\r\nHost: h\r\n\r\n", 204, "OPTIONS, GET, HEAD", nullptr},
      {"POST /metrics HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", 405,
       "OPTIONS, GET, HEAD", "application/json; charset=UTF-8"},
      {"get /metrics HTTP/1.1\r\nHost: h\r\n\r\n", 405, "OPTIONS, GET, HEAD",
       "application/json; charset=UTF-8"},
      {"head /metrics HTTP/1.1\r\nHost: h\r\n\r\n", 405, "OPTIONS, GET, HEAD",
       "application/json; charset=UTF-8"},
      {"HEAD / HTTP/1.1\r\nHost: h\r\n\r\n", 405, "OPTIONS, GET", nullptr},
      {"GET /metrics/ HTTP/1.1\r\nHost: h\r\n\r\n", 404, nullptr,
       "application/json; charset=UTF-8"},
      {"GET /Metrics HTTP/1.1\r\nHost: h\r\n\r\n", 404, nullptr, "application/json; charset=UTF-8"},
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", 200, nullptr, "text/plain; charset=UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const RequestHead head = ParseHead(c.request);
    const Answer answer = router.Route(head);
    EXPECT_EQ(answer.message.result_int(), c.status);
    EXPECT_NE(answer.access, AccessPolicy::kNone);
    const auto allow = answer.message.find(beast::http::field::allow);
    if (c.allow == nullptr) {
      EXPECT_EQ(allow, answer.message.end());
    } else {
      ASSERT_NE(allow, answer.message.end());
      EXPECT_EQ(allow->value(), c.allow);
    }
    const auto type = answer.message.find(beast::http::field::content_type);
    if (c.content_type == nullptr) {
      EXPECT_EQ(type, answer.message.end());
    } else {
      ASSERT_NE(type, answer.message.end());
      EXPECT_EQ(type->value(), c.content_type);
    }
  }
  const Answer get = router.Route(ParseHead("GET /metrics HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_NE(get.message.body().find("# TYPE node_cpu_seconds_total counter\n"), std::string::npos);
  // HEAD: no body, and the length a GET would have (give or take the figures that moved).
  const Answer head = router.Route(ParseHead("HEAD /metrics HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(head.message.body(), "");
  const auto length = head.message.find(beast::http::field::content_length);
  ASSERT_NE(length, head.message.end());
  const double ratio = std::stod(std::string(length->value())) /
                       static_cast<double>(get.message.body().size());
  EXPECT_GT(ratio, 0.9);
  EXPECT_LT(ratio, 1.1);
}

}  // namespace
}  // namespace app::http

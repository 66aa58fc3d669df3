/*
 * Checks path and query parsing directly, and the router by passing it parsed request texts and
 * examining the returned Answer, with no socket involved. ParseHead turns a literal request into
 * the head that Route takes, `answering` supplies simple handlers, and `wire` serializes an answer
 * with its Date masked so that it can be compared byte for byte. Most cases sit in tables whose
 * rows name the input and the expected outcome.
 */
#include "main/http/router.h"

#include <cstdint>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/write.hpp>

#include <gtest/gtest.h>

namespace app::http {
namespace {

namespace beast = boost::beast;

TEST(RoutingPath, UsesRawPathOnlyWhenItsEscapesAreNotStandard) {
  // "//" has no '%' and returns before any decoding, while "/%2F" comes back with its escape, so
  // the two remain different paths. The absolute-form rows check that the host is dropped and that
  // a missing path becomes "/".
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
    // Adds the row's target to a failure message, since the expectation below is the same line for
    // the whole table.
    SCOPED_TRACE(c.target);
    EXPECT_EQ(RoutingPath(c.target), c.want);
  }
}

TEST(HasQueryParam, FindsNameWithAnyValueOrNone) {
  // "%70" is 7 * 16 + 0 = 112, the letter 'p', so an escaped key matches too. "/pretty" has no
  // '?', which leaves an empty query, and the empty pairs in "&&pretty&&" are skipped.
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
    EXPECT_EQ(HasQueryParam(QueryOf(c.target), "pretty"), c.want);
  }
}

TEST(QueryValues, DecodesEveryValueInOrder) {
  using Values = std::vector<std::string>;
  // "%5B%5D" decodes to "[]", so both spellings of the key feed one list. Names must match whole:
  // neither "collect" nor "collect[]x" counts as "collect[]".
  const struct {
    const char* query;
    Values want;
  } cases[] = {
      {"", {}},
      {"collect[]=cpu&collect[]=meminfo", {"cpu", "meminfo"}},
      {"collect%5B%5D=cpu&x=1&collect[]=net+dev", {"cpu", "net dev"}},
      {"collect[]&collect[]=", {"", ""}},
      {"collect[]=%zz&collect[]=%41", {"A"}},  // a broken escape drops its value only
      {"collect=cpu&collect[]x=2", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(QueryValues(c.query, "collect[]"), c.want);
  }
}

RequestHead ParseHead(std::string_view request) {
  RequestHead head;
  // Lets a single put go on past the header; otherwise Beast's parser stops once the header is
  // complete.
  head.eager(true);
  boost::beast::error_code ec;
  head.put(boost::asio::buffer(request.data(), request.size()), ec);
  // `request` must be a whole message with its closing empty line, for a partial one gives
  // need_more and fails here. The expectation is not fatal, so the head is returned even then.
  EXPECT_FALSE(ec) << ec.message();
  return head;
}

// A handler that answers `body` as plain text.
Handler answering(std::string body) {
  // The closure keeps its own body and copies it into each reply, so one handler can answer
  // repeatedly.
  return [body = std::move(body)](const Request&) {
    Reply reply;
    reply.body = body;
    return reply;
  };
}

TEST(Router, AllowValueListsOptionsFirst) {
  output::Logger logger(-1, false);
  Router router(logger);
  // A path without any route still yields OPTIONS, as the list starts with it before the table is
  // read.
  EXPECT_EQ(router.AllowValue("/"), "OPTIONS");
  router.AddGet("/", answering(""), HeadForm::kRefused);
  router.Add("POST", "/", answering(""));
  router.Add("PUT", "/other", answering(""));
  router.AddGet("/both", answering(""), HeadForm::kLikeGet);
  // HEAD is missing here because kRefused adds no entry for it, and PUT because it belongs to
  // another path. The methods follow the order of registration.
  EXPECT_EQ(router.AllowValue("/"), "OPTIONS, GET, POST");
  EXPECT_EQ(router.AllowValue("/both"), "OPTIONS, GET, HEAD");
}

TEST(Router, AnswerCarriesAccessPolicyAndBodyLimit) {
  output::Logger logger(-1, false);
  Router router(logger);
  router.AddGet("/", answering("{}"), HeadForm::kRefused);
  // The return type is spelled out because a body that only throws would be deduced as void, which
  // does not convert to Handler.
  router.AddGet(
      "/boom", [](const Request&) -> Reply { throw std::runtime_error("boom"); },
      HeadForm::kRefused);
  // The rows take Route through its separate outcomes: the server-wide OPTIONS, the automatic
  // OPTIONS, a missing path, a served handler, a refused method and a handler that throws. "GET *"
  // is an ordinary lookup of the path "*", hence 404.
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
    // The parsed head is a temporary that dies with this statement; the Answer owns its data, so
    // it can be examined afterwards.
    const Answer answer = router.Route(ParseHead(c.request));
    EXPECT_EQ(answer.message.result_int(), c.status);
    EXPECT_EQ(answer.access, c.access);
    EXPECT_EQ(answer.body_limit, c.body_limit);
  }
}

TEST(Router, EveryPathFollowsTheSameMethodRules) {
  output::Logger logger(-1, false);
  Router router(logger);
  router.AddGet("/", answering("{}"), HeadForm::kRefused);
  router.AddGet(
      "/metrics",
      [](const Request&) {
        Reply reply;
        reply.content_type = "text/plain; version=0.0.4; charset=utf-8";
        reply.body = "up 1\n";
        return reply;
      },
      HeadForm::kRefused);
  // Matching is exact: "get" is a different method on a known path and gives 405, while
  // "/metrics/" and "/Metrics" are different paths and give 404. The refused HEAD has an Allow
  // field but no content type, as its error answer has no body.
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
      {"OPTIONS /metrics HTTP/1.1\r\nHost: h\r\n\r\n", 204, "OPTIONS, GET", nullptr},
      {"POST /metrics HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", 405, "OPTIONS, GET",
       "application/json; charset=UTF-8"},
      {"HEAD /metrics HTTP/1.1\r\nHost: h\r\n\r\n", 405, "OPTIONS, GET", nullptr},
      {"get /metrics HTTP/1.1\r\nHost: h\r\n\r\n", 405, "OPTIONS, GET",
       "application/json; charset=UTF-8"},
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
    // No row asks for "OPTIONS *", the one request that Route answers without an access line.
    EXPECT_NE(answer.access, AccessPolicy::kNone);
    const auto allow = answer.message.find(beast::http::field::allow);
    if (c.allow == nullptr) {
      EXPECT_EQ(allow, answer.message.end());
    } else {
      // Fatal, unlike the other checks, because the next line dereferences the iterator and must
      // not run on end().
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
}

// The bytes of an answer as the server writes them, Date masked.
std::string wire(const Answer& answer) {
  std::ostringstream out;
  out << answer.message;
  // The leading line break ties the match to the start of a field, and [^\r]* stops at the end of
  // its line, so the other fields stay untouched.
  static const std::regex kDate("\r\nDate: [^\r]*\r\n");
  return std::regex_replace(out.str(), kDate, "\r\nDate: *\r\n");
}

TEST(Router, HandlerSeesTheRequestAndSetsItsFields) {
  output::Logger logger(-1, false);
  Router router(logger);
  std::string seen;
  router.AddGet(
      "/page",
      [&seen](const Request& request) {
        // Builds a string of its own, since the path view ends with the call to Route.
        seen = request.head.method() + " " + std::string(request.path) + " ? " +
               std::string(request.query) + " host " + request.head.host();
        Reply reply;
        reply.content_type = "text/html; charset=utf-8";
        reply.headers = {{"Cache-Control", "no-cache"}, {"X-Content-Type-Options", "nosniff"}};
        reply.body = "<p>";
        return reply;
      },
      HeadForm::kLikeGet);
  // The field order follows the code: the content type, the handler's own fields, then Date and
  // Content-Length from FinishResponse. The length 3 is that of "<p>".
  EXPECT_EQ(wire(router.Route(ParseHead("GET /page?a=%31&b HTTP/1.1\r\nHost: h:1\r\n\r\n"))),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
            "Cache-Control: no-cache\r\nX-Content-Type-Options: nosniff\r\nDate: *\r\n"
            "Content-Length: 3\r\n\r\n<p>");
  // The query reaches the handler as sent: "%31" is not turned into "1".
  EXPECT_EQ(seen, "GET /page ? a=%31&b host h:1");
  // HEAD: the same fields and length, no body, and nothing for the access line to count.
  const Answer head = router.Route(ParseHead("HEAD /page HTTP/1.1\r\nHost: h\r\n\r\n"));
  // Here Content-Length precedes Date, because serveHandler sets it from the dropped body before
  // FinishResponse adds the date.
  EXPECT_EQ(wire(head),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
            "Cache-Control: no-cache\r\nX-Content-Type-Options: nosniff\r\n"
            "Content-Length: 3\r\nDate: *\r\n\r\n");
  EXPECT_EQ(head.message.body(), "");
  // The same handler ran for HEAD. The two blanks after '?' enclose the empty query.
  EXPECT_EQ(seen, "HEAD /page ?  host h");
}

}  // namespace
}  // namespace app::http

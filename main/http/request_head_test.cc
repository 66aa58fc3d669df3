/*
 * Checks RequestHead by feeding it messages from memory through Parse and reading back what its
 * callbacks kept. Parse sets the limits, then calls put until the message is done, an error comes
 * or nothing more is taken, and returns the error. Tests with a table of messages build a new
 * RequestHead for each case, because stored values, seen flags and the body count would carry over
 * from one message to the next. LeadingEmptyLines is static and is tested without a parser.
 */
#include "main/http/request_head.h"

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <gtest/gtest.h>

namespace app::http {
namespace {

namespace beast = boost::beast;

// Feeds the whole message at once, as a read that got it in one piece would.
boost::beast::error_code Parse(RequestHead& head, std::string_view bytes) {
  // With eager set, one put can go on from the head into the body instead of stopping where the
  // head ends.
  head.eager(true);
  head.header_limit(1 << 20);  // the service's limit; Beast's default is 8 KiB
  // With no limit on the body, a case passes or fails by its framing and not by its size.
  head.body_limit(boost::none);
  boost::beast::error_code ec;
  std::size_t used = 0;
  while (used < bytes.size() && !head.is_done()) {
    const std::size_t n =
        head.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    // A head that breaks off ends here too, as put then reports need_more.
    if (ec) return ec;
    used += n;
    // A put that took nothing would be offered the same bytes again, without end.
    if (n == 0) break;
  }
  return ec;
}

TEST(RequestHead, KeepsRequestLineByteForByte) {
  // "get" and "BREW" match no verb Beast knows, yet they come through because on_request_impl
  // stores the method's text and ignores the verb. The HTTP/1.0 case can leave out Host, which
  // on_header_impl demands only from version 11 on.
  const struct {
    const char* request;
    const char* method;
    const char* target;
    unsigned version;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "/", 11},
      {"get /a%2Fb?x=%41&pretty HTTP/1.0\r\n\r\n", "get", "/a%2Fb?x=%41&pretty", 10},
      {"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", "OPTIONS", "*", 11},
      {"GET http://example.com:8080/ HTTP/1.1\r\nHost: example.com\r\n\r\n", "GET",
       "http://example.com:8080/", 11},
      {"BREW /pot HTTP/1.1\r\nHost: a\r\n\r\n", "BREW", "/pot", 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    RequestHead head;
    ASSERT_FALSE(Parse(head, c.request));
    EXPECT_TRUE(head.is_done());
    EXPECT_EQ(head.method(), c.method);
    EXPECT_EQ(head.target(), c.target);
    EXPECT_EQ(head.version(), c.version);
  }
}

// Names are matched whatever their case, both those Beast maps to a field constant and those
// on_field_impl compares with iequals. The second request id is dropped because the first set its
// seen flag. A forwarded list stays one string, commas included.
TEST(RequestHead, KeepsFirstValueOfTheHeadersItReads) {
  RequestHead head;
  ASSERT_FALSE(Parse(head,
                     "GET / HTTP/1.1\r\n"
                     "host: example.com:1323\r\n"
                     "USER-AGENT: agent \"quoted\"\r\n"
                     "x-request-id: id-1\r\n"
                     "X-Request-Id: id-2\r\n"
                     "X-Forwarded-For: 203.0.113.7, 10.0.0.1\r\n"
                     "x-real-ip: [fd00::2]\r\n"
                     "Content-Length: 0\r\n"
                     "\r\n"));
  EXPECT_EQ(head.host(), "example.com:1323");
  EXPECT_EQ(head.user_agent(), "agent \"quoted\"");
  EXPECT_EQ(head.request_id(), "id-1");
  EXPECT_EQ(head.x_forwarded_for(), "203.0.113.7, 10.0.0.1");
  EXPECT_EQ(head.x_real_ip(), "[fd00::2]");
  // A length of 0 is still a declared length; an absent header would leave the optional empty and
  // fail here.
  EXPECT_EQ(head.declared_length(), 0u);
}

TEST(RequestHead, LeavesAbsentHeadersEmpty) {
  RequestHead head;
  ASSERT_FALSE(Parse(head, "GET / HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(head.host(), "");
  EXPECT_EQ(head.user_agent(), "");
  EXPECT_EQ(head.request_id(), "");
  EXPECT_FALSE(head.declared_length());
  // HTTP/1.0 closes by default, and this request has no Connection header asking otherwise.
  EXPECT_FALSE(head.keep_alive());
}

TEST(RequestHead, CountsBodiesWithoutKeepingThem) {
  // Only payload is counted: the chunked case gives 3 + 2 = 5, while chunk sizes, the extension
  // and the trailer add nothing. Plain and chunked bodies arrive through different callbacks,
  // which add to the same counter.
  const struct {
    const char* name;
    std::string request;
    std::uint64_t body;
  } cases[] = {
      {"length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello", 5},
      {"repeated length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3, 3\r\n\r\nabc", 3},
      {"chunked",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3;ext=1\r\nabc\r\n"
       "2\r\nde\r\n0\r\nTrailer: x\r\n\r\n",
       5},
      {"large",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 300000\r\n\r\n" + std::string(300000, 'b'),
       300000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestHead head;
    ASSERT_FALSE(Parse(head, c.request));
    EXPECT_TRUE(head.is_done());
    EXPECT_EQ(head.body_bytes(), c.body);
  }
}

TEST(RequestHead, StoresHeaderValuesOver64KiB) {
  // basic_fields would throw std::length_error here.
  const std::string big(std::size_t{70} << 10, 'v');
  RequestHead head;
  // The two values make a head of over 140 KiB, which passes only because Parse raises the header
  // limit. X-Pad is a header on_field_impl does not keep, so its size must do no harm either.
  ASSERT_FALSE(Parse(
      head, "GET / HTTP/1.1\r\nHost: a\r\nUser-Agent: " + big + "\r\nX-Pad: " + big + "\r\n\r\n"));
  EXPECT_EQ(head.user_agent(), big);
}

TEST(RequestHead, ReportsMalformedInput) {
  // Some of the first cases lack a Host as well, but report their own error: Beast checks each
  // field as it reads it, while the Host count is judged in on_header_impl, once the head is
  // complete. The last case repeats the same Host under HTTP/1.0 and is still refused, because
  // fields are counted, not compared, and more than one fails in either version.
  const struct {
    const char* request;
    beast::http::error want;
  } cases[] = {
      {"GET / HTTP/1.1\r\nbad header\r\n\r\n", beast::http::error::bad_field},
      {"GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n", beast::http::error::bad_content_length},
      {"GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       beast::http::error::multiple_content_length},
      {"GET / HTTP/2.x\r\n\r\n", beast::http::error::bad_version},
      // Framing a proxy could read otherwise.
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
       beast::http::error::bad_transfer_encoding},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: xchunked\r\n\r\n",
       beast::http::error::bad_transfer_encoding},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
       beast::http::error::bad_transfer_encoding},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n",
       beast::http::error::bad_transfer_encoding},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: gzip\r\n\r\n",
       beast::http::error::bad_transfer_encoding},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\n",
       beast::http::error::bad_transfer_encoding},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       beast::http::error::bad_transfer_encoding},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
       beast::http::error::bad_transfer_encoding},
      {"GET / HTTP/1.1\r\n\r\n", beast::http::error::bad_value},
      {"GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", beast::http::error::bad_value},
      {"GET / HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", beast::http::error::bad_value},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    RequestHead head;
    EXPECT_EQ(Parse(head, c.request), c.want);
  }
}

TEST(RequestHead, AcceptsSoundFraming) {
  // Codings before chunked are fine as long as chunked comes last, whether in one field or spread
  // over two. The bare "Host:" passes because on_field_impl counts the field without looking at
  // its value.
  const struct {
    const char* request;
    std::uint64_t body;
  } cases[] = {
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, "
       "chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       3},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"
       "1\r\nx\r\n0\r\n\r\n",
       1},
      {"GET / HTTP/1.1\r\nHost:\r\n\r\n", 0},  // empty, but there is one
      {"GET / HTTP/1.0\r\n\r\n", 0},           // 1.0 needs no Host
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    RequestHead head;
    ASSERT_FALSE(Parse(head, c.request));
    EXPECT_TRUE(head.is_done());
    EXPECT_EQ(head.body_bytes(), c.body);
  }
}

TEST(RequestHead, CountsLeadingEmptyLines) {
  // Pairs count only from the first byte on, so "\r\r\n" gives 0. For "\r\n\r" the scan moves to 2
  // and stops, as no byte follows the last CR.
  const struct {
    std::string_view bytes;
    std::size_t want;
  } cases[] = {{"", 0},       {"GET", 0},     {"\r\nGET", 2}, {"\r\n\r\n\r\nG", 6},
               {"\r\n\r", 2}, {"\n\nGET", 0}, {"\r\r\n", 0},  {"\r\n", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(RequestHead::LeadingEmptyLines(c.bytes), c.want);
  }
}

}  // namespace
}  // namespace app::http

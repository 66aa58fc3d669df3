/*
 * Pins the access line's exact bytes, its JSON validity under hostile values, the choice of client
 * address, and whole-line writes from several threads. The rendering tests call AppendAccessLine
 * with a fixed time, so the result depends on the entry and the offset alone; they then compare
 * bytes or read the line back with parseFlat and pick members by their position in kKeys. The
 * concurrent test goes through WriteAccessLine and a pipe instead, because the clock, the local
 * zone and the reused per-thread buffer take part only there.
 */
#include "main/output/access_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/common/testing/json_reader.h"
#include "internal/common/testing/pipe.h"
#include "internal/common/testing/scoped_env.h"

namespace app::output {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using boost::asio::ip::make_address;

// 15:09:26.5 UTC. The half second makes the fraction visible in the rendered time, which ends in
// .5 and not .500.
const system_clock::time_point kNow = sys_days{2026y / March / 14} + 15h + 9min + 26s + 500ms;

// The order matters: tests pick parsed members by index, such as 2 for remote_ip, 5 for uri and 7
// for status. Moving a key here means changing those numbers too.
constexpr const char* kKeys[] = {"time",          "id",         "remote_ip", "host",  "method",
                                 "uri",           "user_agent", "status",    "error", "latency",
                                 "latency_human", "bytes_in",   "bytes_out"};

using Members = std::vector<std::pair<std::string, std::string>>;

// The one shape an access line has: a flat object of strings and numbers, read with Boost.JSON.
// Strings come back decoded, so a test can compare them with what went in; numbers as written.
// False when `text` is not exactly one such object.
bool parseFlat(std::string_view text, Members& members) {
  // Cleared first, so a vector can be reused. After a false return it may still hold the members
  // read before the refused one.
  members.clear();
  const auto json = common::testing::ParseJson(text);
  if (!json || json->kind != common::testing::Json::Kind::kObject) return false;
  for (std::size_t i = 0; i < json->keys.size(); ++i) {
    const auto& v = json->values[i];
    // Nested objects, arrays, booleans and null are valid JSON but have no place in an access
    // line, so they are refused as well.
    if (v.kind != common::testing::Json::Kind::kString &&
        v.kind != common::testing::Json::Kind::kNumber) {
      return false;
    }
    members.emplace_back(json->keys[i], v.text);
  }
  return true;
}

// The checker must refuse what a careless renderer would produce, or the validity tests prove
// nothing.
TEST(ParseFlat, RefusesInvalidJson) {
  // The first case shows that proper escapes, a surrogate pair among them, are accepted. Each of
  // the others breaks one rule: a raw control byte, an inner quote, an escape JSON lacks, half a
  // surrogate pair, a byte that is not UTF-8, a malformed number, trailing text or a trailing
  // comma.
  const struct {
    std::string_view text;
    bool valid;
  } cases[] = {
      {R"({"a":"x","b":12,"c":"\u00e9\ud83d\ude00\n"})", true},
      {"{\"a\":\"raw\nfeed\"}", false},
      {"{\"a\":\"raw\x1b\"}", false},
      {R"({"a":"un"quoted"})", false},
      {R"({"a":"bad \x41 escape"})", false},
      {R"({"a":"lone \ud800"})", false},
      {"{\"a\":\"\xff\"}", false},
      {R"({"a":12x})", false},
      {R"({"a":"x"} trailing)", false},
      {R"({"a":"x",})", false},
  };
  for (const auto& c : cases) {
    // PrintToString escapes control bytes, so a failing case stays readable in the test output.
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    Members m;
    EXPECT_EQ(parseFlat(c.text, m), c.valid);
  }
}

std::string render(const AccessEntry& e, seconds offset = 2h) {
  std::string out;
  AppendAccessLine(out, e, kNow, offset);
  return out;
}

TEST(AppendAccessLine, RendersLineByteForByte) {
  const AccessEntry ok{
      .request_id = "",
      .host = "127.0.0.1:1323",
      .method = "GET",
      .uri = "/",
      .user_agent = "curl/8.0",
      .peer = make_address("127.0.0.1"),
      .status = 200,
      .latency = 1500ns,
      .bytes_out = 321,
  };
  // The default offset turns 15:09:26.5 UTC into 17:09:26.5+02:00. The latency appears twice, as
  // the bare nanosecond count 1500 and as 1.5µs, and bytes_in is 0 because content_length is
  // unset.
  EXPECT_EQ(render(ok),
            "{\"time\":\"2026-03-14T17:09:26.5+02:00\",\"id\":\"\",\"remote_"
            "ip\":\"127.0.0.1\","
            "\"host\":\"127.0.0.1:1323\",\"method\":\"GET\",\"uri\":\"/"
            "\",\"user_agent\":\"curl/8.0\","
            "\"status\":200,\"error\":\"\",\"latency\":1500,\"latency_human\":"
            "\"1.5µs\","
            "\"bytes_in\":0,\"bytes_out\":321}\n");

  const AccessEntry missing{
      .request_id = "req-7",
      .host = "example.test",
      .method = "POST",
      .uri = "/missing?x=1&y=%41",
      .content_length = 5,
      .peer = make_address("::1"),
      .status = 404,
      .error = "code=404, message=Not Found",
      .latency = 61500ms,
      .bytes_out = 24,
  };
  EXPECT_EQ(render(missing, 0s),
            "{\"time\":\"2026-03-14T15:09:26.5Z\",\"id\":\"req-7\",\"remote_"
            "ip\":\"::1\","
            "\"host\":\"example.test\",\"method\":\"POST\",\"uri\":\"/"
            "missing?x=1\\u0026y=%41\","
            "\"user_agent\":\"\",\"status\":404,\"error\":\"code=404, "
            "message=Not Found\","
            "\"latency\":61500000000,\"latency_human\":\"1m1.5s\",\"bytes_in\":"
            "5,\"bytes_out\":24}\n");
}

// The space after \x1b ends the hex escape; without it the d and e of "del" would be read as
// further hex digits.
constexpr char kControlBytes[] = "nul\0bell\a esc\x1b del\x7f";
// The size is given because the text contains a NUL: a view made from the pointer alone would stop
// after "nul". One is subtracted for the literal's own terminator.
constexpr std::string_view kControls(kControlBytes, sizeof kControlBytes - 1);

TEST(AppendAccessLine, StaysValidJsonForHostileRequests) {
  // What a client controls: every header value we log and the request line
  // itself.
  const struct {
    std::string_view sent;
    // Differs from what was sent only for broken UTF-8, where each bad byte comes back as one
    // U+FFFD: \xff\xc0 gives two, and the cut-off sequence \xe2\x82 gives two more.
    std::string_view decoded;  // what a JSON reader gets back
  } values[] = {
      {"say \"hi\"", "say \"hi\""},
      {"C:\\path\\", "C:\\path\\"},
      {"\"}, {\"status\":1", "\"}, {\"status\":1"},
      {kControls, kControls},
      {"line\r\nfeed", "line\r\nfeed"},
      {"bad \xff\xc0 utf8 \xe2\x82", "bad \xef\xbf\xbd\xef\xbf\xbd utf8 \xef\xbf\xbd\xef\xbf\xbd"},
      {"<script>&", "<script>&"},
      {"\xe2\x80\xa8", "\xe2\x80\xa8"},
  };
  for (const auto& v : values) {
    SCOPED_TRACE(testing::PrintToString(std::string(v.sent)));
    // Both proxy headers stay empty, so remote_ip has to be the peer's address, which is checked
    // below.
    const AccessEntry e{
        .request_id = v.sent,
        .host = v.sent,
        .method = v.sent,
        .uri = v.sent,
        .user_agent = v.sent,
        .peer = make_address("203.0.113.9"),
        .status = 500,
        .error = v.sent,
        .latency = 850ns,
    };
    std::string line = render(e);
    ASSERT_TRUE(line.ends_with('\n'));
    line.pop_back();
    // A raw line feed inside the line would split one record in two for anything that reads the
    // log by lines.
    ASSERT_EQ(line.find('\n'), std::string::npos);
    Members m;
    ASSERT_TRUE(parseFlat(line, m)) << line;
    // Must hold before the indexed checks below, which would otherwise read past the end of the
    // vector.
    ASSERT_EQ(m.size(), std::size(kKeys));
    for (std::size_t i = 0; i < std::size(kKeys); ++i) {
      EXPECT_EQ(m[i].first, kKeys[i]);
    }
    // The positions in kKeys of the members filled with the hostile value: id, host, method, uri,
    // user_agent and error.
    for (std::size_t i : {1u, 3u, 4u, 5u, 6u, 8u}) {
      EXPECT_EQ(m[i].second, v.decoded) << kKeys[i];
    }
    EXPECT_EQ(m[2].second, "203.0.113.9");
    EXPECT_EQ(m[7].second, "500");
  }
}

// The loopback peer is trusted, so remote_ip is taken from the header: the text before the comma,
// with its quote, backslash and control byte intact after decoding.
TEST(AppendAccessLine, HostileForwardedHeaderStaysValidJson) {
  const AccessEntry e{
      .x_forwarded_for = "\"evil\\\x01, 10.0.0.1",
      .peer = make_address("127.0.0.1"),
  };
  const std::string line = render(e);
  Members m;
  ASSERT_TRUE(parseFlat(std::string_view(line).substr(0, line.size() - 1), m)) << line;
  EXPECT_EQ(m[2].second, "\"evil\\\x01");
}

TEST(IsTrustedProxy, AcceptsLoopbackPrivateAndLinkLocalOnly) {
  const struct {
    const char* peer;
    bool want;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"10.1.2.3", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.15.255.255", false},
      {"172.32.0.1", false},
      {"192.168.1.1", true},
      {"192.169.0.1", false},
      {"169.254.1.1", true},
      {"8.8.8.8", false},
      {"0.0.0.0", false},
      {"::1", true},
      {"fc00::1", true},
      {"fd12:3456::1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"2001:db8::1", false},
      {"::", false},
      {"::ffff:10.0.0.1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:8.8.8.8", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    EXPECT_EQ(IsTrustedProxy(make_address(c.peer)), c.want);
  }
}

TEST(RemoteIp, HonoursProxyHeadersFromTrustedPeer) {
  const struct {
    const char* xff;
    const char* xri;
    const char* peer;
    const char* want;
  } cases[] = {
      {"203.0.113.7, 10.0.0.1", "", "127.0.0.1", "203.0.113.7"},
      {"[fd00::1], 10.0.0.1", "", "127.0.0.1", "fd00::1"},
      {"203.0.113.7", "", "127.0.0.1", "203.0.113.7"},
      {"[fd00::1]", "", "127.0.0.1", "[fd00::1]"},  // no comma: taken whole
      {",10.0.0.1", "", "127.0.0.1", ",10.0.0.1"},  // comma first: taken whole
      {" \t203.0.113.7 , 10.0.0.1", "", "127.0.0.1", "203.0.113.7"},
      {"", "[fd00::2]", "127.0.0.1", "fd00::2"},
      {"", " 198.51.100.2 ", "127.0.0.1", " 198.51.100.2 "},  // X-Real-Ip is not trimmed
      {"203.0.113.7", "198.51.100.2", "127.0.0.1", "203.0.113.7"},
      {"", "", "::1", "::1"},
      {"", "", "127.0.0.1", "127.0.0.1"},
      {"203.0.113.7", "", "::ffff:127.0.0.1", "203.0.113.7"},
      {"203.0.113.7", "", "10.0.0.1", "203.0.113.7"},
      {"", "198.51.100.2", "fe80::1", "198.51.100.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.xff) + " | " + c.xri + " | " + c.peer);
    EXPECT_EQ(RemoteIp(c.xff, c.xri, make_address(c.peer)), c.want);
  }
}

TEST(RemoteIp, IgnoresProxyHeadersFromUntrustedPeer) {
  const struct {
    const char* peer;
    // An IPv4-mapped peer is judged by its IPv4 address but still printed in the mapped form.
    const char* want;
  } cases[] = {
      {"203.0.113.9", "203.0.113.9"},
      {"2001:db8::1", "2001:db8::1"},
      {"::ffff:8.8.8.8", "::ffff:8.8.8.8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    EXPECT_EQ(RemoteIp("198.51.100.1, 10.0.0.1", "198.51.100.2", make_address(c.peer)), c.want);
    // With no X-Forwarded-For, an untrusted peer must not get its X-Real-Ip accepted as a
    // fallback.
    EXPECT_EQ(RemoteIp("", "198.51.100.2", make_address(c.peer)), c.want);
  }
}

TEST(WriteAccessLine, WritesWholeLinesFromConcurrentRequests) {
  // With the zone at UTC0 the local time has offset zero, so each line's time must end in Z, as
  // checked below.
  common::testing::ScopedEnv tz("TZ", "UTC0");
  ::tzset();
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  common::testing::Pipe out;
  ASSERT_GE(out.w, 0);
  // Reading starts before the writers do: 1600 lines are more than a pipe normally holds, and with
  // no reader the writers would block.
  auto collected = out.Collect();
  {
    // The jthreads join when this block ends, so the last line is written before the pipe is
    // closed.
    std::vector<std::jthread> requests;
    requests.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop goes on changing it while the threads run.
      requests.emplace_back([&out, t] {
        // Each thread's lines differ in length, so a mixed-up buffer would
        // show.
        const std::string uri = "/" + std::string(static_cast<std::size_t>(t) * 40, 'u');
        for (int i = 0; i < kLines; ++i) {
          WriteAccessLine(out.w, AccessEntry{.method = "GET",
                                             .uri = uri,
                                             .peer = make_address("127.0.0.1"),
                                             .bytes_out = static_cast<std::uint64_t>(i)});
        }
      });
    }
  }
  // Closing the write end gives the reader its end of file, so this has to come before get waits
  // for the text.
  out.CloseWrite();
  const std::string all = collected.get();
  ::tzset();
  std::size_t count = 0;
  std::size_t start = 0;
  for (auto nl = all.find('\n'); nl != std::string::npos; nl = all.find('\n', start)) {
    const std::string_view line(all.data() + start, nl - start);
    start = nl + 1;
    ++count;
    Members m;
    ASSERT_TRUE(parseFlat(line, m)) << line;
    ASSERT_EQ(m.size(), std::size(kKeys));
    ASSERT_TRUE(m[0].second.ends_with('Z')) << line;
    // The search starts at 1 to skip the slash. Thread 0 sends just "/", where nothing is left to
    // search and npos is the result as well.
    ASSERT_EQ(m[5].second.find_first_not_of('u', 1), std::string::npos) << line;
  }
  // start is one past the last line feed, so equality means that no unfinished line trails behind.
  EXPECT_EQ(start, all.size());
  EXPECT_EQ(count, static_cast<std::size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace app::output

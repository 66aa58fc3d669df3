/*
 * Runs the status handler end to end over fake readers: a parsed GET goes in, and either a reply
 * or a fault comes out. The fakes return constants except for the CPU figure, a global that each
 * test sets before calling the handler. One test uses a finite figure and compares the whole
 * document; the other uses NaN, which JSON cannot hold.
 */
#include "main/status/handler.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include <boost/beast/core/error.hpp>

#include <gtest/gtest.h>

#include "main/http/fault.h"

namespace app::status {
namespace {

// Readers that all succeed with fixed figures; the CPU reader's figure is the test's.
double cpu_figure = 0;

// Readers holds plain function pointers, so these lambdas cannot capture; cpu_figure is read when
// the handler runs, not when the readers are built.
Readers fixedReaders() {
  Readers r;
  r.Now = [] { return std::chrono::steady_clock::time_point(std::chrono::seconds(5)); };
  r.Percent = [](std::chrono::nanoseconds,
                 bool) -> std::expected<std::vector<double>, common::Error> {
    return std::vector<double>{cpu_figure};
  };
  r.Uptime = []() -> std::expected<std::uint64_t, common::Error> { return 60; };
  r.VirtualMemory = []() -> std::expected<mem::VirtualMemoryStat, common::Error> {
    mem::VirtualMemoryStat vm;
    vm.Used = 1;
    vm.Total = 2;
    return vm;
  };
  r.SwapMemory = []() -> std::expected<mem::SwapMemoryStat, common::Error> {
    return mem::SwapMemoryStat{};
  };
  r.Usage = [](std::string_view) -> std::expected<disk::UsageStat, common::Error> {
    return disk::UsageStat{};
  };
  r.Avg = []() -> std::expected<load::AvgStat, common::Error> { return load::AvgStat{1, 2, 3}; };
  // One entry of zeros, not an empty list, because GetStatus throws a fault on an empty one.
  r.IOCounters = [](bool) -> common::Partial<std::vector<net::IOCountersStat>> {
    return {{net::IOCountersStat{}}, std::nullopt};
  };
  return r;
}

// Parses a minimal request into a real head. The blank line at the end of the text is what
// completes the header.
http::RequestHead getRoot() {
  http::RequestHead head;
  const std::string_view request = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  boost::beast::error_code ec;
  head.put(boost::asio::buffer(request.data(), request.size()), ec);
  EXPECT_FALSE(ec) << ec.message();
  return head;
}

TEST(StatusHandler, AnswersTheDocumentAsPlainText) {
  cpu_figure = 12.5;
  SnapshotExchange snapshots(fixedReaders());
  const http::Handler handler = StatusHandler(snapshots);
  const http::RequestHead head = getRoot();
  const http::Reply reply = handler(http::Request{head, "/", ""});
  EXPECT_EQ(reply.status, boost::beast::http::status::ok);
  EXPECT_EQ(reply.content_type, "text/plain; charset=UTF-8");
  EXPECT_TRUE(reply.headers.empty());
  // Both netIO rates are 0 because this is the exchange's first snapshot, with no earlier one to
  // compare against.
  EXPECT_EQ(reply.body,
            R"({"cpu":12.5,"mem":{"current":1,"total":2},"swap":{"current":0,"total":0},)"
            R"("disk":{"current":0,"total":0},"uptime":60,"loads":[1,2,3],"tcpCount":0,)"
            R"("udpCount":0,"netIO":{"up":0,"down":0},)"
            R"("netTraffic":{"sent":0,"recv":0,"sentM":0,"recvM":0}})");
}

TEST(StatusHandler, DocumentThatCannotBeWrittenIsAFault) {
  // The reader itself succeeds, so GetStatus stores the NaN like any figure; the failure first
  // shows when the document is written.
  cpu_figure = std::nan("");
  SnapshotExchange snapshots(fixedReaders());
  const http::Handler handler = StatusHandler(snapshots);
  const http::RequestHead head = getRoot();
  try {
    std::ignore = handler(http::Request{head, "/", ""});
    // Reached only if the handler returns normally. An exception of another type passes the catch
    // below and fails the test too.
    ADD_FAILURE() << "no fault";
  } catch (const http::Fault& fault) {
    // The marshalling error's message must arrive in the fault unchanged.
    EXPECT_STREQ(fault.what(), "json: unsupported value: NaN");
  }
}

}  // namespace
}  // namespace app::status

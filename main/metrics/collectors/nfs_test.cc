/*
 * Runs both NFS collectors over fixture trees and compares the samples they write, then calls
 * ReadRpcStats directly for a malformed file. Beside single figures the tests count the request
 * series, since a procedure missing from a collector's table would otherwise go unnoticed. The two
 * server fixtures stand for kernels with and without the older lines, which shows that absent
 * lines become zeros and not missing series.
 */
#include "main/metrics/collectors/nfs.h"

#include <gtest/gtest.h>

#include "main/metrics/collectors/testing.h"

namespace app::metrics {
namespace {

// The fixtures print each counter of a procN line as the line's base plus its column, so a
// procedure read from the wrong column shows. Layout: net/sunrpc/stats.c (rpc_proc_show,
// svc_seq_show) and fs/nfsd/stats.c (nfsd_show).
TEST(NfsCollector, ClientFiguresAndEveryProcedure) {
  // Goes through FindCollector, so the test also depends on the collector being registered under
  // this name.
  const auto got = testing::RunCollector(FindCollector("nfs")->collect,
                                         testing::Tree("nfs", "client"));
  ASSERT_FALSE(got.error) << testing::ErrorText(got.error);
  const auto s = testing::Samples(got.text);
  // Values are compared as text. The first and last name of each version are listed, so a shift
  // anywhere in a table shows at its end: Clone is operation 58 and the version 4 line starts at
  // 400, which gives 458.
  const std::pair<const char*, const char*> want[] = {
      {R"(node_nfs_packets_total{protocol="udp"})", "3"},
      {R"(node_nfs_packets_total{protocol="tcp"})", "15"},
      {"node_nfs_connections_total", "7"},
      {"node_nfs_rpcs_total", "1218785755"},
      {"node_nfs_rpc_retransmissions_total", "374636"},
      {"node_nfs_rpc_authentication_refreshes_total", "1218815394"},
      {R"(node_nfs_requests_total{method="Null",proto="2"})", "200"},
      {R"(node_nfs_requests_total{method="FsStat",proto="2"})", "217"},
      {R"(node_nfs_requests_total{method="Null",proto="3"})", "300"},
      {R"(node_nfs_requests_total{method="Commit",proto="3"})", "321"},
      {R"(node_nfs_requests_total{method="Null",proto="4"})", "400"},
      {R"(node_nfs_requests_total{method="LookupRoot",proto="4"})", "420"},
      {R"(node_nfs_requests_total{method="Clone",proto="4"})", "458"},
  };
  testing::ExpectSamples(s, want);
  // Sizes of the tables for versions 2, 3 and 4, null procedures included: 99 series.
  EXPECT_EQ(testing::SeriesOf(s, "node_nfs_requests_total"), 18u + 22u + 59u);
  // The collector's other way out: without its source file it has to succeed and write nothing.
  testing::ExpectNothingWithoutSource("nfs");
}

// A current kernel: no NFSv2 and no read-ahead line, a line this reader does not know; NFSv4
// operations by their numbers, VERIFY (37) to RELEASE_LOCKOWNER (39) included.
TEST(NfsdCollector, ServerFiguresAndEveryProcedure) {
  const auto got = testing::RunCollector(FindCollector("nfsd")->collect,
                                         testing::Tree("nfsd", "server"));
  ASSERT_FALSE(got.error) << testing::ErrorText(got.error);
  const auto s = testing::Samples(got.text);
  // PutFH is operation 22 on a line starting at 500, so 522. Read is 525 and not 523, because the
  // two operations between them are not written but still take up their columns. The version 2 and
  // read-ahead figures are 0 for want of a line.
  const std::pair<const char*, const char*> want[] = {
      {"node_nfsd_reply_cache_hits_total", "0"},
      {"node_nfsd_reply_cache_misses_total", "6"},
      {"node_nfsd_reply_cache_nocache_total", "18622"},
      {"node_nfsd_file_handles_stale_total", "0"},
      {"node_nfsd_disk_bytes_read_total", "157286400"},
      {"node_nfsd_disk_bytes_written_total", "72089600"},
      {"node_nfsd_server_threads", "8"},
      {"node_nfsd_read_ahead_cache_size_blocks", "0"},
      {"node_nfsd_read_ahead_cache_not_found_total", "0"},
      {R"(node_nfsd_packets_total{proto="udp"})", "0"},
      {R"(node_nfsd_packets_total{proto="tcp"})", "18628"},
      {"node_nfsd_connections_total", "6"},
      {"node_nfsd_server_rpcs_total", "18628"},
      {R"(node_nfsd_rpc_errors_total{error="fmt"})", "1"},
      {R"(node_nfsd_rpc_errors_total{error="auth"})", "2"},
      {R"(node_nfsd_rpc_errors_total{error="cInt"})", "0"},
      {R"(node_nfsd_requests_total{method="GetAttr",proto="2"})", "0"},
      {R"(node_nfsd_requests_total{method="GetAttr",proto="3"})", "301"},
      {R"(node_nfsd_requests_total{method="Commit",proto="3"})", "321"},
      {R"(node_nfsd_requests_total{method="Access",proto="4"})", "503"},
      {R"(node_nfsd_requests_total{method="PutFH",proto="4"})", "522"},
      {R"(node_nfsd_requests_total{method="Read",proto="4"})", "525"},
      {R"(node_nfsd_requests_total{method="SetAttr",proto="4"})", "534"},
      {R"(node_nfsd_requests_total{method="Verify",proto="4"})", "537"},
      {R"(node_nfsd_requests_total{method="Write",proto="4"})", "538"},
      {R"(node_nfsd_requests_total{method="RelLockOwner",proto="4"})", "539"},
  };
  testing::ExpectSamples(s, want);
  // The server tables leave out the null procedures, hence one less than the client for versions 2
  // and 3. The 17 of version 2 are there although this fixture has no such line.
  EXPECT_EQ(testing::SeriesOf(s, "node_nfsd_requests_total"), 17u + 21u + 33u);
  testing::ExpectNothingWithoutSource("nfsd");

  const auto old = testing::Samples(testing::RunCollector(FindCollector("nfsd")->collect,
                                                 testing::Tree("nfsd", "old_kernel"))
                               .text);
  // The two come from both ends of the "ra" line, values 0 and 11, so a wrong count of the depth
  // buckets between them would show in the second.
  EXPECT_EQ(old.at("node_nfsd_read_ahead_cache_size_blocks"), "32");
  EXPECT_EQ(old.at("node_nfsd_read_ahead_cache_not_found_total"), "21");
  // Column 17 on a line starting at 200. at() throws if the series is missing.
  EXPECT_EQ(old.at(R"(node_nfsd_requests_total{method="FsStat",proto="2"})"), "217");
}

// Calls the reader itself, so that the message can be checked in full without what a collector run
// may add.
TEST(ReadRpcStats, ValueNotANumberFails) {
  // The bad value has to stand in a line with one of these keys; in another line it would be
  // passed over and the reading would succeed.
  static constexpr std::string_view kKeys[] = {"net", "rpc"};
  const std::string path = testing::Tree("nfs", "bad_value") + "/proc/net/rpc/nfs";
  const auto got = ReadRpcStats(path, kKeys);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, path + R"( line 2: parseUint: parsing "x": invalid syntax)");
}

}  // namespace
}  // namespace app::metrics

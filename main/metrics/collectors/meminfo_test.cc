#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "internal/common/testing/scratch_dir.h"
#include "main/metrics/collectors/testing.h"

namespace app::metrics {
namespace {

using testing::RunCollector;
using testing::Tree;

Collect meminfo() {
  return FindCollector("meminfo")->collect;
}

// The node_memory_ lines of a scrape, without HELP and TYPE.
std::string samples(const std::string& text) {
  std::string lines;
  for (std::size_t at = 0; at < text.size();) {
    const auto eol = text.find('\n', at);
    if (text.compare(at, 12, "node_memory_") == 0) lines += text.substr(at, eol + 1 - at);
    at = eol + 1;
  }
  return lines;
}

TEST(MeminfoCollector, WritesEveryFieldInBytesOrAsItStands) {
  const auto got = RunCollector(meminfo(), Tree("meminfo", "typical"));
  ASSERT_FALSE(got.error) << got.Why();
  EXPECT_EQ(got.text, R"(# HELP node_memory_MemTotal_bytes Field MemTotal of meminfo, in bytes.
# TYPE node_memory_MemTotal_bytes gauge
node_memory_MemTotal_bytes 16710053888
# HELP node_memory_MemFree_bytes Field MemFree of meminfo, in bytes.
# TYPE node_memory_MemFree_bytes gauge
node_memory_MemFree_bytes 2048000000
# HELP node_memory_Active_anon_bytes Field Active(anon) of meminfo, in bytes.
# TYPE node_memory_Active_anon_bytes gauge
node_memory_Active_anon_bytes 126418944
# HELP node_memory_HugePages_Total Field HugePages_Total of meminfo.
# TYPE node_memory_HugePages_Total gauge
node_memory_HugePages_Total 4
# HELP node_memory_Hugepagesize_bytes Field Hugepagesize of meminfo, in bytes.
# TYPE node_memory_Hugepagesize_bytes gauge
node_memory_Hugepagesize_bytes 2097152
)");
}

// Names as node exporter forms them from odd keys; a repeated key appears once; HELP escaped.
TEST(MeminfoCollector, NamesOddKeysOnce) {
  const auto got = RunCollector(meminfo(), Tree("meminfo", "odd_keys"));
  ASSERT_FALSE(got.error) << got.Why();
  EXPECT_EQ(samples(got.text),
            "node_memory_Back_slash_bytes 5120\n"
            "node_memory_MemTotal_bytes 10240\n"
            "node_memory_Active_anon_bytes 1024\n"
            "node_memory_Inactive_file_bytes 2048\n"
            "node_memory_Odd_key_1 3\n"
            "node_memory_a_bc 4\n"
            "node_memory_Committed_AS_bytes 5120\n");
  EXPECT_NE(got.text.find("# HELP node_memory_Back_slash_bytes Field Back\\\\slash of meminfo, in "
                          "bytes.\n"),
            std::string::npos);
}

TEST(MeminfoCollector, FailsOnAValueThatIsNotANumber) {
  const auto got = RunCollector(meminfo(), Tree("meminfo", "bad_value"));
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.Why(), "parseUint: parsing \"12x\": invalid syntax");
}

// A scrape keeps each family's name from the one before; a file whose keys change must still be
// written as it now stands.
TEST(MeminfoCollector, FollowsChangedKeys) {
  common::testing::ScratchDir dir;
  const auto scrape = [&](const char* text) {
    dir.Write("proc/meminfo", text);
    return RunCollector(meminfo(), dir.Path());
  };
  EXPECT_EQ(samples(scrape("MemTotal: 10 kB\nMemFree: 4 kB\nHugePages_Total: 2\n").text),
            "node_memory_MemTotal_bytes 10240\nnode_memory_MemFree_bytes 4096\n"
            "node_memory_HugePages_Total 2\n");
  const auto changed =
      scrape("MemTotal: 11 kB\nMemAvailable: 5 kB\nMemFree: 4 kB\nHugePages_Total: 3 kB\n");
  EXPECT_EQ(samples(changed.text),
            "node_memory_MemTotal_bytes 11264\nnode_memory_MemAvailable_bytes 5120\n"
            "node_memory_MemFree_bytes 4096\nnode_memory_HugePages_Total_bytes 3072\n");
  EXPECT_NE(changed.text.find("# TYPE node_memory_MemAvailable_bytes gauge\n"), std::string::npos);
  const auto failed = scrape("MemTotal: 12 kB\nMemTotal: 13 kB\nMemFree: x kB\n");
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.Why(), "parseUint: parsing \"x\": invalid syntax");
  EXPECT_EQ(samples(scrape("MemTotal: 12 kB\nMemTotal: 13 kB\n").text),
            "node_memory_MemTotal_bytes 12288\n");

  // A repeated key is remembered as a repeat: the next scrape of the same file matches, and one
  // where the repeat is gone or has become another key names everything after it afresh.
  struct Case {
    const char* file;
    const char* want;
  };
  const Case cases[] = {
      {"A: 1\nB: 2\nA: 3\n", "node_memory_A 1\nnode_memory_B 2\n"},
      {"A: 1\nB: 2\nA: 3\n", "node_memory_A 1\nnode_memory_B 2\n"},
      {"A: 1\nB: 2\nC: 3\n", "node_memory_A 1\nnode_memory_B 2\nnode_memory_C 3\n"},
      {"A: 1\nB: 2\nA: 3\n", "node_memory_A 1\nnode_memory_B 2\n"},
      {"B: 2\nA: 3\n", "node_memory_B 2\nnode_memory_A 3\n"},
      {"B: 2\nB: 4\nA: 3\n", "node_memory_B 2\nnode_memory_A 3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(samples(scrape(c.file).text), c.want);
  }
}

// A FIFO or device in place of meminfo must neither hang a scrape nor feed it without end.
TEST(MeminfoCollector, FifoOrDeviceInPlaceOfTheFileFailsAtOnce) {
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "fifo" : "device");
    common::testing::ScratchDir dir;
    std::filesystem::create_directories(dir / "proc");
    const std::string path = dir / "proc/meminfo";
    if (fifo) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else {
      std::filesystem::create_symlink("/dev/zero", path);
    }
    const auto got = RunCollector(meminfo(), dir.Path());
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.Why(), "read " + path + ": not a regular file");
  }
}

}  // namespace
}  // namespace app::metrics

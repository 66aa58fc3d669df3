#include "main/metrics/self.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

namespace app::metrics {
namespace {

TEST(ParseProcessStat, CountsFieldsAfterTheCommand) {
  // A command may hold blanks and parentheses; the fields start after the last ')'.
  const std::string fields =
      " S 1 2 3 0 -1 4194560 100 0 0 0 25 7 0 0 20 0 9 0 12345 104857600 2560 18446744073709551615";
  EXPECT_EQ(ParseProcessStat("4242 (a (b) c)" + fields + " 1 1 0\n"),
            (ProcessStat{.threads = 9,
                         .start_ticks = 12345,
                         .virtual_bytes = 104857600,
                         .resident_pages = 2560}));

  for (const std::string& bad :
       {std::string("4242 no parenthesis"), std::string("4242 (x) S 1 2 3"),
        "4242 (x)" + fields.substr(0, fields.size() - 30),
        std::string("4242 (x) S 1 2 3 0 -1 4 1 0 0 0 25 7 0 0 20 0 many 0 1 2 3")}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseProcessStat(bad));
  }
}

// The families as the exposition wrote them, by name.
std::map<std::string, double> written() {
  Exposition out;
  WriteProcessFamilies(out);
  std::map<std::string, double> values;
  std::size_t at = 0;
  const std::string& text = out.Text();
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.starts_with('#')) continue;
    const auto blank = line.find(' ');
    values[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
  }
  return values;
}

// Checked against what the kernel says of this process by other means.
TEST(WriteProcessFamilies, DescribesThisProcess) {
  // At least two threads while the families are read.
  std::promise<void> read;
  std::thread other([done = read.get_future()] { done.wait(); });
  const auto values = written();
  read.set_value();
  other.join();
  for (const std::string_view name : ProcessFamilyNames()) {
    EXPECT_TRUE(values.contains(std::string(name))) << name;
  }
  EXPECT_EQ(values.size(), ProcessFamilyNames().size());

  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  EXPECT_EQ(values.at("process_max_fds"), static_cast<double>(files.rlim_cur));
  EXPECT_GE(values.at("process_open_fds"), 3);
  EXPECT_GE(values.at("process_threads"), 2);
  EXPECT_GT(values.at("process_cpu_seconds_total"), 0);

  std::map<std::string, double> status;  // VmSize and VmRSS in kB
  std::ifstream in("/proc/self/status");
  for (std::string key; in >> key;) {
    double v = 0;
    if ((key == "VmSize:" || key == "VmRSS:") && in >> v) status[key] = v;
    in.ignore(1 << 20, '\n');
  }
  // Both move a little between the two readings.
  EXPECT_NEAR(values.at("process_virtual_memory_bytes") / 1024, status["VmSize:"], 64 * 1024);
  EXPECT_NEAR(values.at("process_resident_memory_bytes") / 1024, status["VmRSS:"], 16 * 1024);

  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_LE(values.at("process_start_time_seconds"), now + 1);
  EXPECT_GT(values.at("process_start_time_seconds"), now - 3600);
}

// The count is what a listing of /proc/self/fd shows, the listing's own descriptor included.
TEST(WriteProcessFamilies, CountsOpenDescriptorsAsAListingDoes) {
  std::array<int, 40> opened{};
  for (int& fd : opened) fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // The first call opens the proc files it keeps after counting; the second counts them too.
  std::ignore = written();
  const auto values = written();
  std::size_t listed = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++listed;
  }
  for (const int fd : opened) ::close(fd);
  EXPECT_EQ(values.at("process_open_fds"), static_cast<double>(listed));
  EXPECT_GE(listed, 43U);
}

}  // namespace
}  // namespace app::metrics

/*
 * Runs the textfile collector on throwaway directories and checks both things it produces, the
 * metrics text and the log. A test fills a TextDir and hands its path to run(), which collects
 * with the log going into a pipe and returns text and log together. run() also parses the text
 * strictly, so a scrape made here must be well formed besides meeting the test's own checks. File
 * names matter as much as contents: files are taken in name order, so the names decide which of
 * two clashing files stays and which ones fall past a bound.
 */
#include "main/metrics/collectors/textfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "main/metrics/collectors/testing.h"
#include "main/metrics/text_format.h"

namespace app::metrics {
namespace {

// A directory of text files of the test's own, gone when the test ends.
class TextDir {
 public:
  // mkdtemp writes the real name over the X's in place, so it needs a writable string, and tmpl
  // holds the finished path afterwards.
  TextDir() {
    std::string tmpl = ::testing::TempDir() + "hp-textfile-XXXXXX";
    path_ = ::mkdtemp(tmpl.data()) != nullptr ? tmpl : "";
  }
  // remove_all deletes a symbolic link itself and not its target, which matters for the test that
  // links to /dev/zero.
  ~TextDir() { std::filesystem::remove_all(path_); }
  // A copy would hold the same path, and whichever object went first would delete the directory
  // under the other.
  TextDir(const TextDir&) = delete;
  TextDir& operator=(const TextDir&) = delete;

  // Writes `name` with `text`, last changed at `mtime`.
  void Write(const std::string& name, const std::string& text, long mtime = 1700000000) const {
    // The stream is a temporary, closed at the end of this statement, so no late flush can change
    // the modification time set next.
    std::ofstream(path_ + "/" + name, std::ios::binary) << text;
    // Access time first, then modification time; zero nanoseconds keep the reported mtime a whole
    // number.
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, (path_ + "/" + name).c_str(), times, 0);
  }
  [[nodiscard]] const std::string& Path() const { return path_; }
  [[nodiscard]] std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The textfile collector on `dir`, after `before` (which may write families of its own).
testing::Collected run(const std::string& dir, const std::function<void(Context&)>& before = {},
                       bool required = true) {
  Settings settings;
  settings.textfile_directory = dir;
  settings.textfile_directory_required = required;
  common::testing::Pipe log;
  auto got = testing::RunIn(
      [&](Context& ctx) {
        // Runs on the same Context ahead of the collector, so what it writes or sets is in place
        // when the collector looks for clashes.
        if (before) before(ctx);
        return FindCollector("textfile")->collect(ctx);
      },
      log.w, settings);
  // Drained only after the collector has returned, so that all its lines are in.
  got.log = log.Drain();
  // Whatever the files held, the text reads back strictly.
  const auto parsed = ParseText(got.text, true);
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and does not compile
  // in a function that returns one.
  EXPECT_TRUE(parsed) << parsed.error().message << "\n" << got.text;
  return got;
}

TEST(TextfileCollector, MergesEveryPromFile) {
  TextDir dir;
  dir.Write("backup.prom",
            "# HELP backup_last_success_seconds When the backup last succeeded.\n"
            "# TYPE backup_last_success_seconds gauge\n"
            "backup_last_success_seconds{job=\"db\"} 1.7e9\n"
            "# a comment\n"
            "\n"
            "backup_bytes_total{job=\"db\",path=\"/srv/a \\\"b\\\"\\\\\"} 18446744073709551615\n",
            1700000001);
  // The same family from another job's file, without HELP: merged under the first's.
  dir.Write("mail.prom",
            "# TYPE backup_last_success_seconds gauge\n"
            "backup_last_success_seconds{job=\"mail\"} 1.6e9\n"
            "# TYPE latency_seconds histogram\n"
            "latency_seconds_bucket{le=\"0.5\"} 3\n"
            "latency_seconds_bucket{le=\"+Inf\"} 4\n"
            "latency_seconds_sum 1.25\n"
            "latency_seconds_count 4\n"
            "# TYPE rpc summary\n"
            "rpc{quantile=\"0.99\"} NaN\n"
            "rpc_sum -Inf\n"
            "rpc_count 0\n",
            1700000002);
  // A leading dot does not keep a file out, as the ending .prom decides. The next two files end
  // otherwise, and a sample of theirs would break the exact comparison below.
  dir.Write(".hidden.prom", "hidden 1\n");
  dir.Write("notes.txt", "not_read 1\n");
  dir.Write("mail.prom.tmp", "not_read 1\n");

  const auto got = run(dir.Path());
  ASSERT_FALSE(got.error) << got.Why();
  EXPECT_EQ(got.log, "");
  const std::string& d = dir.Path();
  // Families come in name order whichever file they are from, with the collector's own two last.
  // One without HELP gets a text naming its file, and one without TYPE becomes untyped. 1.7e9 is
  // written as 1700000000, while 18446744073709551615 keeps its digits, though a double would
  // round it to 18446744073709551616.
  EXPECT_EQ(got.text, "# HELP backup_bytes_total Read from the text file " + d + "/backup.prom.\n" +
                          R"(# TYPE backup_bytes_total untyped
backup_bytes_total{job="db",path="/srv/a \"b\"\\"} 18446744073709551615
# HELP backup_last_success_seconds When the backup last succeeded.
# TYPE backup_last_success_seconds gauge
backup_last_success_seconds{job="db"} 1700000000
backup_last_success_seconds{job="mail"} 1600000000
# HELP hidden Read from the text file )" +
                          d + R"(/.hidden.prom.
# TYPE hidden untyped
hidden 1
# HELP latency_seconds Read from the text file )" +
                          d + R"(/mail.prom.
# TYPE latency_seconds histogram
latency_seconds_bucket{le="0.5"} 3
latency_seconds_bucket{le="+Inf"} 4
latency_seconds_sum 1.25
latency_seconds_count 4
# HELP rpc Read from the text file )" +
                          d + R"(/mail.prom.
# TYPE rpc summary
rpc{quantile="0.99"} NaN
rpc_sum -Inf
rpc_count 0
# HELP node_textfile_mtime_seconds When each text file taken into this scrape was last changed, in seconds since the Unix epoch.
# TYPE node_textfile_mtime_seconds gauge
node_textfile_mtime_seconds{file=")" +
                          d + R"(/.hidden.prom"} 1700000000
node_textfile_mtime_seconds{file=")" +
                          d + R"(/backup.prom"} 1700000001
node_textfile_mtime_seconds{file=")" +
                          d + R"(/mail.prom"} 1700000002
# HELP node_textfile_scrape_error 1 when a text file or the directory could not be taken whole into this scrape, else 0.
# TYPE node_textfile_scrape_error gauge
node_textfile_scrape_error 0
)");
}

// The line feed in front makes the sample start its line, and ends_with then requires it to be the
// last one.
constexpr std::string_view kErrorOne = "\nnode_textfile_scrape_error 1\n";

// Each bad file is left out whole, says why on one line and sets the error; the good file
// beside it is still taken, and the scrape still reads back strictly.
TEST(TextfileCollector, LeavesOutAFileThatIsNotTakenWhole) {
  // node_load1 is already in the output when the collector runs, whereas the names in
  // later_families are only announced, so the cases can clash with either kind.
  const Family load{"node_load1", Type::kGauge, "Load."};
  const auto written = [&](Context& ctx) {
    ctx.out.Single(load, 0.5);
    // jobs_count is no family in any case below: it is met by the count series of a histogram
    // named jobs, which shows that sample names are checked and not just family names.
    ctx.later_families = {"node_scrape_collector_success", "jobs_count"};
  };
  // The fragments in why stop short of any path, since the directory gets a new name on each run.
  const struct {
    const char* what;
    std::string text;
    const char* why;  // in the log line
  } cases[] = {
      {"unparsable", "broken{ 3\n", ": line 1: "},
      {"no final line feed", "good_too 1", "line 1: no line feed at its end"},
      {"series twice", "x{a=\"1\"} 1\nx{a=\"1\"} 2\n", "line 2: a series of x comes twice"},
      {"timestamp", "x 1 1700000000000\n", "x has a timestamp"},
      {"a family of the scrape", "node_load1 5\n", "node_load1 is a family the scrape writes"},
      {"a family of the scrape, other type", "# TYPE node_load1 counter\nnode_load1 5\n",
       "node_load1 is a family the scrape writes"},
      {"written later in the scrape", "node_scrape_collector_success{collector=\"x\"} 1\n",
       "node_scrape_collector_success is a family the scrape writes"},
      {"the collector's own", "node_textfile_scrape_error 0\n",
       "node_textfile_scrape_error is a family the scrape writes"},
      {"a histogram's series on a family of the scrape", "# TYPE jobs histogram\njobs_count 1\n",
       "jobs_count is a family the scrape writes"},
      {"type against the good file", "# TYPE job_up counter\njob_up{job=\"b\"} 1\n",
       "job_up is counter here but gauge in"},
      {"HELP against the good file",
       "# HELP job_up Other.\n# TYPE job_up gauge\njob_up{job=\"b\"} 1\n",
       "job_up has another HELP text in"},
      {"a series of the good file", "# TYPE job_up gauge\njob_up{job=\"a\"} 2\n",
       "a series of job_up comes in an earlier file too"},
      {"a sample name of the good file's histogram", "# TYPE job_h_count gauge\njob_h_count 1\n",
       "job_h_count belongs to job_h in an earlier file"},
      {"not UTF-8", "x{a=\"\xff\"} 1\n", "line 1: not UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TextDir dir;
    // Sorts before b.prom and is taken first, so in a clash b.prom is the one left out. The job_
    // cases each run into one thing set here: the gauge type, the HELP text, the series job="a" or
    // the sample name job_h_count.
    dir.Write("a.prom",
              "# HELP job_up Up.\n# TYPE job_up gauge\njob_up{job=\"a\"} 1\n"
              "# TYPE job_h histogram\njob_h_bucket{le=\"+Inf\"} 1\njob_h_count 1\n");
    dir.Write("b.prom", c.text);
    const auto got = run(dir.Path(), written);
    // A rejected file must not fail the collector; it shows only in the error gauge and the log.
    ASSERT_FALSE(got.error) << got.Why();
    EXPECT_TRUE(got.text.ends_with(kErrorOne)) << got.text;
    EXPECT_NE(got.text.find("job_up{job=\"a\"} 1\n"), std::string::npos);
    // A taken file's path appears in its mtime sample, and in the HELP text made up for a family
    // that has none.
    EXPECT_EQ(got.text.find(dir.File("b.prom")), std::string::npos) << got.text;
    // Samples merged under job_up would carry no path, so they are looked for by their label.
    EXPECT_EQ(got.text.find("job=\"b\""), std::string::npos);
    EXPECT_TRUE(got.log.starts_with("get text file failed: \"" + dir.File("b.prom") + "\": "))
        << got.log;
    EXPECT_NE(got.log.find(c.why), std::string::npos) << got.log;
    // One line feed in all: a single reason for b.prom and nothing about a.prom.
    EXPECT_EQ(std::count(got.log.begin(), got.log.end(), '\n'), 1) << got.log;
  }
}

// Whatever sits in the directory under a *.prom name, the collector neither blocks nor reads
// without end.
TEST(TextfileCollector, ReadsOnlyRegularFilesWithinBounds) {
  TextDir dir;
  dir.Write("ok.prom", "ok 1\n");
  // Opening a FIFO to read normally blocks until a writer comes, and none does here, so a plain
  // open would hang the test.
  ASSERT_EQ(::mkfifo(dir.File("fifo.prom").c_str(), 0600), 0);
  // Reading the target would never reach an end of file. The log line expected below shows that
  // the link is followed and the device behind it is judged.
  ASSERT_EQ(::symlink("/dev/zero", dir.File("zero.prom").c_str()), 0);
  ASSERT_EQ(::symlink("/nonexistent", dir.File("dangling.prom").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.File("sub.prom").c_str(), 0700), 0);
  // Larger than a file may be, without writing it: only its size is looked at.
  const int big = ::open(dir.File("big.prom").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(big, 0);
  // One byte over the bound, 4194305 in all, to test the limit at its edge.
  ASSERT_EQ(::ftruncate(big, static_cast<off_t>(kMaxTextfileBytes) + 1), 0);
  ::close(big);
  std::string lines;
  // The loop includes its upper end and so makes 100001 lines, one too many. At two bytes each
  // they come to 200002 bytes, far below the byte bound, so only the line count can reject the
  // file.
  for (std::size_t i = 0; i <= kMaxTextfileLines; ++i) lines += "#\n";
  dir.Write("long.prom", lines);
  // The path would become a label value, which has to be UTF-8, so the name alone rules this file
  // out although its content is fine.
  dir.Write("\xff.prom", "odd_name 1\n");

  const auto got = run(dir.Path());
  ASSERT_FALSE(got.error) << got.Why();
  EXPECT_TRUE(got.text.ends_with(kErrorOne)) << got.text;
  EXPECT_NE(got.text.find("\nok 1\n"), std::string::npos);
  EXPECT_NE(got.text.find("{file=\"" + dir.File("ok.prom") + "\"} 1700000000\n"),
            std::string::npos);
  // Three families of HELP, TYPE and one sample each: ok, the mtime and the error. A second file
  // taken would add at least an mtime line.
  EXPECT_EQ(std::count(got.text.begin(), got.text.end(), '\n'), 9) << got.text;
  const std::string& log = got.log;
  EXPECT_NE(log.find("/big.prom\": larger than 4194304 bytes\n"), std::string::npos) << log;
  EXPECT_NE(log.find("/dangling.prom\": stat: no such file or directory\n"), std::string::npos);
  EXPECT_NE(log.find("/fifo.prom\": not a regular file\n"), std::string::npos);
  EXPECT_NE(log.find("/long.prom\": more than 100000 lines\n"), std::string::npos);
  EXPECT_NE(log.find("/sub.prom\": not a regular file\n"), std::string::npos);
  EXPECT_NE(log.find("/zero.prom\": not a regular file\n"), std::string::npos);
  // The log spells the byte as the four characters \xff instead of writing it raw.
  EXPECT_NE(log.find("/\\xff.prom\": the name is not UTF-8\n"), std::string::npos);
  // One line for each of the seven rejected entries and none for ok.prom.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 7) << log;
}

TEST(TextfileCollector, BoundsTheFilesOfOneScrape) {
  TextDir dir;
  // Counts from 0 to 1000 inclusive, which is 1001 files, one past the bound.
  for (std::size_t i = 0; i <= kMaxTextfiles; ++i) {
    // Padding to four digits makes name order equal number order, so f1000 comes last. Unpadded,
    // f1000.prom would sort between f100.prom and f101.prom, and f999.prom would be the one
    // dropped.
    dir.Write("f" + std::string(4 - std::to_string(i).size(), '0') + std::to_string(i) + ".prom",
              "");
  }
  const auto got = run(dir.Path());
  EXPECT_TRUE(got.text.ends_with(kErrorOne));
  EXPECT_NE(got.text.find("/f0999.prom\"}"), std::string::npos);
  EXPECT_EQ(got.text.find("/f1000.prom\"}"), std::string::npos);
  // The excess is reported once, against the directory, not once for each file left over.
  EXPECT_EQ(got.log, "get text file failed: \"" + dir.Path() +
                         "\": more than 1000 files: only the first are read\n");

  // Files within their own bound, but more bytes together than a scrape reads.
  TextDir heavy;
  // Comment lines of 100 bytes add bulk without adding families.
  const std::string comment = std::string(99, '#') + "\n";
  std::string text;
  while (text.size() + comment.size() <= kMaxTextfileBytes) text += comment;
  // 41943 lines of 100 bytes make 4194300 bytes a file, within both bounds of a single file.
  // 16777216 / 4194300 gives 4, so h0 to h3 fit, and h4, written because the loop includes fit,
  // goes over the total.
  const std::size_t fit = kMaxTextfileTotalBytes / text.size();
  for (std::size_t i = 0; i <= fit; ++i) heavy.Write("h" + std::to_string(i) + ".prom", text);
  const auto over = run(heavy.Path());
  EXPECT_TRUE(over.text.ends_with(kErrorOne));
  EXPECT_EQ(over.log, "get text file failed: \"" + heavy.File("h" + std::to_string(fit) + ".prom") +
                          "\": beyond the bytes all text files may take together\n");
}

TEST(TextfileCollector, DirectoryMissingOrNotSet) {
  // The slash at the end is dropped from the path in the log line expected below.
  const auto missing = run("/nonexistent/textfiles/");
  ASSERT_FALSE(missing.error) << missing.Why();
  // With no file taken, the mtime family is absent altogether, HELP and TYPE included.
  EXPECT_EQ(
      missing.text,
      R"(# HELP node_textfile_scrape_error 1 when a text file or the directory could not be taken whole into this scrape, else 0.
# TYPE node_textfile_scrape_error gauge
node_textfile_scrape_error 1
)");
  EXPECT_EQ(missing.log,
            "get text file failed: \"/nonexistent/textfiles\": open: no such file or directory\n");

  const auto none = run("");
  EXPECT_TRUE(none.text.ends_with("\nnode_textfile_scrape_error 0\n"));
  EXPECT_EQ(none.log, "");

  // The default directory, not given on the command line, may be absent: no error, no line. Any
  // other failure to open it still counts.
  const auto absent_default = run("/nonexistent/textfiles", {}, false);
  EXPECT_TRUE(absent_default.text.ends_with("\nnode_textfile_scrape_error 0\n"));
  EXPECT_EQ(absent_default.log, "");
  const TextDir dir;
  dir.Write("a.prom", "");
  // A plain file in place of the directory makes the open fail for a reason other than absence, so
  // the error is set even with required false.
  const auto not_a_directory = run(dir.File("a.prom"), {}, false);
  EXPECT_TRUE(not_a_directory.text.ends_with("\nnode_textfile_scrape_error 1\n"));
  EXPECT_NE(not_a_directory.log.find("open: not a directory"), std::string::npos);
}

}  // namespace
}  // namespace app::metrics

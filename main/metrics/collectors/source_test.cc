/*
 * Checks the number parsers, the file readers and the directory listings against small inputs,
 * then runs a set of registered collectors against a tree without their sources. The parser table
 * gives one text to all three parsers, so a row shows where they differ. File and directory cases
 * each work in a scratch directory of their own. The collector cases go through the registry and
 * compare only the sample lines, so a collector may still write its HELP and TYPE lines.
 */
#include "main/metrics/collectors/source.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/common/testing/scratch_dir.h"
#include "main/metrics/collectors/testing.h"

namespace app::metrics {
namespace {

TEST(SourceNumbers, ParseTheKernelsForms) {
  // Each column holds the value in decimal or the whole error text, so success and failure sit in
  // one table. The rows lie at the edges: sixteen and seventeen hex digits, one past the signed
  // maximum, 2^64, and leading zeros that make a long text small.
  const struct {
    const char* text;
    const char* hex;  // parseHex's value or error
    const char* integer;
    const char* counter;
  } cases[] = {
      {"0", "0", "0", "0"},
      {"ff", "255", R"(parseInt: parsing "ff": invalid syntax)",
       R"(parseCounter: parsing "ff": invalid syntax)"},
      {"0000002A", "42", R"(parseInt: parsing "0000002A": invalid syntax)",
       R"(parseCounter: parsing "0000002A": invalid syntax)"},
      {"-1", R"(parseHex: parsing "-1": invalid syntax)", "-1", "-1"},
      {"", R"(parseHex: parsing "": invalid syntax)", R"(parseInt: parsing "": invalid syntax)",
       R"(parseCounter: parsing "": invalid syntax)"},
      {"-", R"(parseHex: parsing "-": invalid syntax)", R"(parseInt: parsing "-": invalid syntax)",
       R"(parseCounter: parsing "-": invalid syntax)"},
      {"ffffffffffffffff", "18446744073709551615",
       R"(parseInt: parsing "ffffffffffffffff": invalid syntax)",
       R"(parseCounter: parsing "ffffffffffffffff": invalid syntax)"},
      {"10000000000000000", R"(parseHex: parsing "10000000000000000": value out of range)",
       "10000000000000000", "10000000000000000"},
      {"9223372036854775808", R"(parseHex: parsing "9223372036854775808": value out of range)",
       R"(parseInt: parsing "9223372036854775808": value out of range)", "9223372036854775808"},
      {"18446744073709551616", R"(parseHex: parsing "18446744073709551616": value out of range)",
       R"(parseInt: parsing "18446744073709551616": value out of range)",
       R"(parseCounter: parsing "18446744073709551616": value out of range)"},
      {"00000000000000000001", "1", "1", "1"},
      {"fFaA0", "1047200", R"(parseInt: parsing "fFaA0": invalid syntax)",
       R"(parseCounter: parsing "fFaA0": invalid syntax)"},
      {"000000000000000g", R"(parseHex: parsing "000000000000000g": invalid syntax)",
       R"(parseInt: parsing "000000000000000g": invalid syntax)",
       R"(parseCounter: parsing "000000000000000g": invalid syntax)"},
      {"+1", R"(parseHex: parsing "+1": invalid syntax)",
       R"(parseInt: parsing "+1": invalid syntax)",
       R"(parseCounter: parsing "+1": invalid syntax)"},
      {"1 ", R"(parseHex: parsing "1 ": invalid syntax)",
       R"(parseInt: parsing "1 ": invalid syntax)",
       R"(parseCounter: parsing "1 ": invalid syntax)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto h = parseHex(c.text);
    EXPECT_EQ(h ? std::to_string(*h) : h.error().message, c.hex);
    const auto i = parseInt(c.text);
    EXPECT_EQ(i ? std::to_string(*i) : i.error().message, c.integer);
    const auto n = parseCounter(c.text);
    if (n) {
      // Compared as doubles, since to_string would print a fraction such as "42.000000".
      EXPECT_EQ(*n, std::stod(c.counter));
    } else {
      EXPECT_EQ(n.error().message, c.counter);
    }
  }
}

TEST(SourceFiles, TellMissingFromFailing) {
  common::testing::ScratchDir dir;
  // White space on both sides: parseInt refuses it, so AttributeSigned gives 42 only if the text
  // is trimmed first.
  dir.Write("value", " 42\n");
  dir.Write("words", "many\n");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  EXPECT_EQ(ReadUnsignedValue(dir / "value").value(), 42u);
  EXPECT_EQ(AttributeSigned(dir / "value").value(), 42);
  EXPECT_EQ(ReadValue(dir / "absent").value(), std::nullopt);
  EXPECT_EQ(AttributeText(dir / "absent").value(), std::nullopt);
  // Here value is a regular file, so opening a path below it fails with ENOTDIR; AttributeText
  // counts a failed open as no value.
  EXPECT_EQ(AttributeText(dir / "value/below").value(), std::nullopt);
  EXPECT_EQ(ReadUnsignedValue(dir / "words").error().message,
            dir / "words" + R"(: parseUint: parsing "many": invalid syntax)");
  // A FIFO is never waited on, under proc or sys.
  EXPECT_FALSE(ReadValue(dir / "fifo").has_value());
  // A false has_value on the outer expected means an error; an absent file would make it true,
  // with an empty optional inside.
  EXPECT_FALSE(AttributeText(dir / "fifo").has_value());
  EXPECT_FALSE(AttributeText(dir.Path()).has_value());  // a directory
  // Above the 65536 bytes that AttributeText accepts, and longer than its buffer, so the running
  // total is what trips.
  dir.Write("huge", std::string(100000, '1'));
  EXPECT_FALSE(AttributeText(dir / "huge").has_value());

  SourceLines lines(dir / "absent");
  std::string_view line;
  EXPECT_TRUE(lines.Missing());
  EXPECT_FALSE(lines.Next(line));
}

TEST(SourceDirectories, ListNumberedEntriesInNumberOrder) {
  common::testing::ScratchDir dir;
  // Each name probes one rule: cpu10 and cpu2 the order, cpu the need for a digit, cpufreq and
  // cpu1x the need for digits only, online the prefix.
  for (const char* name : {"cpu10", "cpu2", "cpu0", "cpufreq", "cpu", "cpu1x", "online"}) {
    dir.Write(std::string(name) + "/x", "");
  }
  EXPECT_EQ(NumberedEntries(dir.Path(), "cpu").value(), (std::vector<std::string>{"0", "2", "10"}));
  // Plain text order here, with cpu10 ahead of cpu2; the numeric order comes from NumberedEntries
  // itself.
  EXPECT_EQ(
      DirectoryEntries(dir.Path()).value(),
      (std::vector<std::string>{"cpu", "cpu0", "cpu10", "cpu1x", "cpu2", "cpufreq", "online"}));
  EXPECT_TRUE(NumberedEntries(dir / "absent", "cpu").value().empty());
}

// A host without the feature (no conntrack module, no IPv6, no batteries, no SELinux, a kernel
// without pressure information) is no failure: the collector writes nothing, or only that the
// feature is off.
TEST(CollectorsWithoutSources, SucceedAndWriteNothing) {
  const struct {
    const char* name;
    const char* want;
  } cases[] = {
      {"arp", ""},
      {"conntrack", ""},
      {"cpufreq", ""},
      {"entropy", ""},
      {"filefd", ""},
      {"netstat", ""},
      {"powersupplyclass", ""},
      {"pressure", ""},
      {"selinux", "node_selinux_enabled 0\n"},
      {"sockstat", ""},
      {"softnet", ""},
      {"thermal_zone", ""},
      {"udp_queues", ""},
      {"vmstat", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Collector* collector = FindCollector(c.name);
    ASSERT_NE(collector, nullptr);
    EXPECT_TRUE(collector->on_by_default);
    const auto got = testing::RunCollector(collector->collect, testing::Tree("none", "at_all"));
    EXPECT_FALSE(got.error) << testing::ErrorText(got.error);
    std::string samples;
    for (std::size_t at = 0; at < got.text.size();) {
      // One past the newline, so each line keeps its own. The text has to end with a newline for
      // the last step to reach size() and stop.
      const std::size_t end = got.text.find('\n', at) + 1;
      if (got.text[at] != '#') samples.append(got.text, at, end - at);
      at = end;
    }
    EXPECT_EQ(samples, c.want);
  }
}

}  // namespace
}  // namespace app::metrics

/*
 * Pins down the command line's behaviour, with the exact wording of its errors. ParseListenAddress
 * is tested alone first, then ParseOptions through the parse helper, which lets a test write its
 * arguments as a braced list. Tables hold the accepted and refused forms, and a change to a
 * message in the parser needs the same change here. The collector flags are covered only where
 * they meet the other options; the last test looks for the option names in the usage text.
 */
#include "main/options.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace app {
namespace {

// The vector lives until ParseOptions returns, long enough for the span made from it. The views in
// it point at string literals, which outlast the test.
std::expected<Options, common::Error> parse(std::vector<std::string_view> args) {
  return ParseOptions(args);
}

TEST(ParseListenAddress, Forms) {
  // An empty host comes back as "::", and a leading zero in the port changes nothing. The
  // fe80::1%lo row goes in and comes out with the interface's name, so the machine running the
  // test needs an interface called lo.
  const struct {
    std::string_view text;
    std::string_view address;
    unsigned short port;
  } cases[] = {
      {":1400", "::", 1400},           {"127.0.0.1:1323", "127.0.0.1", 1323},
      {"0.0.0.0:80", "0.0.0.0", 80},   {"[::1]:1323", "::1", 1323},
      {"[::]:1323", "::", 1323},       {"[fe80::1%lo]:1323", "fe80::1%lo", 1323},
      {"127.0.0.1:0", "127.0.0.1", 0}, {":65535", "::", 65535},
      {":01323", "::", 1323},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = ParseListenAddress(c.text);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->address().to_string(), c.address);
    EXPECT_EQ(got->port(), c.port);
  }
}

TEST(ParseListenAddress, RejectsWithTheReason) {
  // The messages are complete, quotes included. ":" has no host either, but that is allowed, so
  // only its empty port is a fault. The two ports that are too large reach the same message by
  // different ways: 65536 by comparison, the twenty digits by overflow. In the last row a real
  // line feed is typed and must show as a backslash and n.
  const struct {
    std::string_view text;
    std::string_view message;
  } cases[] = {
      {"1323", "--listen \"1323\": want ADDR:PORT, such as :1323, 127.0.0.1:1323 or [::1]:1323"},
      {"", "--listen \"\": want ADDR:PORT, such as :1323, 127.0.0.1:1323 or [::1]:1323"},
      {":", "--listen \":\": the port \"\" is not a number"},
      {":http", "--listen \":http\": the port \"http\" is not a number"},
      {":-1", "--listen \":-1\": the port \"-1\" is not a number"},
      {":+80", "--listen \":+80\": the port \"+80\" is not a number"},
      {":65536", "--listen \":65536\": the port \"65536\" is above 65535"},
      {":99999999999999999999",
       "--listen \":99999999999999999999\": the port "
       "\"99999999999999999999\" is above 65535"},
      {"::1:1323", "--listen \"::1:1323\": an IPv6 address goes in brackets, such as [::1]:1323"},
      {"[::1:1323", "--listen \"[::1:1323\": an IPv6 address ends with ]"},
      {"[]:1323", "--listen \"[]:1323\": an IPv6 address ends with ]"},
      {"[1.2.3.4]:1323", "--listen \"[1.2.3.4]:1323\": \"1.2.3.4\" is not an IPv6 address"},
      {"localhost:1323",
       "--listen \"localhost:1323\": \"localhost\" is not an IPv4 address "
       "(names are not looked up)"},
      {"1.2.3:1323",
       "--listen \"1.2.3:1323\": \"1.2.3\" is not an IPv4 address "
       "(names are not looked up)"},
      {"a\nb:1",
       "--listen \"a\\nb:1\": \"a\\nb\" is not an IPv4 address "
       "(names are not looked up)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = ParseListenAddress(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.message);
  }
}

TEST(ParseOptions, NoArgumentsMeansTheDefault) {
  const auto got = parse({});
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->help);
  EXPECT_FALSE(got->version);
  // The parser leaves the list empty rather than filling in [::]:1323, so its user has to supply
  // the default.
  EXPECT_TRUE(got->listen.empty());
}

TEST(ParseOptions, Accepted) {
  const struct {
    std::vector<std::string_view> args;
    bool help;
    bool version;
    std::vector<std::string> listen;  // address/port, in the order given
  } cases[] = {
      {{"--help"}, true, false, {}},
      {{"-h"}, true, false, {}},
      {{"--version"}, false, true, {}},
      {{"--listen", ":1400"}, false, false, {"::/1400"}},
      {{"--listen=127.0.0.1:1323"}, false, false, {"127.0.0.1/1323"}},
      {{"--listen", "[::1]:1323", "--listen", "127.0.0.1:1323"},
       false,
       false,
       {"::1/1323", "127.0.0.1/1323"}},
      // The same port on two addresses is two endpoints.
      {{"--listen=127.0.0.1:1323", "--listen=127.0.0.2:1323"},
       false,
       false,
       {"127.0.0.1/1323", "127.0.0.2/1323"}},
  };
  for (const auto& c : cases) {
    // The trace shows only the first argument, and front() requires that no row have an empty
    // list; the case without arguments has its own test above.
    SCOPED_TRACE(c.args.front());
    const auto got = parse(c.args);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->help, c.help);
    EXPECT_EQ(got->version, c.version);
    std::vector<std::string> listen;
    for (const auto& e : got->listen) {
      // A slash joins address and port, because a colon would blur into an IPv6 address:
      // "::1/1323". Comparing whole vectors checks the order as well as the contents.
      listen.push_back(e.address().to_string() + "/" + std::to_string(e.port()));
    }
    EXPECT_EQ(listen, c.listen);
  }
}

TEST(ParseOptions, WebConfigFileBothForms) {
  // The two spellings take different branches in ParseOptions, the next argument or the rest of
  // this one, and must end in the same path.
  for (const auto& args : {std::vector<std::string_view>{"--web.config.file", "/etc/w.yml"},
                           std::vector<std::string_view>{"--web.config.file=/etc/w.yml"}}) {
    const auto got = parse(args);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->web_config_file, "/etc/w.yml");
  }
  const auto plain = parse({});
  ASSERT_TRUE(plain);
  // An empty path is how the caller sees that the option was not given.
  EXPECT_TRUE(plain->web_config_file.empty());
}

TEST(ParseOptions, RejectedWithOneLine) {
  // Parsing stops at the first fault, so in the first row "1400" is never looked at. "--help=yes"
  // is unknown because --help is matched whole, without a form that takes a value. A bare
  // "--listen" at the end has no value at all, while "--listen=" has an empty one, which goes to
  // ParseListenAddress and gets its message instead. The repeated address is caught although the
  // two options are spelled differently.
  const struct {
    std::vector<std::string_view> args;
    std::string_view message;
  } cases[] = {
      {{"--port", "1400"}, "unknown option \"--port\""},
      {{"-x"}, "unknown option \"-x\""},
      {{"--help=yes"}, "unknown option \"--help=yes\""},
      {{"serve"}, "unexpected argument \"serve\""},
      {{"--listen"}, "--listen needs ADDR:PORT, such as :1323"},
      {{"--listen", "1400"},
       "--listen \"1400\": want ADDR:PORT, such as :1323, 127.0.0.1:1323 or [::1]:1323"},
      {{"--listen="}, "--listen \"\": want ADDR:PORT, such as :1323, 127.0.0.1:1323 or [::1]:1323"},
      {{"--listen", ":1400", "--listen=:1400"}, "--listen \":1400\" is given twice"},
      {{"--web.config.file"}, "--web.config.file needs the file's path"},
      {{"--web.config.file="}, "--web.config.file needs the file's path"},
      {{"--web.config.file=a.yml", "--web.config.file", "b.yml"},
       "--web.config.file is given twice"},
      // A bad argument is reported even beside --help.
      {{"--help", "--bogus"}, "unknown option \"--bogus\""},
      // node exporter's flags that hostpulse lacks, and bad collector flags.
      {{"--collector.cpu.info"}, "unknown option \"--collector.cpu.info\""},
      {{"--listen", ":1400", "--collector.nosuch"},
       "unknown collector \"nosuch\" in \"--collector.nosuch\""},
      {{"--collector.netdev.device-exclude", "(", "--listen", ":1400"},
       "--collector.netdev.device-exclude \"(\": missing ): ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto got = parse(c.args);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.message);
    // Guards the one-line promise separately from the wording, so a line feed written into both a
    // message and its row would still fail.
    EXPECT_EQ(got.error().message.find('\n'), std::string::npos);
  }
}

// The collector flags mix with the others in any order; a value given apart from its flag is
// never read as another option.
TEST(ParseOptions, TakesTheCollectorFlags) {
  // The second "--listen" is the directory's value. Were it read as an option, it would take
  // "--collector.uname=x" as its address and the error would be about that; the message below
  // shows that the uname flag was reached as a flag.
  const auto got = parse({"--no-collector.cpu", "--listen", ":1400",
                          "--collector.textfile.directory", "--listen", "--collector.uname=x"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message,
            "--collector.uname takes no value, but \"--collector.uname=x\" gives one");
  // The same arguments without the faulty last one, to see where each value went.
  const auto ok = parse(
      {"--no-collector.cpu", "--listen", ":1400", "--collector.textfile.directory", "--listen"});
  ASSERT_TRUE(ok) << ok.error().message;
  // One endpoint, from ":1400"; the other "--listen" became the directory's name.
  EXPECT_EQ(ok->listen.size(), 1u);
  EXPECT_EQ(ok->scrape.settings.textfile_directory, "--listen");
  // cpu is gone because its flag turned it off, while uname, which no flag here names, stays on by
  // default. So a --no-collector flag takes out one collector and leaves the default set otherwise
  // in force.
  EXPECT_EQ(std::ranges::find(ok->scrape.enabled, metrics::FindCollector("cpu")),
            ok->scrape.enabled.end());
  EXPECT_NE(std::ranges::find(ok->scrape.enabled, metrics::FindCollector("uname")),
            ok->scrape.enabled.end());
}

TEST(Usage, NamesEveryOption) {
  const std::string usage = Usage();
  EXPECT_TRUE(usage.starts_with("Usage: hostpulse "));
  EXPECT_TRUE(usage.ends_with("\n"));
  // Options that take a value are looked up together with its placeholder, so renaming ADDR:PORT
  // or FILE in the usage text fails here too. The --collector names are not in the text written in
  // Usage itself, so finding them shows that the collectors' part was appended.
  for (std::string_view option :
       {"--listen ADDR:PORT", "--web.config.file FILE", "--help", "--version", "--collector.NAME",
        "--collector.disable-defaults", "--collector.textfile.directory"}) {
    EXPECT_NE(usage.find(option), std::string::npos) << option;
  }
}

}  // namespace
}  // namespace app

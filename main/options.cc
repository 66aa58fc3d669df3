/*
 * Turns the command line into an Options value or a one-line error. ParseOptions walks the
 * arguments once from left to right and stops at the first fault; it hands --listen values to
 * ParseListenAddress and passes flags it does not know to the CollectorFlags object, whose result
 * is gathered after the loop. Typed text goes into the messages through quoted(). Nothing here
 * opens a socket or reads the configuration file.
 */
#include "main/options.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/system/error_code.hpp>

#include "internal/common/error.h"
#include "internal/common/escaping.h"

namespace app {
namespace {

namespace ip = boost::asio::ip;

// `text` quoted as the logger quotes, so that whatever was typed stays on one line.
std::string quoted(std::string_view text) {
  std::string out;
  common::AppendQuotedMessage(out, text);
  return out;
}

std::expected<unsigned short, common::Error> parsePort(std::string_view text) {
  // The digit check has to come first: from_chars stops quietly at the first other character, so
  // "80x" would pass as 80, and the end it returns is not looked at below.
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::unexpected(
        common::Error{common::ErrorKind::kParse, "the port " + quoted(text) + " is not a number"});
  }
  unsigned value = 0;
  const auto [at, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Two ways to be too large: 65536 fits in an unsigned and is caught by the comparison, while
  // twenty nines overflow it and come back as an error code. Leading zeros do no harm, so "01323"
  // is 1323.
  if (ec != std::errc() || value > 65535) {
    return std::unexpected(
        common::Error{common::ErrorKind::kParse, "the port " + quoted(text) + " is above 65535"});
  }
  return static_cast<unsigned short>(value);
}

}  // namespace

std::expected<ip::tcp::endpoint, common::Error> ParseListenAddress(std::string_view text) {
  const auto fail = [text](std::string_view why) {
    return std::unexpected(common::Error{common::ErrorKind::kParse,
                                         "--listen " + quoted(text) + ": " + std::string(why)});
  };
  // The last colon splits host from port, as an IPv6 address has colons of its own: "[::1]:1323"
  // gives "[::1]" and "1323".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return fail("want ADDR:PORT, such as :1323, 127.0.0.1:1323 or [::1]:1323");
  }
  const std::string_view host = text.substr(0, colon);
  // The port is checked before the host, so when both are wrong the message is about the port.
  const auto port = parsePort(text.substr(colon + 1));
  if (!port) return fail(port.error().message);

  if (host.empty()) return ip::tcp::endpoint(ip::address_v6::any(), *port);
  boost::system::error_code ec;
  if (host.front() == '[') {
    // The length test turns away "[]", so the text between the brackets is at least one character
    // long.
    if (host.size() < 3 || host.back() != ']') return fail("an IPv6 address ends with ]");
    const std::string inner(host.substr(1, host.size() - 2));
    const auto v6 = ip::make_address_v6(inner, ec);
    if (ec) return fail(quoted(inner) + " is not an IPv6 address");
    return ip::tcp::endpoint(v6, *port);
  }
  // "::1:1323" splits into "::1" and "1323", so a colon still in the host means an IPv6 address
  // without brackets. Without this step the user would be told only that it is not an IPv4
  // address.
  if (host.find(':') != std::string_view::npos) {
    return fail("an IPv6 address goes in brackets, such as [::1]:1323");
  }
  const auto v4 = ip::make_address_v4(std::string(host), ec);
  if (ec) return fail(quoted(host) + " is not an IPv4 address (names are not looked up)");
  return ip::tcp::endpoint(v4, *port);
}

std::expected<Options, common::Error> ParseOptions(std::span<const std::string_view> args) {
  Options options;
  metrics::CollectorFlags collector_flags;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      // The loop goes on after --help and --version, so a bad argument beside them is still
      // reported.
      options.help = true;
    } else if (arg == "--version") {
      options.version = true;
    } else if (arg == "--listen" || arg.starts_with("--listen=")) {
      std::string_view value;
      if (arg == "--listen") {
        if (i + 1 == args.size())
          return std::unexpected(
              common::Error{common::ErrorKind::kParse, "--listen needs ADDR:PORT, such as :1323"});
        // The next argument is taken as the value whatever it looks like, and moving i past it
        // keeps the loop from reading it as an option.
        value = args[++i];
      } else {
        // sizeof counts the literal's closing NUL, hence the - 1: "--listen=" is 10 - 1 = 9
        // characters to skip.
        value = arg.substr(sizeof "--listen=" - 1);
      }
      auto endpoint = ParseListenAddress(value);
      if (!endpoint) return std::unexpected(std::move(endpoint.error()));
      // Parsed endpoints are compared, not the typed text, so ":1400" and "[::]:1400" count as the
      // same one.
      if (std::ranges::find(options.listen, *endpoint) != options.listen.end()) {
        return std::unexpected(common::Error{common::ErrorKind::kParse,
                                             "--listen " + quoted(value) + " is given twice"});
      }
      options.listen.push_back(*endpoint);
    } else if (arg == "--web.config.file" || arg.starts_with("--web.config.file=")) {
      // A non-empty path doubles as the mark that the option was already given. That holds only
      // because an empty path is refused below.
      if (!options.web_config_file.empty()) {
        return std::unexpected(
            common::Error{common::ErrorKind::kParse, "--web.config.file is given twice"});
      }
      if (arg == "--web.config.file") {
        if (i + 1 == args.size()) {
          return std::unexpected(
              common::Error{common::ErrorKind::kParse, "--web.config.file needs the file's path"});
        }
        options.web_config_file = std::string(args[++i]);
      } else {
        options.web_config_file = std::string(arg.substr(sizeof "--web.config.file=" - 1));
      }
      if (options.web_config_file.empty()) {
        return std::unexpected(
            common::Error{common::ErrorKind::kParse, "--web.config.file needs the file's path"});
      }
    } else if (arg.starts_with("-")) {
      // Take has three outcomes: an error for a bad collector flag, false for a flag it does not
      // know, and true when it used the argument. It moves i on itself when the flag's value is
      // the next argument.
      const auto taken = collector_flags.Take(args, i);
      if (!taken) return std::unexpected(taken.error());
      if (!*taken) {
        return std::unexpected(
            common::Error{common::ErrorKind::kParse, "unknown option " + quoted(arg)});
      }
    } else {
      return std::unexpected(
          common::Error{common::ErrorKind::kParse, "unexpected argument " + quoted(arg)});
    }
  }
  // Finish waits until the loop is over, since collector flags may stand anywhere among the
  // others. It can still fail after every argument was accepted.
  auto scrape = collector_flags.Finish();
  if (!scrape) return std::unexpected(std::move(scrape.error()));
  options.scrape = std::move(*scrape);
  return options;
}

std::string Usage() {
  // The raw string starts right after its parenthesis, so the text has no blank first line. Its
  // end is the collectors' part, which must therefore supply the final line feed.
  return R"(Usage: hostpulse [--listen ADDR:PORT]... [--web.config.file FILE]
Answers GET / over HTTP with one line of JSON about this host, and GET /metrics with
the host's counters in the Prometheus text format, under node exporter's names.

  --listen ADDR:PORT  listen there instead of [::]:1323; may be given more than once.
                      ADDR is an IPv4 address (127.0.0.1:1323), an IPv6 address in
                      brackets ([::1]:1323), or empty for every address (:1400).
                      Port 0 lets the system choose; the listening line names it.
  --web.config.file FILE
                      TLS on every listener, client certificates and basic
                      authentication, in the web configuration format of
                      Prometheus exporters (tls_server_config, http_server_config,
                      basic_auth_users). A fault in it stops the start (exit 2).
  --help              print this text and exit
  --version           print the version and exit

Started by systemd with sockets passed (LISTEN_FDS), it serves on those and binds nothing.
HOST_PROC names the proc directory to read instead of /proc. See man 8 hostpulse.

)" + metrics::CollectorUsage();
}

}  // namespace app

#pragma once
// The command line. Without arguments the service listens on [::]:1323 (IPv4 too), as it always
// has; the options only move it or ask for help.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "internal/common/error.h"
#include "main/metrics/flags.h"

namespace app {

struct Options {
  bool help = false;
  bool version = false;
  // In the order given; empty means the default, [::]:1323.
  std::vector<boost::asio::ip::tcp::endpoint> listen;
  // --web.config.file: TLS, client certificates, basic authentication; empty for none.
  std::string web_config_file;
  // What GET /metrics runs: the collectors node exporter's flags turn on, and their filters.
  metrics::ScrapeConfig scrape;
};

// Parses the arguments after the program name. The error is one line without a line feed, such
// as "unknown option \"--port\"" or "--listen \"1323\": want ADDR:PORT, such as :1323".
[[nodiscard]] std::expected<Options, common::Error> ParseOptions(
    std::span<const std::string_view> args);

// One --listen value: "IPv4:PORT", "[IPv6]:PORT" or ":PORT" for every address. Addresses are
// numeric; port 0 lets the system choose (the listening line names the port it chose).
[[nodiscard]] std::expected<boost::asio::ip::tcp::endpoint, common::Error> ParseListenAddress(
    std::string_view text);

// The usage text, ending in a line feed.
[[nodiscard]] std::string Usage();

}  // namespace app

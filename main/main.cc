// hostpulse: serves the host's status on TCP port 1323 until accepting fails for good or a stop
// signal ends it.

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "internal/common/error.h"
#include "internal/common/hostfile.h"
#include "main/http/router.h"
#include "main/http/server.h"
#include "main/metrics/handler.h"
#include "main/metrics/self.h"
#include "main/options.h"
#include "main/output/banner.h"
#include "main/output/color.h"
#include "main/output/logger.h"
#include "main/output/stdout.h"
#include "main/output/version.h"
#include "main/process.h"
#include "main/status/handler.h"
#include "main/status/snapshot.h"
#include "main/ui/ui.h"
#include "main/web/basic_auth.h"
#include "main/web/tls.h"
#include "main/web/web_config.h"

namespace {

// The server's read budget, for the scrape to count what it closes: the routes are made before
// the server, which sets it before it serves.
using BudgetSlot = std::shared_ptr<const app::http::ReadBudget*>;

// Every route the service answers. Failure lines of a scrape go where the logger writes.
app::http::Router routes(app::output::Logger& logger, app::status::SnapshotExchange& snapshots,
                         app::metrics::ScrapeConfig scrape, const BudgetSlot& budget) {
  app::http::Router router(logger);
  router.AddGet("/", app::status::StatusHandler(snapshots), app::http::HeadForm::kRefused);
  // HEAD /metrics as GET without the body: load balancers and curl -I ask so; the page answers
  // HEAD as /metrics, which it reads, does.
  const auto metrics_head = app::http::HeadForm::kLikeGet;
  scrape.settings.counters.push_back(
      {app::metrics::kStdoutLinesDropped, app::output::DroppedLines});
  scrape.settings.counters.push_back({app::metrics::kPartialHeadsClosed, [budget] {
                                        return *budget != nullptr ? (*budget)->GaveWay() : 0;
                                      }});
  router.AddGet(std::string(app::metrics::kPath),
                app::metrics::ScrapeHandler(logger.fd(), std::move(scrape)), metrics_head);
  app::ui::AddRoutes(router, metrics_head);
  return router;
}

// The options, or the exit status when the command line is all there is to answer: 0 after
// --help or --version, 2 after a bad argument (one line and the usage on standard error).
std::optional<int> readCommandLine(int argc, char** argv, app::Options& options) {
  const std::vector<std::string_view> args(argv + std::min(argc, 1), argv + argc);
  auto parsed = app::ParseOptions(args);
  if (!parsed) {
    app::output::WriteAll(2, "hostpulse: " + parsed.error().message + "\n" + app::Usage());
    return 2;
  }
  options = std::move(*parsed);
  if (options.help) {
    app::output::WriteStdout(app::Usage());
    return 0;
  }
  if (options.version) {
    app::output::WriteStdout("hostpulse " + std::string(app::output::kVersion) + "\n");
    return 0;
  }
  return std::nullopt;
}

// What --web.config.file asks for, or the exit status 2 after one line on standard error: the
// file and every certificate and key it names are read and checked before anything listens.
std::optional<int> readWebConfig(const app::Options& options, app::output::ErrorLog& error_log,
                                 app::http::Security& security) {
  if (options.web_config_file.empty()) return std::nullopt;
  const auto refuse = [](const std::string& message) {
    app::output::WriteAll(2, "hostpulse: --web.config.file " + message + "\n");
    return 2;
  };
  auto config = app::web::LoadWebConfig(options.web_config_file);
  if (!config) return refuse(config.error().message);
  if (const auto& tls_config = config->tls) {
    auto tls = app::web::TlsContext::Make(
        *tls_config, [&error_log](std::string_view note) { error_log.Write(note); });
    if (!tls)
      return refuse(options.web_config_file + ": tls_server_config: " + tls.error().message);
    security.tls = std::move(*tls);
  }
  if (!config->users.empty()) {
    security.auth = std::make_shared<app::web::BasicAuth>(
        std::move(config->users), app::web::HashThreads(std::thread::hardware_concurrency()));
  }
  security.headers = std::move(config->headers);
  return std::nullopt;
}

// Opens the listening sockets, or takes the ones systemd passed; the error is the fatal record's
// message.
std::expected<void, common::Error> openSockets(
    app::http::Server& server, const std::expected<std::vector<int>, common::Error>& passed,
    const app::Options& options) {
  if (!passed) return std::unexpected(passed.error());
  if (passed->empty()) return server.Listen();
  if (!options.listen.empty()) {
    return std::unexpected(
        common::Error{common::ErrorKind::kParse,
                      "listen: --listen is not used when systemd passes the sockets (LISTEN_FDS)"});
  }
  return server.Adopt(*passed);
}

// Before any other initialiser opens a descriptor: a standard descriptor that came closed gets
// /dev/null, so that no descriptor the service opens later (an eventfd, a socket) is taken for
// standard output and handed the log.
__attribute__((constructor(101))) void prepareProcess() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // open takes the lowest free descriptor, which is this one.
      const int null = ::open("/dev/null", O_RDWR);
      if (null >= 0 && null != fd) ::close(null);
    }
  }
  // Blocks from 20 KiB up (the read buffers of large request heads, long log lines) are mapped
  // on their own and unmapped when freed, so memory that an attack took comes back once it ends.
  // A fixed threshold also stops glibc from raising it after the first large free, which would
  // keep such blocks in the heap for good. Below it stay OpenSSL's record buffers (some 17 to
  // 18.5 KB, taken and given back for every record): mapped, each record cost a map, an unmap
  // and its page faults.
  ::mallopt(M_MMAP_THRESHOLD, 20 << 10);
}

}  // namespace

int main(int argc, char** argv) {
  // A reader of standard output that goes away must cost lines, not the process: write(2) to a
  // closed pipe then fails with EPIPE, which the output helpers ignore.
  std::signal(SIGPIPE, SIG_IGN);
  app::Options options;
  if (const auto done = readCommandLine(argc, argv, options)) return *done;
  // Read before anything could start a process that would inherit the variables.
  const auto passed = app::ListenFds();
  const rlim_t descriptors = app::RaiseOpenFileLimit();
  // As many workers as the CPUs the process may use, and no more descriptors of their own than
  // the limit leaves room for beside the connections.
  const auto sizing = app::http::SizeWorkers(
      app::UsableCpus(), descriptors == 0 ? std::uint64_t{1} << 20 : descriptors);
  common::SetKeptFiles(sizing.kept_files);

  const bool color = app::output::ColorWanted(1);
  app::output::Logger logger(1, color);
  app::output::ErrorLog error_log(1);
  app::status::SnapshotExchange snapshots;
  app::http::Security security;
  if (const auto done = readWebConfig(options, error_log, security)) return *done;
  const bool tls = security.tls != nullptr;

  std::vector<boost::asio::ip::tcp::endpoint> endpoints = options.listen;
  if (endpoints.empty()) endpoints.emplace_back(boost::asio::ip::address_v6::any(), 1323);
  const auto budget = std::make_shared<const app::http::ReadBudget*>(nullptr);
  app::http::Server server(std::move(endpoints), 1, logger, error_log,
                           routes(logger, snapshots, std::move(options.scrape), budget));
  *budget = &server.Budget();
  server.Secure(std::move(security));
  // docker stop, systemctl stop and a pod's end send SIGTERM, Ctrl-C SIGINT: the service then
  // finishes what it has begun and writes out what it has queued before it ends. As PID 1 of a
  // container this handler is also what lets SIGTERM end it at all.
  server.StopOn({SIGTERM, SIGINT});

  app::output::WriteStdout(app::output::Banner(color));
  if (auto listening = openSockets(server, passed, options); !listening) {
    logger.Fatal(listening.error().message);
    std::_Exit(1);
  }
  // The threads start before the listening line, so that a process unable to start them says so
  // instead of claiming to serve. From then on one thread writes standard output, so a reader
  // that stalls costs lines, never answers.
  std::optional<app::output::LineWriter> output;
  try {
    output.emplace(1, app::output::kOutputQueueBytes, [&logger](std::uint64_t dropped, int error) {
      std::string message = "stdout: ";  // appended: g++ 12 warns falsely on "..." + string
      message += std::to_string(dropped);
      message += dropped == 1 ? " line" : " lines";
      if (error == 0) {
        message += " dropped while standard output was not being read";
      } else {
        message += " dropped while standard output could not be written: ";
        message += common::ErrnoText(error);
      }
      return logger.Record(app::output::Level::kError, message, std::source_location::current());
    });
  } catch (const std::exception& x) {
    logger.Fatal(std::string("stdout: no writer thread: ") + x.what());
    std::_Exit(1);
  }
  if (auto started = server.Start(sizing.workers); !started) {
    logger.Fatal(started.error().message);
    std::_Exit(1);
  }
  for (const auto& endpoint : server.LocalEndpoints()) {
    app::output::WriteStdout(
        app::output::ListeningLine(app::http::HostPort(endpoint), color, tls ? "https" : "http"));
  }
  app::output::RouteThrough(&*output);
  const auto served = server.Run();
  if (served && server.StopSignal() != 0) {
    std::ignore = output->Finish(app::output::kStopOutputWait);
    app::EndAsSignal(server.StopSignal());
  }
  logger.Fatal(served ? "http: server stopped" : served.error().message);
  std::_Exit(1);
}

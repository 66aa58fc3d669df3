// hostpulse: serves the host's status on TCP port 1323 until accepting fails for good.

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "main/console.h"
#include "main/fault.h"
#include "main/server.h"
#include "main/snapshot.h"
#include "main/status.h"
#include "main/stdout.h"

int main() {
  // A reader of standard output that goes away must cost lines, not the process: write(2) to a
  // closed pipe then fails with EPIPE, which the output helpers ignore.
  std::signal(SIGPIPE, SIG_IGN);
  const bool color = app::IsTerminal(1);
  app::Logger logger(1, color);
  app::ErrorLog error_log(1);
  app::SnapshotExchange snapshots;

  app::Server server(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v6::any(), 1323), 1,
                     logger, error_log, [&snapshots] {
                       const auto status = snapshots.Next();
                       auto document = app::MarshalStatus(*status);
                       if (!document) throw app::Fault(document.error().message);
                       return std::move(*document);
                     });

  app::WriteStdout(app::Banner(color));
  if (auto listening = server.Listen(); !listening) {
    logger.Fatal(listening.error());
    std::_Exit(1);
  }
  app::WriteStdout(app::ListeningLine(app::HostPort(server.LocalEndpoint()), color));
  const std::string failure = server.Run(app::WorkerThreads(std::thread::hardware_concurrency()));
  logger.Fatal(failure.empty() ? "http: server stopped" : failure);
  std::_Exit(1);
}

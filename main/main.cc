// hostpulse: serves the host's status on TCP port 1323 until accepting fails for good.

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <source_location>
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

namespace {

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
  // Blocks from 16 KiB up (the read buffers of large request heads, long log lines) are mapped
  // on their own and unmapped when freed, so memory that an attack took comes back once it ends.
  // A fixed threshold also stops glibc from raising it after the first large free, which would
  // keep such blocks in the heap for good.
  ::mallopt(M_MMAP_THRESHOLD, 16 << 10);
}

}  // namespace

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
  // From here on one thread writes standard output, so a reader that stalls costs lines, never
  // answers.
  app::LineWriter output(1, app::kOutputQueueBytes, [&logger](std::uint64_t dropped) {
    std::string message = "stdout: ";  // appended: g++ 12 warns falsely on "..." + string
    message += std::to_string(dropped);
    message += dropped == 1 ? " line" : " lines";
    message += " dropped while standard output was not being read";
    return logger.Record(app::Level::kError, message, std::source_location::current());
  });
  app::RouteThrough(&output);
  const std::string failure = server.Run(app::WorkerThreads(std::thread::hardware_concurrency()));
  logger.Fatal(failure.empty() ? "http: server stopped" : failure);
  std::_Exit(1);
}

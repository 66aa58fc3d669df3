#pragma once
// The HTTP service: the listening socket, the accept loop with its back-off, and one coroutine
// per connection that reads a request, routes it, writes the answer in one write and then writes
// the access line. No connection cap and, but for TLS handshakes, no timers: clients may keep
// connections as long as they like, except that when the read budget runs short the partial
// heads and handshakes that have waited longest are closed. With a web configuration, every
// connection speaks TLS and every request may need credentials.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/error_code.hpp>

#include "internal/common/error.h"
#include "main/http/read_budget.h"
#include "main/http/router.h"
#include "main/output/access_log.h"
#include "main/output/logger.h"
#include "main/web/basic_auth.h"
#include "main/web/tls.h"

namespace app::http {

// A header block larger than this gets 431 and the connection closes.
inline constexpr std::size_t kMaxHeaderBytes = 1 << 20;
// The read buffer's cap. Beast's header limit does not cover chunk extensions; this does.
inline constexpr std::size_t kMaxBufferBytes = (1 << 20) + (64 << 10);
// The most one read takes. What a complete message leaves of it (pipelined requests) is kept, so
// this also bounds what a client that pipelines and never reads its answers holds.
inline constexpr std::size_t kReadBytes = 16 << 10;
// Read buffer memory summed over all connections. When a connection's buffer would pass it, the
// incomplete messages that have waited longest are closed to make room (see ReadBudget): a
// flood of partial heads costs at most this, while 64 heads of 1 MiB at once still fit.
inline constexpr std::size_t kBufferBudgetBytes = 64 << 20;
// Keep-alive idle time and probe interval of accepted connections.
inline constexpr int kKeepAliveSeconds = 180;
// A TLS handshake not done this long after the connection was accepted ends it: slow or stalled
// handshakes hold memory that a request never uses.
inline constexpr std::chrono::seconds kTlsHandshakeTimeout{10};
// How long a closing TLS connection waits for the peer's close_notify.
inline constexpr std::chrono::seconds kTlsCloseTimeout{2};
// What a TLS connection holds while its handshake runs (about 100 KiB measured in RSS: Asio's
// record buffers, OpenSSL's buffers and handshake state), drawn from the read buffer budget
// until the handshake ends. Afterwards a connection holds about 75 KiB, the fixed buffers.
inline constexpr std::size_t kTlsHandshakeBytes = 112 << 10;
// A TLS connection's read buffer while nothing is pending: its reads cannot go through the
// worker's scratch, and every ordinary request head fits.
inline constexpr std::size_t kTlsIdleReadBytes = 1 << 10;

// Accept failures worth retrying after a pause: the process or the system is out of descriptors,
// buffers or memory. Asio retries EINTR, EAGAIN, ECONNABORTED and EPROTO by itself.
[[nodiscard]] bool isTemporaryAcceptError(const boost::system::error_code& ec);

// The wait before the next accept after one more failure in a row: 5ms, doubling, at most 1s.
[[nodiscard]] std::chrono::milliseconds nextAcceptWait(std::chrono::milliseconds wait);

// "host:port", an IPv6 host in brackets: "[::]:1323", "127.0.0.1:5000".
[[nodiscard]] std::string HostPort(const boost::asio::ip::address& address, unsigned short port);
[[nodiscard]] std::string HostPort(const boost::asio::ip::tcp::endpoint& endpoint);

// An error's text as the service prints it: the lower-case system message for errno values.
[[nodiscard]] std::string ErrorText(const boost::system::error_code& ec);

// The IPv4 address of an IPv4-mapped IPv6 address; anything else unchanged.
[[nodiscard]] boost::asio::ip::address Unmapped(const boost::asio::ip::address& address);

// Bytes the serializer writes before the body of `res`: status line, fields, blank line.
[[nodiscard]] std::size_t HeaderBytes(const Response& res);

// Worker threads for a machine with `cores` cores: one per core, at most kMaxWorkers. With each
// thread keeping its proc descriptors, snapshots do not contend in the kernel, so throughput grows
// with the workers for the same CPU per request. The cap is for memory: each worker adds some RSS
// under load, and 64 of them keep a large machine well inside 10 MiB. (Figures: bench/README.md.)
inline constexpr unsigned kMaxWorkers = 64;
[[nodiscard]] constexpr unsigned WorkerThreads(unsigned cores) {
  return cores == 0 ? 1 : (cores < kMaxWorkers ? cores : kMaxWorkers);
}

// Descriptors the process holds besides its workers' and its connections': the standard ones, the
// listening sockets, the accepting context, the signal pipe, and what a stack trace opens for a
// moment.
inline constexpr std::uint64_t kOwnDescriptors = 16;
// Each worker's context holds an epoll, an eventfd and a timerfd.
inline constexpr std::uint64_t kWorkerDescriptors = 3;

struct WorkerSizing {
  unsigned workers;
  std::size_t kept_files;  // procfs descriptors each worker keeps (common::SetKeptFiles)
};

// Workers for `cpus` usable CPUs (WorkerThreads) and the procfs descriptors each keeps, such that
// the process's own descriptors take at most a quarter of `descriptor_limit` and the rest stays
// for connections: kept descriptors go first (they only save an open and a close), then workers,
// down to one.
[[nodiscard]] WorkerSizing SizeWorkers(unsigned cpus, std::uint64_t descriptor_limit);

// How long answers in flight at a stop signal get to finish.
inline constexpr std::chrono::milliseconds kStopAnswerWait{2000};

// What the web configuration adds to every listener.
struct Security {
  std::shared_ptr<web::TlsContext> tls;  // TLS on every listener when set
  std::shared_ptr<web::BasicAuth> auth;  // basic authentication on every path when set
  std::vector<std::pair<std::string, std::string>> headers;  // set on every routed answer
};

class Server {
 public:
  // `endpoints`: where to listen, one socket each, all served by the same workers ([::]:1323 in
  // the service, 127.0.0.1:0 in tests). `out_fd` receives the access lines; `logger` and
  // `error_log` write where they were told. `router` holds every route.
  Server(std::vector<boost::asio::ip::tcp::endpoint> endpoints, int out_fd, output::Logger& logger,
         output::ErrorLog& error_log, Router router);
  Server(boost::asio::ip::tcp::endpoint endpoint, int out_fd, output::Logger& logger,
         output::ErrorLog& error_log, Router router)
      : Server(std::vector{std::move(endpoint)}, out_fd, logger, error_log, std::move(router)) {}

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening sockets, in the order of the endpoints; on a failure none stays open. The
  // unspecified IPv6 address gets one socket for IPv6 and IPv4, or an IPv4 socket when the
  // system cannot open IPv6 at all. The error reads like
  // "listen tcp :1323: bind: address already in use".
  [[nodiscard]] std::expected<void, common::Error> Listen();

  // Serves on sockets that are already bound and listening (socket activation) instead of the
  // endpoints, and owns them from now on; closes them all on a failure.
  [[nodiscard]] std::expected<void, common::Error> Adopt(const std::vector<int>& fds);

  // The bound addresses, after Listen or Adopt; LocalEndpoint is the first.
  [[nodiscard]] boost::asio::ip::tcp::endpoint LocalEndpoint() const;
  [[nodiscard]] std::vector<boost::asio::ip::tcp::endpoint> LocalEndpoints() const;

  // Starts up to `threads` workers, each running an io_context of its own; a connection stays on
  // the worker it was handed to, so a request does not hop between threads. Where the system
  // refuses more threads or descriptors (an address-space or task limit), serves with those it
  // got. Returns how many started; fails only when not even one could.
  [[nodiscard]] std::expected<unsigned, common::Error> Start(unsigned threads);

  // Serves until accepting fails for good on any socket, and returns that failure
  // ("accept tcp [::]:1323: accept4: ..."); succeeds after Stop or a stop signal. The calling
  // thread accepts, and the workers of Start serve.
  [[nodiscard]] std::expected<void, common::Error> Run();
  // Start(threads), then Run().
  [[nodiscard]] std::expected<void, common::Error> Run(unsigned threads);

  // Makes Run return at once; safe from any thread. The service stops on signals (StopOn); tests
  // stop it this way.
  void Stop();

  // From now on, the first of `signals` stops accepting; answers in flight get up to `answer_wait`
  // to finish (new ones ask the client to close), then Run returns and StopSignal() says which
  // signal it was. The signals' own actions come back at that moment, so a second one acts at
  // once (as PID 1, where the kernel drops a signal left to its default action, a handler ends
  // the process with status 128 + signal). Call before Run.
  void StopOn(std::initializer_list<int> signals,
              std::chrono::milliseconds answer_wait = kStopAnswerWait);
  // The signal that stopped Run, or 0.
  [[nodiscard]] int StopSignal() const { return stop_signal_; }

  // The read buffer budget shared by all connections (kBufferBudgetBytes unless changed).
  [[nodiscard]] ReadBudget& Budget() { return budget_; }

  // TLS, authentication and headers for every connection accepted from now on; call before Run.
  void Secure(Security security) { security_ = std::move(security); }

  // Replaces the access log's writer (WriteAccessLine to `out_fd`); call before Run.
  void SetAccessSink(std::function<void(const output::AccessEntry&)> sink) {
    sink_ = std::move(sink);
  }

 private:
  boost::asio::awaitable<boost::system::error_code> AcceptLoop(
      boost::asio::ip::tcp::acceptor& acceptor);
  void closeAcceptors();
  // Runs `io` until it stops or runs out of work, logging whatever escapes a handler.
  void runContext(boost::asio::io_context& io);
  boost::asio::awaitable<void> Serve(boost::asio::ip::tcp::socket socket,
                                     boost::asio::ip::tcp::endpoint remote);
  void sessionStarted();
  void sessionEnded() noexcept;
  // One connection's requests in turn: read the head, answer, drain the body. `link` is
  // "local->peer" for error texts. `Stream` is the socket or a TLS stream over it; `kSecured`
  // when the web configuration asks for credentials or headers, so that a plain start's
  // requests take no look at it.
  template <class Stream, bool kSecured>
  boost::asio::awaitable<void> serveRequests(Stream& stream, const boost::asio::ip::address& peer,
                                             const std::string& link);
  // The TLS handshake, bounded by kTlsHandshakeTimeout, then the requests over it.
  boost::asio::awaitable<void> serveTls(boost::asio::ip::tcp::socket socket,
                                        const boost::asio::ip::address& peer,
                                        const std::string& client, const std::string& link);
  // How the connection goes on after an answer: ends at once (the write failed), closes
  // lingering, or takes the next request once up to `body_limit` bytes of body are dropped.
  struct AfterAnswer {
    enum Next { kEnd, kClose, kNext } next;
    std::uint64_t body_limit;
  };
  // Routes the request (through securedAnswer when `kSecured`), writes the answer and its access
  // line.
  template <class Stream, bool kSecured>
  boost::asio::awaitable<AfterAnswer> answerRequest(Stream& stream, const RequestHead& head,
                                                    const boost::asio::ip::address& peer,
                                                    const std::string& link);
  // The routed answer once the credentials check out when users are configured, with the
  // configured headers.
  boost::asio::awaitable<Answer> securedAnswer(const RequestHead& head);
  void writeAccessLine(const RequestHead& head, const Answer& answer,
                       const boost::asio::ip::address& peer, std::string_view error,
                       std::chrono::nanoseconds latency, std::uint64_t bytes_out) const;

  std::vector<boost::asio::ip::tcp::endpoint> endpoints_;
  int out_fd_;
  output::Logger& logger_;
  output::ErrorLog& error_log_;
  Router router_;
  // Declared before the workers, whose sessions draw on them until the last one is destroyed.
  ReadBudget budget_{kBufferBudgetBytes};
  // Sessions now, and the most there were since memory was last handed back.
  std::atomic<std::size_t> sessions_{0};
  std::atomic<std::size_t> sessions_peak_{0};
  // A trim is posted to io_ and has not begun, or io_ is not serving: no trim is to be posted.
  std::atomic<bool> trim_pending_{true};
  // Declared before io_ so they outlive it: a pending accept holds the worker it accepts into.
  std::vector<std::unique_ptr<boost::asio::io_context>> workers_;  // fixed while Run runs
  std::vector<std::thread> pool_;                                  // their threads, from Start
  std::size_t next_worker_ = 0;                                    // only the accept loop uses it
  boost::asio::io_context io_;                                     // the acceptors'
  std::vector<boost::asio::ip::tcp::acceptor> acceptors_;  // fixed once Listen or Adopt returns
  std::function<void(const output::AccessEntry&)> sink_;
  // Declared after the workers, so destroyed first: the hashing pool finishes before the
  // contexts it resumes requests on go.
  Security security_;
  // Set by the accept loop's completion, read after the threads end.
  std::optional<common::Error> accept_failure_;
  // Stopping on a signal: set on the accepting thread, read by the workers to close after an
  // answer.
  std::unique_ptr<boost::asio::signal_set> signals_;
  std::chrono::milliseconds answer_wait_{kStopAnswerWait};
  int stop_signal_ = 0;  // the accepting thread's
  std::atomic<bool> stopping_{false};
  std::atomic<int> in_flight_{0};  // requests read and not yet answered and logged
};

}  // namespace app::http

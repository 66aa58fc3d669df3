#include "main/http/server.h"

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <memory>
#include <span>
#include <sstream>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/write.hpp>

#include "internal/common/error.h"
#include "internal/common/hostfile.h"
#include "main/http/read_buffer.h"
#include "main/output/access_log.h"
#include "main/output/timefmt.h"
#include "main/output/trace.h"

namespace app::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);  // Boost 1.81 needs the token

using TlsStream = asio::ssl::stream<tcp::socket>;

// A socket option Asio has no type for: one int at (level, name).
template <int Level, int Name>
class IntOption {
 public:
  explicit IntOption(int value) : value_(value) {}
  template <class Protocol>
  int level(const Protocol&) const {
    return Level;
  }
  template <class Protocol>
  int name(const Protocol&) const {
    return Name;
  }
  template <class Protocol>
  const void* data(const Protocol&) const {
    return &value_;
  }
  template <class Protocol>
  std::size_t size(const Protocol&) const {
    return sizeof value_;
  }

 private:
  int value_;
};

// Failures are ignored: a connection without probes still works.
void setKeepAlive(tcp::socket& socket) {
  error_code ignored;
  std::ignore = socket.set_option(asio::socket_base::keep_alive(true), ignored);
  std::ignore = socket.set_option(IntOption<IPPROTO_TCP, TCP_KEEPIDLE>(kKeepAliveSeconds), ignored);
  std::ignore =
      socket.set_option(IntOption<IPPROTO_TCP, TCP_KEEPINTVL>(kKeepAliveSeconds), ignored);
}

// Errors that say the system has no IPv6 to offer; anything else about [::] is final.
bool ipv6Unavailable(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  const int e = ec.value();
  return e == EAFNOSUPPORT || e == EPROTONOSUPPORT || e == EADDRNOTAVAIL;
}

// Opens, configures and binds `acceptor`: the failing step and its error, or no error.
std::pair<std::string_view, error_code> bindAcceptor(tcp::acceptor& acceptor,
                                                     const tcp::endpoint& ep) {
  error_code ec;
  std::ignore = acceptor.open(ep.protocol(), ec);
  if (ec) return {"socket", ec};
  error_code ignored;
  if (ep.protocol() == tcp::v6()) {
    std::ignore = acceptor.set_option(asio::ip::v6_only(false), ignored);
  }
  std::ignore = acceptor.set_option(tcp::acceptor::reuse_address(true), ignored);
  std::ignore = acceptor.bind(ep, ec);
  if (ec) return {"bind", ec};
  return {"", {}};
}

// Bytes a worker's connections read through, one at a time: what lingeringClose drops, and each
// read of a request before its unparsed rest is kept. A read and its use never span a wait, so
// one array serves every connection of the worker.
std::span<char> workerScratch() {
  thread_local std::array<char, 64 << 10> scratch;
  return scratch;
}

// Ends a connection whose peer may still be sending: our side first, then up to a body's worth
// of what is in flight, so that closing with unread data does not reset the answer away.
asio::awaitable<void> lingeringClose(tcp::socket& socket) {
  error_code ignored;
  std::ignore = socket.shutdown(tcp::socket::shutdown_send, ignored);
  std::uint64_t left = kMaxBodyBytes;
  while (left > 0) {
    // What is read is thrown away, so the sink may be the shared scratch: thousands of
    // connections closing at once hold no buffer each.
    const std::span<char> sink = workerScratch();
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink.data(), sink.size()), kAwait);
    if (ec) break;
    left -= std::min<std::uint64_t>(left, n);
  }
  std::ignore = socket.close(ignored);
}

// A TLS connection sends its close_notify and waits a little for the peer's, dropping what the
// peer still sends meanwhile, then closes.
asio::awaitable<void> lingeringClose(TlsStream& stream) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(stream.get_executor(), kTlsCloseTimeout);
  std::ignore = co_await (stream.async_shutdown(kAwait) || timer.async_wait(kAwait));
  error_code ignored;
  std::ignore = stream.next_layer().close(ignored);
}

// How far readMessage reads.
enum class ReadUntil { kHeader, kMessage };

// How far `head` got with `data`: the bytes it took, and whether the part it was asked for (its
// header, or the whole message) is complete or failed. Empty lines before a request line are
// taken and dropped.
struct Fed {
  std::size_t used = 0;
  bool complete = false;
  error_code ec;
};

Fed feed(RequestHead& head, std::string_view data, ReadUntil until) {
  Fed fed;
  for (;;) {
    if (!head.got_some()) fed.used += RequestHead::LeadingEmptyLines(data.substr(fed.used));
    const std::string_view pending = data.substr(fed.used);
    // A lone CR before any request line may be the start of one more empty line.
    if (pending.empty() || (pending == "\r" && !head.got_some())) return fed;
    error_code ec;
    const std::size_t n = head.put(asio::buffer(pending.data(), pending.size()), ec);
    fed.used += n;
    const bool done = until == ReadUntil::kHeader ? head.is_header_done() : head.is_done();
    if (!ec && done) {
      fed.complete = true;
      return fed;
    }
    if (ec && ec != beast::http::error::need_more) {
      fed.ec = ec;
      return fed;
    }
    if (ec || n == 0) return fed;
  }
}

// What a connection that gave way to others gets, written if its socket takes it at once.
void sendGaveWay(tcp::socket& socket) {
  std::ostringstream out;
  out << RejectResponse(beast::http::status::request_timeout);
  const std::string bytes = std::move(out).str();
  std::ignore =
      ::send(socket.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

// A TLS connection cannot be answered without waiting on it: it closes without an answer.
void sendGaveWay(TlsStream& /*stream*/) {}

// Parses what `buffer` holds into `head`; true when that settles the read: the part asked for is
// complete (no error) or failed (`ec`).
bool feedPending(RequestHead& head, ReadBuffer& buffer, ReadUntil until, error_code& ec) {
  if (buffer.Size() == 0) return false;
  const Fed fed = feed(head, buffer.Data(), until);
  buffer.Consume(fed.used);
  ec = fed.ec;
  if (!fed.ec && !fed.complete) return false;
  buffer.Share().Settle();
  return true;
}

// Before awaiting more bytes: waiting with part of a message pending is what a budget that runs
// short makes give way.
void awaitMore(ReadBuffer& buffer) {
  if (buffer.Size() > 0) {
    buffer.Share().Wait();
  } else {
    buffer.Share().Settle();
  }
}

// What a read that cannot grow its buffer gives: header_limit for a head, buffer_overflow for a
// body.
error_code fullError(ReadUntil until) {
  return until == ReadUntil::kHeader ? error_code(beast::http::error::header_limit)
                                     : error_code(beast::http::error::buffer_overflow);
}

// Why a buffer could not grow: the connection gave way to others, or it is full.
error_code noRoom(ReadBuffer& buffer, const error_code& full) {
  return buffer.Share().GaveWay() ? error_code(asio::error::timed_out) : full;
}

// Feeds `head` from `buffer`, reading more as it needs, until its header or the
// whole message is parsed. Each read goes to the worker's scratch and is parsed there; only what
// is left unparsed is kept in `buffer`. A buffer that can grow no further gives header_limit for
// a head and buffer_overflow for a body; a connection that gave way to newer ones gives
// timed_out; a closed or reset connection gives its read error.
asio::awaitable<error_code> readMessage(tcp::socket& socket, ReadBuffer& buffer, RequestHead& head,
                                        ReadUntil until) {
  const error_code full = fullError(until);
  if (error_code ec; feedPending(head, buffer, until, ec)) co_return ec;
  for (;;) {
    awaitMore(buffer);
    auto [wait_ec] = co_await socket.async_wait(tcp::socket::wait_read, kAwait);
    if (buffer.Share().GaveWay()) co_return asio::error::timed_out;
    if (wait_ec) co_return wait_ec;
    const std::span<char> scratch = workerScratch();
    const ssize_t got = ::recv(socket.native_handle(), scratch.data(), kReadBytes, MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      co_return error_code(errno, boost::system::system_category());
    }
    if (got == 0) co_return asio::error::eof;
    std::string_view bytes(scratch.data(), static_cast<std::size_t>(got));
    Fed fed;
    if (buffer.Size() == 0) {
      // Nothing was pending: parse the read where it is, and keep only the rest.
      fed = feed(head, bytes, until);
      bytes.remove_prefix(fed.used);
      if (fed.ec) co_return fed.ec;
      if (!buffer.Append(bytes, kMaxBufferBytes)) co_return noRoom(buffer, full);
    } else {
      if (!buffer.Append(bytes, kMaxBufferBytes)) co_return noRoom(buffer, full);
      fed = feed(head, buffer.Data(), until);
      buffer.Consume(fed.used);
      if (fed.ec) co_return fed.ec;
    }
    if (fed.complete) {
      buffer.Share().Settle();
      co_return error_code{};
    }
  }
}

// The same over TLS. The stream may decrypt into the buffer it was given before its read
// completes, and another connection of the worker may run in between, so the bytes go straight
// into the connection's own buffer instead of the worker's scratch. With nothing pending the
// buffer is kTlsIdleReadBytes; it grows with what is pending.
asio::awaitable<error_code> readMessage(TlsStream& stream, ReadBuffer& buffer, RequestHead& head,
                                        ReadUntil until) {
  const error_code full = fullError(until);
  for (;;) {
    if (error_code ec; feedPending(head, buffer, until, ec)) co_return ec;
    awaitMore(buffer);
    const std::span<char> room =
        buffer.Prepare(std::max(buffer.Size(), kTlsIdleReadBytes), kMaxBufferBytes);
    if (room.empty()) co_return noRoom(buffer, full);
    auto [read_ec, n] =
        co_await stream.async_read_some(asio::buffer(room.data(), room.size()), kAwait);
    if (buffer.Share().GaveWay()) co_return asio::error::timed_out;
    if (read_ec) co_return read_ec;
    buffer.Commit(n);
  }
}

// A read that failed on what the client sent rather than on the connection.
bool isBadRequest(const error_code& ec) {
  return ec.category() == beast::http::make_error_code(beast::http::error::bad_method).category() &&
         ec != beast::http::error::end_of_stream && ec != beast::http::error::partial_message &&
         ec != beast::http::error::need_more;
}

// The text of an exception that got past the router's recovery.
std::string faultText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

bool isTemporaryAcceptError(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

std::chrono::milliseconds nextAcceptWait(std::chrono::milliseconds wait) {
  return std::clamp(wait * 2, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
}

WorkerSizing SizeWorkers(unsigned cpus, std::uint64_t descriptor_limit) {
  const std::uint64_t budget = descriptor_limit / 4;
  const auto fits = [budget](std::uint64_t workers, std::uint64_t kept) {
    return kOwnDescriptors + workers * (kWorkerDescriptors + kept) <= budget;
  };
  const unsigned workers = WorkerThreads(cpus);
  if (fits(workers, common::kMaxKeptFiles)) return {workers, common::kMaxKeptFiles};
  if (fits(workers, 0)) {
    const std::uint64_t each = (budget - kOwnDescriptors) / workers - kWorkerDescriptors;
    return {workers, static_cast<std::size_t>(each)};
  }
  const std::uint64_t room = budget > kOwnDescriptors ? budget - kOwnDescriptors : 0;
  return {static_cast<unsigned>(std::max<std::uint64_t>(1, room / kWorkerDescriptors)), 0};
}

std::string HostPort(const asio::ip::address& address, unsigned short port) {
  const asio::ip::address a = Unmapped(address);
  std::string out = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  out += ':';
  out += std::to_string(port);
  return out;
}

std::string HostPort(const tcp::endpoint& endpoint) {
  return HostPort(endpoint.address(), endpoint.port());
}

std::string ErrorText(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return common::ErrnoText(ec.value());
  return ec.message();
}

asio::ip::address Unmapped(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

std::size_t HeaderBytes(const Response& res) {
  // "HTTP/1.1 200 OK\r\n", every "Name: value\r\n", then "\r\n".
  std::size_t n = 9 + 3 + 1 + res.reason().size() + 2;
  for (const auto& f : res) n += f.name_string().size() + 2 + f.value().size() + 2;
  return n + 2;
}

Server::Server(std::vector<tcp::endpoint> endpoints, int out_fd, output::Logger& logger,
               output::ErrorLog& error_log, Router router)
    : endpoints_(std::move(endpoints)),
      out_fd_(out_fd),
      logger_(logger),
      error_log_(error_log),
      router_(std::move(router)) {}

void Server::closeAcceptors() {
  error_code ignored;
  for (auto& acceptor : acceptors_) std::ignore = acceptor.close(ignored);
  acceptors_.clear();
}

std::expected<void, common::Error> Server::Listen() {
  closeAcceptors();
  for (const tcp::endpoint& endpoint : endpoints_) {
    const auto& address = endpoint.address();
    const bool any = address.is_v6() && address.is_unspecified();
    // The listen address as configured: ":1323" for all addresses.
    const std::string shown = any ? ":" + std::to_string(endpoint.port()) : HostPort(endpoint);
    tcp::acceptor acceptor(io_);
    const auto fail = [&](std::string_view step, const error_code& ec) {
      error_code ignored;
      std::ignore = acceptor.close(ignored);
      closeAcceptors();
      return std::unexpected(
          common::Error{common::ErrorKind::kSystem,
                        "listen tcp " + shown + ": " + std::string(step) + ": " + ErrorText(ec)});
    };

    tcp::endpoint ep = endpoint;
    auto [step, ec] = bindAcceptor(acceptor, ep);
    if (ec && any && ipv6Unavailable(ec)) {
      error_code ignored;
      std::ignore = acceptor.close(ignored);
      ep = tcp::endpoint(tcp::v4(), endpoint.port());
      std::tie(step, ec) = bindAcceptor(acceptor, ep);
    }
    if (ec) return fail(step, ec);
    std::ignore = acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen", ec);
    acceptors_.push_back(std::move(acceptor));
  }
  return {};
}

std::expected<void, common::Error> Server::Adopt(const std::vector<int>& fds) {
  closeAcceptors();
  std::size_t taken = 0;
  for (const int fd : fds) {
    sockaddr_storage address{};
    socklen_t n = sizeof address;
    error_code ec;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &n) != 0) {
      ec.assign(errno, boost::system::system_category());
    } else {
      tcp::acceptor acceptor(io_);
      std::ignore = acceptor.assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
      if (!ec) acceptors_.push_back(std::move(acceptor));
    }
    if (ec) {
      closeAcceptors();
      for (std::size_t i = taken; i < fds.size(); ++i) ::close(fds[i]);
      return std::unexpected(
          common::Error{common::ErrorKind::kSystem,
                        "listen: descriptor " + std::to_string(fd) + ": " + ErrorText(ec)});
    }
    ++taken;
  }
  return {};
}

tcp::endpoint Server::LocalEndpoint() const {
  error_code ec;
  return acceptors_.empty() ? tcp::endpoint() : acceptors_.front().local_endpoint(ec);
}

std::vector<tcp::endpoint> Server::LocalEndpoints() const {
  std::vector<tcp::endpoint> out;
  for (const auto& acceptor : acceptors_) {
    error_code ec;
    out.push_back(acceptor.local_endpoint(ec));
  }
  return out;
}

void Server::runContext(asio::io_context& io) {
  // Sessions catch their own exceptions; this is the last line so that no slip ends the process.
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& x) {
      error_log_.Write(std::string("http: ") + x.what());
    } catch (...) {
      error_log_.Write("http: unknown exception");
    }
  }
}

std::expected<unsigned, common::Error> Server::Start(unsigned threads) {
  if (pool_.empty()) workers_.clear();  // those of a run that has ended
  std::string refused;
  while (workers_.size() < std::max(threads, 1u)) {
    try {
      auto io = std::make_unique<asio::io_context>(1);
      // A context opens its epoll and eventfd descriptors on first use. Opening them now means a
      // connection accepted when descriptors have run out does not find its worker unable to
      // start.
      asio::steady_timer open_reactor(*io);
      pool_.emplace_back([this, &io = *io] {
        // glibc's first allocation in a thread sets up its arena and may open a /sys file to
        // count CPUs. Doing that now keeps a stray descriptor out of a moment when they have run
        // out.
        char* volatile first = new char[64];
        delete[] first;
        // Keeps an idle worker waiting for connections instead of returning.
        auto guard = asio::make_work_guard(io);
        runContext(io);
      });
      workers_.push_back(std::move(io));
    } catch (const std::exception& x) {
      // Out of threads, memory or descriptors: serve with the workers there are.
      refused = x.what();
      break;
    }
  }
  if (workers_.empty()) return std::unexpected(common::Error{common::ErrorKind::kSystem, "http: no worker thread: " + refused});
  if (!refused.empty()) {
    error_log_.Write("http: serving with " + std::to_string(workers_.size()) + " of " +
                     std::to_string(threads) + " worker threads: " + refused);
  }
  return static_cast<unsigned>(workers_.size());
}

std::expected<void, common::Error> Server::Run(unsigned threads) {
  if (auto started = Start(threads); !started) return std::unexpected(started.error());
  return Run();
}

std::expected<void, common::Error> Server::Run() {
  if (workers_.empty()) {
    if (auto started = Start(1); !started) return std::unexpected(started.error());
  }
  // Ends serving: every worker stops and its connections close with it. The contexts stay: an
  // accept still pending on io_ holds the one it would have accepted into.
  const auto end = [this] {
    for (auto& w : workers_) w->stop();
    for (auto& t : pool_) t.join();
    pool_.clear();
  };
  if (acceptors_.empty()) {
    end();
    return std::unexpected(common::Error{common::ErrorKind::kSystem, "http: no listening socket"});
  }
  next_worker_ = 0;
  accept_failure_.reset();
  for (auto& acceptor : acceptors_) {
    asio::co_spawn(
        io_, AcceptLoop(acceptor), [this, &acceptor](const std::exception_ptr& e, error_code ec) {
          // The first socket that fails for good ends serving on all of them; after a stop
          // signal the sockets were closed on purpose.
          if (accept_failure_ || stop_signal_ != 0) return;
          error_code ignored;
          const std::string where = HostPort(acceptor.local_endpoint(ignored));
          if (e) {
            accept_failure_ = common::Error{common::ErrorKind::kSystem,
                                            "accept tcp " + where + ": " + faultText(e)};
          } else if (ec) {
            accept_failure_ = common::Error{common::ErrorKind::kSystem,
                                            "accept tcp " + where + ": accept4: " + ErrorText(ec)};
          }
          io_.stop();
        });
  }
  trim_pending_.store(false);
  runContext(io_);
  // No trim is posted to io_ from here on: the sessions that end when the workers go would
  // post to a context that has stopped, or that is gone.
  trim_pending_.store(true);
  if (stop_signal_ != 0) {
    // Accepting has stopped; the answers being made get their time.
    const auto deadline = std::chrono::steady_clock::now() + answer_wait_;
    while (in_flight_.load() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  end();
  if (accept_failure_) return std::unexpected(*accept_failure_);
  return {};
}

void Server::Stop() {
  io_.stop();
}

namespace {

// The end a signal's default action would have given, from a handler: only async-signal-safe
// calls.
extern "C" void endAtOnce(int signal) {
  std::_Exit(128 + signal);
}

}  // namespace

void Server::StopOn(std::initializer_list<int> signals, std::chrono::milliseconds answer_wait) {
  answer_wait_ = answer_wait;
  signals_ = std::make_unique<asio::signal_set>(io_);
  std::vector<int> stop_signals(signals);
  for (const int signal : signals) {
    error_code ignored;
    std::ignore = signals_->add(signal, ignored);
  }
  signals_->async_wait([this, stop_signals](const error_code& ec, int signal) {
    if (ec) return;
    stop_signal_ = signal;
    stopping_.store(true);
    // The default actions come back: a second signal does not wait for the first. As PID 1 the
    // kernel drops a signal whose action is the default, so there a handler ends the process.
    error_code ignored;
    std::ignore = signals_->clear(ignored);
    if (::getpid() == 1) {
      struct sigaction end {};
      end.sa_handler = endAtOnce;
      sigemptyset(&end.sa_mask);
      for (const int s : stop_signals) ::sigaction(s, &end, nullptr);
    }
    // Closed, not destroyed: the accept loops still refer to them until the context goes.
    for (auto& acceptor : acceptors_) std::ignore = acceptor.close(ignored);
    io_.stop();
  });
}

asio::awaitable<error_code> Server::AcceptLoop(tcp::acceptor& acceptor) {
  std::chrono::milliseconds wait{0};
  asio::steady_timer timer(io_);
  for (;;) {
    tcp::endpoint remote;  // from accept itself: a reset peer can no longer be asked
    asio::io_context& worker = *workers_[next_worker_];
    auto [ec, accepted] = co_await acceptor.async_accept(worker, remote, kAwait);
    if (!ec) {
      wait = 0ms;
      next_worker_ = (next_worker_ + 1) % workers_.size();
      tcp::socket socket(std::move(accepted));
      setKeepAlive(socket);
      // The session starts on its worker, so its frames come from that thread's heap: made here,
      // thousands of them would sit between the reactor's long-lived records and keep their
      // pages once the connections close.
      asio::post(worker, [this, &worker, socket = std::move(socket), remote]() mutable {
        asio::co_spawn(worker, Serve(std::move(socket), remote), asio::detached);
      });
      continue;
    }
    if (!isTemporaryAcceptError(ec)) co_return ec;
    // Without the pause, running out of descriptors would spin: the next accept fails at once.
    wait = nextAcceptWait(wait);
    error_code ignored;
    error_log_.Write("http: Accept error: accept tcp " +
                     HostPort(acceptor.local_endpoint(ignored)) + ": accept4: " + ErrorText(ec) +
                     "; retrying in " + output::FormatDuration(wait));
    timer.expires_after(wait);
    std::ignore = co_await timer.async_wait(kAwait);
  }
}

// Once this many sessions have ended since the most there were (half of that most, when it is
// fewer), the memory their frames and buffers took is handed back to the system. glibc keeps
// small freed blocks in its arenas, so a flood of thousands of slow clients would otherwise leave
// the process larger for good; the floor keeps the ordinary coming and going of a few dozen
// clients from trimming at all.
constexpr std::size_t kTrimAfterSessions = 1024;
constexpr std::size_t kTrimAfterSessionsAtLeast = 64;

void Server::sessionStarted() {
  const std::size_t now = sessions_.fetch_add(1, std::memory_order_relaxed) + 1;
  std::size_t peak = sessions_peak_.load(std::memory_order_relaxed);
  while (now > peak && !sessions_peak_.compare_exchange_weak(peak, now)) {
  }
}

void Server::sessionEnded() noexcept {
  const std::size_t now = sessions_.fetch_sub(1, std::memory_order_relaxed) - 1;
  std::size_t peak = sessions_peak_.load(std::memory_order_relaxed);
  const std::size_t ended = std::clamp(peak / 2, kTrimAfterSessionsAtLeast, kTrimAfterSessions);
  if (peak < now + ended || !sessions_peak_.compare_exchange_strong(peak, now)) return;
  // On the acceptors' thread, not this worker's: a trim walks every arena, which takes tens of
  // milliseconds after a flood, and this worker's other connections would wait that long. Asks
  // that come while one is pending are one trim.
  if (trim_pending_.exchange(true)) return;
  try {
    asio::post(io_, [this] {
      trim_pending_.store(false);
      ::malloc_trim(0);
    });
  } catch (...) {
    trim_pending_.store(false);  // out of memory for the post: the next ask tries again
  }
}

asio::awaitable<void> Server::Serve(tcp::socket socket, tcp::endpoint remote) {
  sessionStarted();
  struct Ended {
    Server& server;
    ~Ended() { server.sessionEnded(); }
  } ended{*this};
  error_code ec;
  const asio::ip::address peer = Unmapped(remote.address());
  const std::string link =
      HostPort(socket.local_endpoint(ec)) + "->" + HostPort(peer, remote.port());
  std::exception_ptr fault;
  try {
    if (security_.tls) {
      co_await serveTls(std::move(socket), peer, HostPort(peer, remote.port()), link);
    } else if (security_.auth || !security_.headers.empty()) {
      co_await serveRequests<tcp::socket, true>(socket, peer, link);
    } else {
      co_await serveRequests<tcp::socket, false>(socket, peer, link);
    }
  } catch (...) {
    fault = std::current_exception();
  }
  if (fault) {
    // An exception past the router's recovery (the access line's writer, say) ends this
    // connection only.
    try {
      error_log_.Write(
          output::PanicServingMessage(HostPort(peer, remote.port()), faultText(fault)));
    } catch (...) {
      co_return;  // out of memory even for the entry: it is lost, the process serves on
    }
  }
}

namespace {

// Reads the next request's head into `head`. A head too large or not parsable is answered 431 or
// 400 and the connection closed. False when the connection is over.
template <class Stream>
asio::awaitable<bool> readHead(Stream& socket, ReadBuffer& buffer, RequestHead& head) {
  head.header_limit(kMaxHeaderBytes);
  head.body_limit(boost::none);  // bounded once the header says what the body is
  const error_code read_ec = co_await readMessage(socket, buffer, head, ReadUntil::kHeader);
  if (!read_ec) co_return true;
  const bool gave_way = buffer.Share().GaveWay();
  buffer.Drop();  // nothing more is parsed: a closing connection holds no buffer
  if (gave_way) {
    // No lingering: its memory and descriptor go back now, however slowly it sends.
    sendGaveWay(socket);
  } else if (read_ec == beast::http::error::header_limit) {
    Response res = RejectResponse(beast::http::status::request_header_fields_too_large);
    std::ignore = co_await beast::http::async_write(socket, res, kAwait);
    co_await lingeringClose(socket);
  } else if (isBadRequest(read_ec)) {
    Response res = RejectResponse(beast::http::status::bad_request);
    if (head.is_header_done() && head.method() == "HEAD") {
      // Refused for its framing, but known to be a HEAD: its answer has no body.
      res.body().clear();
      res.erase(beast::http::field::content_type);
      res.erase(beast::http::field::content_length);
    }
    std::ignore = co_await beast::http::async_write(socket, res, kAwait);
    co_await lingeringClose(socket);
  }
  co_return false;  // peer closed, reset, or sent something unparsable
}

// Reads what is left of an answered request's body, up to `limit`, and drops it, so the next
// request can follow. False when the connection is over.
template <class Stream>
asio::awaitable<bool> drainBody(Stream& socket, ReadBuffer& buffer, RequestHead& head,
                                std::uint64_t limit) {
  if (head.is_done()) co_return true;
  head.body_limit(limit);
  const error_code body_ec = co_await readMessage(socket, buffer, head, ReadUntil::kMessage);
  if (!body_ec) co_return true;
  buffer.Drop();
  if (!buffer.Share().GaveWay() &&
      (body_ec == beast::http::error::body_limit || isBadRequest(body_ec))) {
    co_await lingeringClose(socket);
  }
  co_return false;
}

// The answer to a request when users are configured: routed once the credentials verify, else
// 401 with the realm, or 503 while the hashing pool is full.
asio::awaitable<Answer> authorizedAnswer(web::BasicAuth& auth, const Router& router,
                                         const RequestHead& head) {
  switch (co_await auth.Check(head.authorization())) {
    case web::BasicAuth::Verdict::kAllowed:
      co_return router.Route(head);
    case web::BasicAuth::Verdict::kBusy: {
      Answer answer = RefusedAnswer(beast::http::status::service_unavailable, head);
      answer.message.set(beast::http::field::retry_after, "1");
      co_return answer;
    }
    case web::BasicAuth::Verdict::kDenied:
      break;
  }
  Answer answer = RefusedAnswer(beast::http::status::unauthorized, head);
  answer.message.set(beast::http::field::www_authenticate,
                     "Basic realm=\"" + std::string(web::kRealm) + "\"");
  co_return answer;
}

// Handshake failures not worth a line: the client went away (a TCP probe, a scanner).
bool quietHandshakeFailure(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
         ec == asio::error::connection_reset || ec == asio::error::operation_aborted;
}

// The answer to plain HTTP on a TLS listener, in plain HTTP.
std::string plainToTlsAnswer() {
  constexpr std::string_view kBody = "This port speaks HTTPS only: use an https URL\n";
  return "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=UTF-8\r\n"
         "Connection: close\r\nContent-Length: " +
         std::to_string(kBody.size()) + "\r\n\r\n" + std::string(kBody);
}

// Counts a request as in flight for its scope.
class InFlight {
 public:
  explicit InFlight(std::atomic<int>& count) : count_(count) { count_.fetch_add(1); }
  ~InFlight() { count_.fetch_sub(1); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  std::atomic<int>& count_;
};

}  // namespace

asio::awaitable<void> Server::serveTls(tcp::socket socket, const asio::ip::address& peer,
                                       const std::string& client, const std::string& link) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(socket.get_executor(), kTlsHandshakeTimeout);
  const auto refused = [&](std::string_view why) {
    error_log_.Write("http: TLS handshake error from " + client + ": " + std::string(why));
  };
  // A connection that has sent nothing holds no TLS state yet.
  const auto first =
      co_await (socket.async_wait(tcp::socket::wait_read, kAwait) || deadline.async_wait(kAwait));
  if (first.index() == 1) co_return refused("no ClientHello within the handshake time");
  if (std::get<0>(first) != std::tuple<error_code>{}) co_return;
  // An answer leaves as several TLS records (one per buffer, at most 16 KiB each); without this
  // the second would wait for the client's delayed ACK of the first.
  error_code ignored;
  std::ignore = socket.set_option(tcp::no_delay(true), ignored);
  const int fd = socket.native_handle();
  // Declared before the share, so that the descriptor stays open until the share has settled.
  std::optional<TlsStream> tls;
  std::shared_ptr<web::SslContext> context;  // kept while the connection lasts
  std::variant<std::tuple<error_code>, std::tuple<error_code>> done;
  bool gave_way = false;
  {
    // The handshake's memory is drawn from the read budget like a partial head's, and like one
    // it waits: when the budget runs short, the handshakes and heads that have waited longest
    // give way, their sockets shut for reading, so their handshake ends as at end of stream.
    ReadShare share(budget_, fd);
    if (!share.Take(kTlsHandshakeBytes)) co_return refused("no room for one more handshake");
    share.Wait();
    context = security_.tls->Current();
    tls.emplace(std::move(socket), *context);
    done = co_await (tls->async_handshake(asio::ssl::stream_base::server, kAwait) ||
                     deadline.async_wait(kAwait));
    gave_way = share.GaveWay();
  }
  TlsStream& stream = *tls;
  if (gave_way) co_return refused("gave way to newer ones: the read budget is full");
  if (done.index() == 1) co_return refused("not done within the handshake time");
  const auto [ec] = std::get<0>(done);
  if (ec) {
    if (ec.category() == asio::error::get_ssl_category() &&
        ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_HTTP_REQUEST) {
      const std::string answer = plainToTlsAnswer();
      std::ignore = co_await asio::async_write(stream.next_layer(), asio::buffer(answer), kAwait);
      co_await lingeringClose(stream.next_layer());
      co_return;
    }
    if (!quietHandshakeFailure(ec)) refused(ec.message());
    co_return;
  }
  co_await serveRequests<TlsStream, true>(stream, peer, link);
}

template <class Stream, bool kSecured>
asio::awaitable<void> Server::serveRequests(Stream& socket, const asio::ip::address& peer,
                                            const std::string& link) {
  ReadBuffer buffer(budget_, socket.lowest_layer().native_handle());
  for (;;) {
    // What one large request needed goes back before the next one is awaited.
    buffer.Fit();
    RequestHead head;  // one per message
    if (!co_await readHead(socket, buffer, head)) co_return;
    AfterAnswer after{};
    {
      const InFlight counted(in_flight_);
      after = co_await answerRequest<Stream, kSecured>(socket, head, peer, link);
    }
    if (after.next == AfterAnswer::kEnd) co_return;
    if (after.next == AfterAnswer::kClose) {
      buffer.Drop();
      co_await lingeringClose(socket);
      co_return;
    }
    if (!co_await drainBody(socket, buffer, head, after.body_limit)) co_return;
  }
}

asio::awaitable<Answer> Server::securedAnswer(const RequestHead& head) {
  // No co_await inside a conditional expression: g++ 12 frees its result too early.
  Answer answer;
  if (security_.auth && !IsServerOptions(head)) {
    answer = co_await authorizedAnswer(*security_.auth, router_, head);
  } else {
    answer = router_.Route(head);
  }
  if (!security_.headers.empty() && answer.access != AccessPolicy::kNone) {
    for (const auto& [name, value] : security_.headers) answer.message.set(name, value);
  }
  co_return answer;
}

template <class Stream, bool kSecured>
asio::awaitable<Server::AfterAnswer> Server::answerRequest(Stream& socket, const RequestHead& head,
                                                           const asio::ip::address& peer,
                                                           const std::string& link) {
  const auto start = std::chrono::steady_clock::now();
  // Routed in place on a plain start; the secured answer comes from a coroutine of its own.
  Answer answer = kSecured ? Answer{} : router_.Route(head);
  if constexpr (kSecured) answer = co_await securedAnswer(head);
  // A body too large to drain is not read at all; the connection ends after the answer. So does
  // every connection once the service is stopping.
  const bool oversized = head.declared_length().value_or(0) > answer.body_limit;
  if (oversized || stopping_.load(std::memory_order_relaxed)) answer.message.keep_alive(false);
  auto [write_ec, written] = co_await beast::http::async_write(socket, answer.message, kAwait);
  const auto latency = std::chrono::steady_clock::now() - start;

  if (answer.access != AccessPolicy::kNone) {
    const std::size_t body_size = answer.message.body().size();
    std::uint64_t bytes_out = body_size;
    std::string error = answer.error;
    if (write_ec) {
      const std::size_t header = HeaderBytes(answer.message);
      bytes_out = written > header ? std::min(written - header, body_size) : 0;
      std::string text = "write tcp " + link + ": " + ErrorText(write_ec);
      if (answer.access == AccessPolicy::kLineLogFailure) {
        logger_.Error(text);
      } else {
        error = std::move(text);
      }
    }
    writeAccessLine(head, answer, peer, error,
                    std::chrono::duration_cast<std::chrono::nanoseconds>(latency), bytes_out);
  }

  if (write_ec) co_return AfterAnswer{AfterAnswer::kEnd, 0};
  if (oversized || !answer.message.keep_alive()) co_return AfterAnswer{AfterAnswer::kClose, 0};
  co_return AfterAnswer{AfterAnswer::kNext, answer.body_limit};
}

void Server::writeAccessLine(const RequestHead& head, const Answer& answer,
                             const asio::ip::address& peer, std::string_view error,
                             std::chrono::nanoseconds latency, std::uint64_t bytes_out) const {
  output::AccessEntry e;
  e.request_id = head.request_id();
  e.host = head.host();
  e.method = head.method();
  e.uri = head.target();
  e.user_agent = head.user_agent();
  e.x_forwarded_for = head.x_forwarded_for();
  e.x_real_ip = head.x_real_ip();
  e.content_length = head.declared_length();
  e.peer = peer;
  e.status = answer.message.result_int();
  e.error = error;
  e.latency = latency;
  e.bytes_out = bytes_out;
  if (sink_) {
    sink_(e);
  } else {
    output::WriteAccessLine(out_fd_, e);
  }
}

}  // namespace app::http

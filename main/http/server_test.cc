/*
 * Drives a real server over loopback from blocking sockets and compares what comes back, mostly
 * byte for byte, once MaskDate has replaced the Date value. TestServer opens its socket in the
 * constructor, so the port is known before a thread runs the service, and it stops the service
 * before joining that thread. What the server does on its workers reaches a test by three ways:
 * the socket, AccessRecorder for access entries, and a Pipe for log lines. Tests wait on these
 * with a deadline, or poll the read budget with Eventually. The helpers at the end are tested as
 * plain functions.
 */
#include "main/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/write.hpp>

#include <gtest/gtest.h>

#include "internal/common/testing/scratch_dir.h"
#include "internal/common/testing/pipe.h"
#include "main/http/fault.h"
#include "main/http/read_buffer.h"
#include "main/web/testing/certs.h"
#include "main/web/tls.h"

namespace app::http {
namespace {

// The check cannot see that a failed ASSERT_* ends the test before an empty optional or expected
// is read.
// NOLINTBEGIN(bugprone-unchecked-optional-access)

namespace beast = boost::beast;

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using common::testing::Pipe;

constexpr auto kDeadline = 20s;  // a bound on every wait, never a pause
// Eleven bytes long; kOk spells that out as its Content-Length, so a change here needs a change
// there.
constexpr std::string_view kDocument = R"({"cpu":1.5})";

// Access entries copied out of the server, so tests can wait for them.
class AccessRecorder {
 public:
  // Owns its strings and the peer's text, so a test can read an entry after the request it
  // describes is gone.
  struct Entry {
    std::string method, uri;
    std::string peer;
    unsigned status = 0;
    std::string error;
    std::optional<std::uint64_t> content_length;
    std::uint64_t bytes_out = 0;
    std::chrono::nanoseconds latency{0};
  };

  // Runs on a worker thread, and two workers may call it at once, hence the lock. Entries stay in
  // the order of these calls, which across connections need not be the order in which the requests
  // were sent.
  void Record(const output::AccessEntry& e) {
    std::lock_guard lock(mu_);
    entries_.push_back({std::string(e.method), std::string(e.uri), e.peer.to_string(), e.status,
                        std::string(e.error), e.content_length, e.bytes_out, e.latency});
    cv_.notify_all();
  }

  // Entry number `i` (0-based), waiting for it to be written.
  std::optional<Entry> Wait(std::size_t i) {
    // The predicate is tested before sleeping, so an entry recorded before the call returns at
    // once. The result is a copy made under the lock: a later push_back may move the vector's
    // storage. After kDeadline without enough entries the answer is nullopt, which callers check
    // before reading.
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kDeadline, [&] { return entries_.size() > i; })) return std::nullopt;
    return entries_[i];
  }

  // Does not wait, so it proves that nothing was recorded only once the test knows that the work
  // which could record has ended.
  std::size_t Count() {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> entries_;
};

// What GET / answers in these tests; it may throw, as a handler faults.
using Document = std::function<std::string()>;

// The route table of these tests: GET / alone, answered with `document`.
Router rootRoute(output::Logger& logger, Document document) {
  // The document is called while a request is being answered, on that connection's worker, so one
  // that blocks holds up the other connections of the same worker. Because HEAD is registered as
  // refused, HEAD / gets a 405 here and the Allow field lists OPTIONS and GET only.
  Router router(logger);
  router.AddGet(
      "/",
      [document = std::move(document)](const Request&) {
        Reply reply;
        reply.body = document();
        return reply;
      },
      HeadForm::kRefused);
  return router;
}

// The real server on 127.0.0.1 port 0, served on two threads until the test ends.
class TestServer {
 public:
  explicit TestServer(
      Document document = [] { return std::string(kDocument); },
      tcp::endpoint where = {asio::ip::make_address("127.0.0.1"), 0}, Security security = {})
      : logger_(out_.w, false),
        error_log_(out_.w),
        server_(std::move(where), out_.w, logger_, error_log_,
                rootRoute(logger_, std::move(document))) {
    // Security and sink are set before the thread below calls Run, as Server requires: the
    // connections read both without a lock.
    server_.Secure(std::move(security));
    server_.SetAccessSink([this](const output::AccessEntry& e) {
      if (sink_hook_) sink_hook_(e);
      access_.Record(e);
    });
    // Listening happens on the test's own thread, so a failure becomes an exception here and
    // port() is valid as soon as the constructor returns. A client may connect even before Run
    // accepts, because the kernel queues connections on a listening socket.
    if (auto ok = server_.Listen(); !ok) throw std::runtime_error(ok.error().message);
    // Two workers, so a test can block one inside its document and still have a second connection
    // answered; LogsFailedWriteOfAnErrorAnswer depends on this.
    thread_ = std::thread([this] { failure_ = server_.Run(2); });
  }
  // Stop has to come before join, since Run returns only when it is stopped or accepting fails. A
  // document that is still waiting holds this up until it returns, which is why the blocking
  // documents below bound their waits.
  ~TestServer() {
    server_.Stop();
    thread_.join();
  }

  [[nodiscard]] unsigned short port() const { return server_.LocalEndpoint().port(); }
  Pipe& out() { return out_; }
  AccessRecorder& access() { return access_; }
  Server& server() { return server_; }
  // Runs inside the access logger, before the entry is recorded.
  void OnAccess(std::function<void(const output::AccessEntry&)> hook) {
    // Written without a lock while the server already runs, so call it before sending the first
    // request. A hook that throws leaves the entry unrecorded, because Record comes after it in
    // the sink.
    sink_hook_ = std::move(hook);
  }

 private:
  // The order of the members matters: the loggers are built on the pipe's descriptor, and the
  // server refers to the loggers while its sink uses the recorder and the hook. Members are
  // destroyed in reverse, so the server goes before what it uses.
  Pipe out_;
  output::Logger logger_;
  output::ErrorLog error_log_;
  AccessRecorder access_;
  std::function<void(const output::AccessEntry&)> sink_hook_;
  Server server_;
  std::thread thread_;
  std::expected<void, common::Error> failure_;
};

// A plain blocking client socket with a receive deadline.
class Client {
 public:
  explicit Client(unsigned short port, const char* host = "127.0.0.1") {
    const bool v6 = std::strchr(host, ':') != nullptr;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    // The timeout turns a silent server into a failing test instead of a hang. After 20 s recv
    // fails with EAGAIN, so ReadAnswer returns an empty string and ClosedByServer returns false.
    timeval tv{static_cast<time_t>(kDeadline.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int rc;
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      ::inet_pton(AF_INET6, host, &a.sin6_addr);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      ::inet_pton(AF_INET, host, &a.sin_addr);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
  }
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // May be called twice, as happens when Reset or an explicit Close is followed by the destructor.
  // Without the -1 the second close could hit a descriptor that the server, in the same process,
  // has meanwhile opened under the same number.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Closes with a reset instead of an orderly end.
  void Reset() {
    // Lingering on with a time of zero makes close drop unsent data and send a reset, so the
    // server's next write fails instead of ending up in a half-closed connection.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }

  // Ask before Close or Reset, while the descriptor is still open. The port lies at the same
  // offset in the IPv4 and IPv6 address structures, so reading it through the IPv4 one serves
  // both.
  [[nodiscard]] unsigned short LocalPort() const {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  }

  // False when the server stopped taking bytes (it closed the connection).
  bool Send(std::string_view bytes) {
    // send may take only part of the bytes, so the loop goes on from where it stopped.
    // MSG_NOSIGNAL matters because tests write to connections the server has closed: without it
    // SIGPIPE would end the whole test program.
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // One answer: the header block as sent and the body its Content-Length announces (none
  // without one: the service never chunks). Empty when the connection ended first.
  std::string ReadAnswer() {
    // Bytes past the end of this answer stay in pending_ for the next call, which is how pipelined
    // answers that arrive in one segment are told apart. The search begins with what is already
    // there, so a complete buffered answer is returned without touching the socket.
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return {};
    }
    const std::string head = pending_.substr(0, end + 4);
    std::size_t body = 0;
    // The head keeps its closing blank line, so the pattern also matches when Content-Length is
    // the last field. For kOk it finds 11, and the answer ends 11 bytes after the blank line; for
    // a 405 to HEAD it finds nothing, the length stays 0 and the answer ends at the blank line.
    static const std::regex kLength("\r\nContent-Length: ([0-9]+)\r\n", std::regex::icase);
    if (std::smatch m; std::regex_search(head, m, kLength)) body = std::stoul(m[1]);
    while (pending_.size() < end + 4 + body) {
      if (!fill()) return {};
    }
    std::string answer = pending_.substr(0, end + 4 + body);
    pending_.erase(0, end + 4 + body);
    return answer;
  }

  // True when the server closes the connection (end of stream or reset) with nothing more sent.
  bool ClosedByServer() {
    // A reset counts as closing because the kernel sends one when a socket is closed with received
    // bytes unread, as happens after a refused body. Anything left in pending_, or one more byte
    // now, means the server sent more than the test expected. That byte is kept, so a following
    // ReadAnswer still sees the whole text.
    char c;
    for (;;) {
      const ssize_t n = ::recv(fd_, &c, 1, 0);
      if (n == 0) return pending_.empty();
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno == ECONNRESET && pending_.empty();
      pending_ += c;
      return false;
    }
  }

 private:
  bool fill() {
    char buf[16384];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      pending_.append(buf, static_cast<std::size_t>(n));
      return true;
    }
  }

  int fd_ = -1;
  std::string pending_;
};

// The Date value varies; its shape does not.
std::string MaskDate(const std::string& answer) {
  // The pattern spells out the full form, so "Sun, 06 Nov 1994 08:49:37 GMT" becomes "*", while a
  // one-digit day or another zone stays as it is and fails the comparison with the expected text.
  static const std::regex kDate(
      "\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} "
      "GMT\r\n");
  return std::regex_replace(answer, kDate, "\r\nDate: *\r\n");
}

// The expected texts are what MaskDate returns, fields in the order they are sent. A reordered
// field fails these tests even though a client would not mind.
const std::string kOk =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=UTF-8\r\n"
    "Date: *\r\nContent-Length: 11\r\n\r\n" +
    std::string(kDocument);
// The length counts the final newline: 23 bytes of JSON and 1 for the newline make 24. The pretty
// form below adds two line breaks, two spaces of indent and one space after the colon, which makes
// 29.
const std::string kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Type: application/json; charset=UTF-8\r\n"
    "Date: *\r\nContent-Length: 24\r\n\r\n{\"message\":\"Not Found\"}\n";
const std::string kNotFoundPretty =
    "HTTP/1.1 404 Not Found\r\nContent-Type: application/json; charset=UTF-8\r\n"
    "Date: *\r\nContent-Length: 29\r\n\r\n{\n  \"message\": \"Not Found\"\n}\n";
const std::string kNotAllowed =
    "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: application/json; charset=UTF-8\r\n"
    "Allow: OPTIONS, GET\r\nDate: *\r\nContent-Length: 33\r\n\r\n"
    "{\"message\":\"Method Not Allowed\"}\n";
// This answer and the 431 go out before a complete head could be routed, and they put Connection
// and Date ahead of Content-Type, unlike the routed errors above. Neither text can be had from
// kNotFound by swapping the words.
const std::string kTimedOut =
    "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nDate: *\r\n"
    "Content-Type: application/json; charset=UTF-8\r\nContent-Length: 30\r\n\r\n"
    "{\"message\":\"Request Timeout\"}\n";
const std::string kTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nDate: *\r\n"
    "Content-Type: application/json; charset=UTF-8\r\nContent-Length: 46\r\n\r\n"
    "{\"message\":\"Request Header Fields Too Large\"}\n";

TEST(Server, AnswersEachRequestByteForByte) {
  TestServer server;
  // Pairs of neighbours mark the borders. An absolute target without a path means "/", but "//"
  // and "/%2F" are not taken for it, and a bad escape such as "/%zz" is a 404, not a 400. The
  // parameter pretty counts by its name with whatever value, yet prettyish does not. Methods are
  // case-sensitive, so "get" is as unknown as "BREW".
  const struct {
    std::string request;
    std::string want;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", kOk},
      {"GET /?pretty HTTP/1.1\r\nHost: a\r\n\r\n", kOk},
      {"GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n", kOk},
      {"GET http://example.com HTTP/1.1\r\nHost: example.com\r\n\r\n", kOk},
      {"GET /status HTTP/1.1\r\nHost: a\r\n\r\n", kNotFound},
      {"GET // HTTP/1.1\r\nHost: a\r\n\r\n", kNotFound},
      {"GET /%2F HTTP/1.1\r\nHost: a\r\n\r\n", kNotFound},
      {"GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", kNotFound},
      {"GET http://example.com/x HTTP/1.1\r\nHost: example.com\r\n\r\n", kNotFound},
      {"GET * HTTP/1.1\r\nHost: a\r\n\r\n", kNotFound},
      {"GET /status?pretty HTTP/1.1\r\nHost: a\r\n\r\n", kNotFoundPretty},
      {"GET //?x=1&pretty=yes HTTP/1.1\r\nHost: a\r\n\r\n", kNotFoundPretty},
      {"GET /%2F?pretty= HTTP/1.1\r\nHost: a\r\n\r\n", kNotFoundPretty},
      {"GET /x?prettyish HTTP/1.1\r\nHost: a\r\n\r\n", kNotFound},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello", kNotAllowed},
      {"PUT / HTTP/1.1\r\nHost: a\r\n\r\n", kNotAllowed},
      {"DELETE / HTTP/1.1\r\nHost: a\r\n\r\n", kNotAllowed},
      {"PATCH / HTTP/1.1\r\nHost: a\r\n\r\n", kNotAllowed},
      {"get / HTTP/1.1\r\nHost: a\r\n\r\n", kNotAllowed},
      {"BREW / HTTP/1.1\r\nHost: a\r\n\r\n", kNotAllowed},
      {"HEAD / HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\nAllow: OPTIONS, GET\r\nDate: *\r\n\r\n"},
      {"HEAD /x?pretty HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 404 Not Found\r\nDate: *\r\n\r\n"},
      {"OPTIONS / HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 204 No Content\r\nAllow: OPTIONS, GET\r\nDate: *\r\n\r\n"},
      {"OPTIONS /x HTTP/1.1\r\nHost: a\r\n\r\n", kNotFound},
      {"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 0\r\n\r\n"},
      {"OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 4096\r\n\r\n" + std::string(4096, 'b'),
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 0\r\n\r\n"},
      // Empty lines before a request line are skipped; so are CRLFs some clients add after a body.
      {"\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", kOk},
      {"\r\n\r\n\r\nGET /x HTTP/1.1\r\nHost: a\r\n\r\n", kNotFound},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nhi\r\n", kNotAllowed},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
       kNotAllowed},
      {"GET / HTTP/1.1\r\nHost:\r\n\r\n", kOk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    Client client(server.port());
    ASSERT_TRUE(client.Send(c.request));
    // ReadAnswer stops where the announced length ends. If the server sent a body to HEAD, or more
    // than it announced, the surplus would stand in front of the next answer and the check of the
    // second request would fail.
    EXPECT_EQ(MaskDate(client.ReadAnswer()), c.want);
    // Each of these leaves the connection open for the next request.
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    // The second request also shows that the first one's body was dropped exactly: leftover bytes
    // would be read as the start of a request line and answered with 400.
    EXPECT_EQ(MaskDate(client.ReadAnswer()), kOk);
  }
}

TEST(Server, AnswersPipelinedRequestsInOrder) {
  TestServer server;
  Client client(server.port());
  // Five requests go out in one send, so the later ones are likely to sit in the server's buffer
  // while the earlier ones are answered. The two POSTs carry a 5-byte body and a chunked one;
  // dropping a byte too many or too few would spoil the request line behind them.
  ASSERT_TRUE(client.Send(
      "GET / HTTP/1.1\r\nHost: a\r\n\r\n"
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"
      "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
      "GET /x HTTP/1.1\r\nHost: a\r\n\r\n"
      "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(MaskDate(client.ReadAnswer()), kOk);
  EXPECT_EQ(MaskDate(client.ReadAnswer()), kNotAllowed);
  EXPECT_EQ(MaskDate(client.ReadAnswer()), kNotFound);
  EXPECT_EQ(MaskDate(client.ReadAnswer()), kNotFound);
  EXPECT_EQ(MaskDate(client.ReadAnswer()),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=UTF-8\r\nConnection: close\r\n"
            "Date: *\r\nContent-Length: 11\r\n\r\n" +
                std::string(kDocument));
  // The last request asked to close. This also shows that no sixth answer follows.
  EXPECT_TRUE(client.ClosedByServer());
}

TEST(Server, AnswersHttp10AndClosesUnlessKeptAlive) {
  TestServer server;
  {
    Client client(server.port());
    // HTTP/1.0 needs no Host field, while a 1.1 request without one is refused in the next test.
    // The answer carries the client's version and, since closing is the default there, no
    // Connection field.
    ASSERT_TRUE(client.Send("GET / HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(MaskDate(client.ReadAnswer()),
              "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=UTF-8\r\nDate: *\r\n"
              "Content-Length: 11\r\n\r\n" +
                  std::string(kDocument));
    EXPECT_TRUE(client.ClosedByServer());
  }
  Client client(server.port());
  // Here the client asks to keep the connection, and the answer has to say so too: a 1.0 client
  // would otherwise expect the connection to end.
  ASSERT_TRUE(client.Send("GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  EXPECT_EQ(MaskDate(client.ReadAnswer()),
            "HTTP/1.0 404 Not Found\r\nContent-Type: application/json; charset=UTF-8\r\n"
            "Connection: keep-alive\r\nDate: *\r\nContent-Length: 24\r\n\r\n"
            "{\"message\":\"Not Found\"}\n");
  ASSERT_TRUE(client.Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  EXPECT_NE(client.ReadAnswer().find(kDocument), std::string::npos);
}

TEST(Server, RejectsMalformedRequestsWith400AndCloses) {
  TestServer server;
  // The groups are a broken request line or field, conflicting or unusable lengths, transfer
  // codings that do not end in chunked, a coding together with a length or in HTTP/1.0, and a
  // missing or doubled Host. Bare line feeds before the request line are refused, although CRLFs
  // there are skipped. Requests for /s stand behind a bad one and must never be answered.
  const char* cases[] = {
      "GET / HTTP/1.1\r\nNo colon here\r\n\r\n",
      "GET\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: five\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
      "GET / HTTP/10.1\r\n\r\n",
      "GET / FTP/1.1\r\n\r\n",
      "G(T / HTTP/1.1\r\n\r\n",
      "\n\nGET / HTTP/1.1\r\nHost: a\r\n\r\n",
      // Framing a proxy in front may read otherwise: what follows would be a smuggled request.
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n"  // NOLINT(bugprone-suspicious-missing-comma):
                                                                       // a request, then one behind
                                                                       // it
      "GET /s HTTP/1.1\r\nHost: a\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: xchunked\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: "
      "5\r\n\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: "
      "chunked\r\n\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello",
      "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "GET / HTTP/1.1\r\n\r\nGET /s HTTP/1.1\r\nHost: a\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
  };
  for (const char* request : cases) {
    SCOPED_TRACE(request);
    Client client(server.port());
    ASSERT_TRUE(client.Send(request));
    EXPECT_EQ(MaskDate(client.ReadAnswer()),
              "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: *\r\n"
              "Content-Type: application/json; charset=UTF-8\r\nContent-Length: 26\r\n\r\n"
              "{\"message\":\"Bad Request\"}\n");
    // This is what shows that a second request behind the bad one got no answer: its bytes would
    // arrive here, or already be in pending_.
    EXPECT_TRUE(client.ClosedByServer());
  }
  // None of them was routed.
  EXPECT_EQ(server.access().Count(), 0u);
}

TEST(Server, RefusesHeadWithUnsoundFramingWithoutABody) {
  // The head was read whole, so the client knows it sent HEAD: the 400 carries no body.
  TestServer server;
  Client client(server.port());
  ASSERT_TRUE(client.Send("HEAD / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n"));
  EXPECT_EQ(MaskDate(client.ReadAnswer()),
            "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: *\r\n\r\n");
  // A body sent in spite of HEAD would have no Content-Length to announce it, so ReadAnswer would
  // leave it behind and this check would fail.
  EXPECT_TRUE(client.ClosedByServer());
}

TEST(Server, EndsConnectionOnBrokenChunkAfterAnswering) {
  // The header was sound, so the request was answered; the bad chunk comes after it.
  TestServer server;
  Client client(server.port());
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"));
  EXPECT_EQ(MaskDate(client.ReadAnswer()), kOk);
  // The 200 has gone out by then, so the broken chunk can only end the connection; a 400 after it
  // would look like the answer to another request.
  EXPECT_TRUE(client.ClosedByServer());
}

TEST(Server, AnswersOversizedHeaderWith431AndCloses) {
  TestServer server;
  Client client(server.port());
  // The value alone is 100 bytes over the limit of 1 MiB, so the head is too large however the
  // other fields are counted. It stays below kMaxBufferBytes, 64 KiB higher, so it is the header
  // limit that is tested here.
  const std::string big(kMaxHeaderBytes + 100, 'a');
  // The server stops reading at its limit, so the rest may not be taken: ignore the outcome.
  std::ignore = client.Send("GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + big + "\r\n\r\n");
  EXPECT_EQ(MaskDate(client.ReadAnswer()), kTooLarge);
  EXPECT_TRUE(client.ClosedByServer());
}

// Waits until `pred` holds, within the deadline.
template <class Pred>
bool Eventually(Pred pred) {
  // Polls once a millisecond for state the workers change without telling anyone, such as the read
  // budget. The predicate runs at least once and perhaps many times, so it must have no side
  // effects. It must also describe a state that lasts, since a brief one can fall between two
  // looks.
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(Server, HoldsWhatIsPendingAndNothingBetweenRequests) {
  TestServer server;
  const ReadBudget& budget = server.server().Budget();
  Client client(server.port());
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(MaskDate(client.ReadAnswer()), kOk);
  // Checked at once, without Eventually: a small head that comes whole must hold nothing by the
  // time its answer can be read.
  EXPECT_EQ(budget.Used(), 0u);
  // A head that comes a few bytes at a time costs the smallest buffer, not a page.
  ASSERT_TRUE(client.Send("GET / HT"));
  ASSERT_TRUE(Eventually([&] { return budget.Used() > 0; }));
  EXPECT_EQ(budget.Used(), kMinBufferBytes);
  // The first head ends here and 16 bytes of a second follow it, "GET / HTTP/1.1" and its line
  // end. They must survive the first answer, because the next send completes that second head.
  ASSERT_TRUE(client.Send("TP/1.1\r\nHost: a\r\n\r\nGET / HTTP/1.1\r\n"));
  EXPECT_EQ(MaskDate(client.ReadAnswer()), kOk);
  // A large head's buffer goes back once it is answered.
  ASSERT_TRUE(
      client.Send("Host: a\r\nX-Pad: " + std::string(std::size_t{300} << 10, 'p') + "\r\n\r\n"));
  EXPECT_EQ(MaskDate(client.ReadAnswer()), kOk);
  // Waits, because the answer reaches the client before the worker has given the large buffer
  // back.
  EXPECT_TRUE(Eventually([&] { return budget.Used() == 0; }));
}

TEST(Server, ClosesThePartialHeadsThatWaitedLongestWhenTheBudgetRunsShort) {
  TestServer server;
  ReadBudget& budget = server.server().Budget();
  // Small enough for two waiting heads of 32 KiB each to fill it exactly, so the third one has to
  // displace somebody.
  budget.SetLimit(64 << 10);
  // Between requests a connection holds nothing and is never closed for room.
  Client idle(server.port());
  ASSERT_TRUE(idle.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(MaskDate(idle.ReadAnswer()), kOk);

  // Each partial head takes a 32 KiB buffer: two fill the budget, in the order they came.
  const std::string partial =
      "GET / HTTP/1.1\r\nHost: a\r\nX-Pad: " + std::string(std::size_t{20} << 10, 'p');
  Client oldest(server.port());
  ASSERT_TRUE(oldest.Send(partial));
  // Waiting for the budget to show one head before the next client starts fixes who waited
  // longest. Two heads sent together could be read by different workers in either order.
  ASSERT_TRUE(Eventually([&] { return budget.Used() == (32u << 10); }));
  Client older(server.port());
  ASSERT_TRUE(older.Send(partial));
  ASSERT_TRUE(Eventually([&] { return budget.Used() == (64u << 10); }));

  // A third makes the oldest give way; the others keep their heads.
  Client young(server.port());
  // Needs 32 KiB more, which would make 96 KiB of 64. Closing one waiting head frees just enough,
  // so exactly one connection gives way and gets a 408.
  ASSERT_TRUE(young.Send(partial));
  EXPECT_EQ(MaskDate(oldest.ReadAnswer()), kTimedOut);
  EXPECT_TRUE(oldest.ClosedByServer());
  EXPECT_EQ(budget.GaveWay(), 1u);

  // A prompt client needs no room that waiting heads hold.
  Client prompt(server.port());
  ASSERT_TRUE(prompt.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(MaskDate(prompt.ReadAnswer()), kOk);
  // Ends the X-Pad field and then the head, so a request whose start has waited through all of
  // this is answered normally.
  ASSERT_TRUE(older.Send("\r\n\r\n"));
  EXPECT_EQ(MaskDate(older.ReadAnswer()), kOk);
  ASSERT_TRUE(young.Send("\r\n\r\n"));
  EXPECT_EQ(MaskDate(young.ReadAnswer()), kOk);
  ASSERT_TRUE(idle.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(MaskDate(idle.ReadAnswer()), kOk);
  // Still one: the prompt client and the idle one were served while two heads held the full
  // budget, and nobody was closed for them.
  EXPECT_EQ(budget.GaveWay(), 1u);
  EXPECT_TRUE(Eventually([&] { return budget.Used() == 0; }));

  // A head larger than the whole budget, with nothing waiting to give way, is refused.
  Client huge(server.port());
  // The wait before this emptied the budget, so no other head is there to displace. A 100 KiB head
  // cannot fit into 64 KiB, and its client gets a 431, since waiting longer would not help it.
  std::ignore =
      huge.Send("GET / HTTP/1.1\r\nHost: a\r\nX-Pad: " + std::string(std::size_t{100} << 10, 'p'));
  EXPECT_EQ(MaskDate(huge.ReadAnswer()), kTooLarge);
  EXPECT_TRUE(huge.ClosedByServer());
}

// A TLS server's certificate and key, made for the test, and what a client needs to trust it.
class TlsFixture {
 public:
  // The certificate file serves both sides: the server presents it and Get loads it as the only
  // authority it trusts. Get sets no host name check, so the name localhost in it does not clash
  // with connecting to 127.0.0.1.
  TlsFixture() {
    const web::testing::Key key = web::testing::MakeKey();
    const web::testing::Cert cert = web::testing::MakeCert(key, "localhost", nullptr, key, false);
    config_.cert_file = dir_.Write("cert.pem", web::testing::Pem(cert));
    config_.key_file = dir_.Write("key.pem", web::testing::Pem(key));
  }

  // Builds a new context from the files at each call. Without credentials or extra header fields
  // in the result, the tests see the effect of TLS alone.
  [[nodiscard]] Security MakeSecurity() const {
    auto tls = web::TlsContext::Make(config_, [](std::string_view) {});
    if (!tls) throw std::runtime_error(tls.error().message);
    return Security{std::move(*tls), nullptr, {}};
  }

  // The bytes of a ClientHello as an OpenSSL client sends them first.
  [[nodiscard]] static std::string ClientHello() {
    // Runs a client handshake against memory instead of a socket. OpenSSL writes its first message
    // into the outgoing buffer and stops, because the incoming one is empty. Declared first, the
    // context is freed after the connection object that uses it.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                         SSL_CTX_free);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl.get(), in, out);  // the SSL owns both from here
    SSL_set_connect_state(ssl.get());
    std::ignore = SSL_do_handshake(ssl.get());  // wants the server's answer
    char* data = nullptr;
    const long n = BIO_get_mem_data(out, &data);
    // The pointer leads into the buffer owned by the SSL object. The returned string copies the
    // bytes before that object is freed at the end of the function.
    return {data, static_cast<std::size_t>(n)};
  }

  // One request over a TLS connection of its own, trusting the fixture's certificate; the whole
  // answer, read until the server closes.
  [[nodiscard]] std::string Get(unsigned short port, std::string_view request) const {
    // Only blocking calls are made on this context, so nothing has to run it.
    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.load_verify_file(config_.cert_file);
    ctx.set_verify_mode(asio::ssl::verify_peer);
    asio::ssl::stream<tcp::socket> stream(io, ctx);
    stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    stream.handshake(asio::ssl::stream_base::client);
    asio::write(stream, asio::buffer(request));
    std::string answer;
    boost::system::error_code ec;
    // Reads until the stream ends, so the request must ask the server to close or this would wait
    // on an open connection. The end itself arrives as an error code, which is why it is taken and
    // not looked at: the callers judge the text.
    asio::read(stream, asio::dynamic_buffer(answer), ec);
    return answer;
  }

 private:
  common::testing::ScratchDir dir_;
  web::TlsServerConfig config_;
};

TEST(Server, ServesOverTlsAndAnswersPlainHttpWith400) {
  const TlsFixture tls;
  TestServer server([] { return std::string(kDocument); },
                    {asio::ip::make_address("127.0.0.1"), 0}, tls.MakeSecurity());
  EXPECT_EQ(MaskDate(tls.Get(server.port(), "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=UTF-8\r\nConnection: close\r\n"
            "Date: *\r\nContent-Length: 11\r\n\r\n" +
                std::string(kDocument));
  // This client speaks no TLS, so the 400 must come as plain text to be readable at all. Only the
  // status line is compared.
  Client plain(server.port());
  ASSERT_TRUE(plain.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_TRUE(plain.ReadAnswer().starts_with("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_TRUE(plain.ClosedByServer());
  EXPECT_TRUE(Eventually([&] { return server.server().Budget().Used() == 0; }));
}

TEST(Server, TlsHandshakesDrawOnTheReadBudgetAndGiveWayOldestFirst) {
  const TlsFixture tls;
  TestServer server([] { return std::string(kDocument); },
                    {asio::ip::make_address("127.0.0.1"), 0}, tls.MakeSecurity());
  ReadBudget& budget = server.server().Budget();
  // Room for two handshakes of 112 KiB each, 224 KiB together, so the third has to displace one.
  budget.SetLimit(2 * kTlsHandshakeBytes);
  const std::string hello = TlsFixture::ClientHello();
  // With half a ClientHello the server must go on waiting for the rest, which keeps the handshake
  // pending. The steps up to the closes below have to finish within kTlsHandshakeTimeout, 10 s
  // from the accept, or the handshakes would end by themselves and change the counts.
  const std::string half = hello.substr(0, hello.size() / 2);

  // A connection that has sent nothing holds no share; two half-done handshakes fill the budget.
  Client silent(server.port());
  Client oldest(server.port());
  ASSERT_TRUE(oldest.Send(half));
  // Exactly one share, although the silent client connected first: a connection draws on the
  // budget only once its first bytes have come.
  ASSERT_TRUE(Eventually([&] { return budget.Used() == kTlsHandshakeBytes; }));
  Client older(server.port());
  ASSERT_TRUE(older.Send(half));
  ASSERT_TRUE(Eventually([&] { return budget.Used() == 2 * kTlsHandshakeBytes; }));

  // A third handshake makes the oldest give way, as a partial head would.
  Client young(server.port());
  ASSERT_TRUE(young.Send(half));
  // The end comes without any text, unlike the 408 for a partial head: there is no finished
  // handshake over which an answer could be sent.
  EXPECT_TRUE(oldest.ClosedByServer());
  EXPECT_EQ(budget.GaveWay(), 1u);
  EXPECT_TRUE(Eventually([&] { return budget.Used() == 2 * kTlsHandshakeBytes; }));

  // The handshakes that end give their share back.
  older.Close();
  young.Close();
  EXPECT_TRUE(Eventually([&] { return budget.Used() == 0; }));
  // The first 17 bytes are the status line with its line end. The request shows that new
  // handshakes get their share after the budget has once been full.
  EXPECT_EQ(MaskDate(tls.Get(server.port(), "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"))
                .substr(0, 17),
            "HTTP/1.1 200 OK\r\n");
  EXPECT_TRUE(Eventually([&] { return budget.Used() == 0; }));
}

TEST(Server, ServesHeaderValueOver64KiB) {
  TestServer server;
  Client client(server.port());
  // 70 KiB is more than a 16-bit length can hold, and there are two such values. Together they
  // make about 140 KiB, far below the 1 MiB limit for the whole head.
  const std::string agent(std::size_t{70} << 10, 'u');
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: a\r\nUser-Agent: " + agent +
                          "\r\nX-Other: " + agent + "\r\n\r\n"));
  EXPECT_EQ(MaskDate(client.ReadAnswer()), kOk);
}

TEST(Server, DropsBodiesAndClosesPastTheLimit) {
  TestServer server;
  // Exactly the limit, the largest body after which the connection has to stay usable; the GET
  // that follows checks this.
  const std::string within(kMaxBodyBytes, 'x');
  {
    Client client(server.port());
    ASSERT_TRUE(client.Send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: " +
                            std::to_string(within.size()) + "\r\n\r\n" + within));
    EXPECT_EQ(MaskDate(client.ReadAnswer()), kNotAllowed);
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_EQ(MaskDate(client.ReadAnswer()), kOk);
  }
  {
    // Announced too large: answered at once, marked close, the body never read.
    Client client(server.port());
    // The length is known from the head, so the answer can already say that the connection closes.
    // None of the body is ever sent, so a server that waited for it would run into the client's
    // deadline.
    ASSERT_TRUE(client.Send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1000000000\r\n\r\n"));
    const std::string answer = client.ReadAnswer();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 405 Method Not Allowed\r\n")) << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos);
    EXPECT_TRUE(client.ClosedByServer());
  }
  {
    Client client(server.port());
    // One byte more than the 4096 that AnswersEachRequestByteForByte sends with OPTIONS *, where
    // the connection stays open. Here Connection comes after Content-Length.
    ASSERT_TRUE(client.Send("OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 4097\r\n\r\n"));
    EXPECT_EQ(MaskDate(client.ReadAnswer()),
              "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(client.ClosedByServer());
  }
  {
    // Chunked, so only counting finds it too large.
    Client client(server.port());
    ASSERT_TRUE(client.Send("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"));
    // No size is known when the answer is written, so it does not announce a close; the connection
    // ends only later, when the count passes the limit.
    EXPECT_EQ(MaskDate(client.ReadAnswer()), kNotAllowed);
    // The size line is hexadecimal: 10000 stands for 65536 bytes, the same number the string is
    // made with. Forty of these chunks make 2.5 MiB.
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
    bool sent = true;
    for (int i = 0; i < 40 && sent; ++i) sent = client.Send(chunk);  // 2.5 MiB at most
    EXPECT_TRUE(client.ClosedByServer());
  }
}

TEST(Server, EndsConnectionWhoseChunkExtensionsOutgrowTheBuffer) {
  TestServer server;
  Client client(server.port());
  ASSERT_TRUE(client.Send("POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"));
  EXPECT_EQ(MaskDate(client.ReadAnswer()), kNotFound);
  // The extension is never ended by a line break, so the chunk's size line stays incomplete and
  // the bytes can only pile up. The 41 pieces of 64 KiB come to more than 2.5 MiB, well past
  // kMaxBufferBytes at about 1.06 MiB, and sending stops early once the server has closed.
  const std::string extension = "1;" + std::string(std::size_t{64} << 10, 'e');
  bool sent = client.Send(extension);
  for (int i = 0; i < 40 && sent; ++i) sent = client.Send(std::string(std::size_t{64} << 10, 'e'));
  EXPECT_TRUE(client.ClosedByServer());
  // A new connection is served as before, so the flood has cost only the connection that sent it.
  Client other(server.port());
  ASSERT_TRUE(other.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(MaskDate(other.ReadAnswer()), kOk);
}

TEST(Server, RecoversFromHandlerFaultsAndServesOn) {
  const struct {
    const char* name;
    std::function<void()> fault;
    const char* text;
  } cases[] = {
      {"fault", [] { throw Fault("json: unsupported value: NaN"); },
       "json: unsupported value: NaN"},
      {"std exception", [] { throw std::out_of_range("vector"); }, "vector"},
      {"c string", [] { throw "plain text"; }, "plain text"},
      {"int", [] { throw 42; }, "exception of type int"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the first call faults, so the second request on the same connection gets the document.
    // The counter is atomic because a worker changes it, and it is declared before the server so
    // that it outlives the workers.
    std::atomic<int> calls = 0;
    TestServer server([&] {
      if (calls++ == 0) c.fault();
      return std::string(kDocument);
    });
    Client client(server.port());
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_EQ(MaskDate(client.ReadAnswer()),
              "HTTP/1.1 500 Internal Server Error\r\n"
              "Content-Type: application/json; charset=UTF-8\r\nDate: *\r\n"
              "Content-Length: 36\r\n\r\n{\"message\":\"Internal Server Error\"}\n");
    const auto record = server.out().NextLine(kDeadline);
    ASSERT_TRUE(record);
    // The text depends on what was thrown: the message of an exception, the string itself, or for
    // other types such as int just the name of the type. The client sees none of it, only the
    // general 500.
    EXPECT_NE(record->find("[PANIC RECOVER] " + std::string(c.text)), std::string::npos) << *record;
    const auto entry = server.access().Wait(0);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->status, 500u);
    // The cause is in the recovery record, so the entry's error stays empty. Router errors such as
    // a 404 do fill it, as the next test shows.
    EXPECT_EQ(entry->error, "");
    // Same connection, next request.
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_EQ(MaskDate(client.ReadAnswer()), kOk);
  }
}

TEST(Server, BuildsAccessEntries) {
  TestServer server;
  // bytes_out counts the body without the header block: 11 for the document, 24 and 33 for the
  // JSON errors, 0 for HEAD and 204. content_length is what the request announced, so no header
  // (nullopt) differs from a number.
  const struct {
    const char* request = nullptr;
    unsigned status = 0;
    const char* error = nullptr;
    std::optional<std::uint64_t> content_length;
    std::uint64_t bytes_out = 0;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", 200, "", std::nullopt, kDocument.size()},
      {"GET /missing HTTP/1.1\r\nHost: a\r\n\r\n", 404, "code=404, message=Not Found", std::nullopt,
       24},
      {"HEAD / HTTP/1.1\r\nHost: a\r\n\r\n", 405, "code=405, message=Method Not Allowed",
       std::nullopt, 0},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello", 405,
       "code=405, message=Method Not Allowed", 5, 33},
      {"OPTIONS / HTTP/1.1\r\nHost: a\r\n\r\n", 204, "", std::nullopt, 0},
  };
  Client client(server.port());
  std::size_t i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    ASSERT_TRUE(client.Send(c.request));
    ASSERT_FALSE(client.ReadAnswer().empty());
    // The requests share one connection and each answer is read before the next request is sent,
    // so entry number i belongs to case number i.
    const auto e = server.access().Wait(i++);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->status, c.status);
    EXPECT_EQ(e->error, c.error);
    EXPECT_EQ(e->content_length, c.content_length);
    EXPECT_EQ(e->bytes_out, c.bytes_out);
    EXPECT_EQ(e->peer, "127.0.0.1");
    EXPECT_GT(e->latency.count(), 0);
  }
  // OPTIONS * is answered before routing and leaves no entry.
  ASSERT_TRUE(client.Send("OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_FALSE(client.ReadAnswer().empty());
  ASSERT_TRUE(client.Send("GET /last HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_FALSE(client.ReadAnswer().empty());
  // Had OPTIONS * left an entry, it would hold this place and /last the one after it.
  const auto last = server.access().Wait(i);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->uri, "/last");
}

TEST(Server, PutsFailedWriteOfTheDocumentInTheAccessEntry) {
  std::promise<void> started;
  std::promise<void> reset;
  // Shared, because its waiting functions can be called through a const object and the document
  // may be called repeatedly; a plain promise and future would also do for a single request.
  std::shared_future<void> reset_done = reset.get_future().share();
  const std::string document(8 << 20, 'd');  // more than the socket buffers hold
  TestServer server([&] {
    // A promise can be set only once, so this document must be asked for just once. The same holds
    // for the next test, whose second client therefore requests /x.
    started.set_value();
    reset_done.wait_for(kDeadline);
    return std::string(document);
  });
  unsigned short client_port = 0;
  {
    Client client(server.port());
    // Taken while the socket is open, since the expected error text names this port and the client
    // is reset before the entry exists.
    client_port = client.LocalPort();
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_EQ(started.get_future().wait_for(kDeadline), std::future_status::ready);
    // The document is still being made at this point, so the reset is sent before the server
    // begins its write. The 8 MiB cannot all disappear into socket buffers, so the write must
    // notice the broken connection.
    client.Reset();
  }
  reset.set_value();
  const auto e = server.access().Wait(0);
  ASSERT_TRUE(e);
  // The status stays the one that was routed; the failed write shows only in the error, which
  // names the local address first and the peer second, and in bytes_out.
  EXPECT_EQ(e->status, 200u);
  EXPECT_TRUE(e->error.starts_with("write tcp 127.0.0.1:" + std::to_string(server.port()) +
                                   "->127.0.0.1:" + std::to_string(client_port) + ": "))
      << e->error;
  EXPECT_LT(e->bytes_out, document.size());
}

TEST(Server, LogsFailedWriteOfAnErrorAnswer) {
  std::promise<void> started;
  std::promise<void> reset;
  std::shared_future<void> reset_done = reset.get_future().share();
  TestServer server([&]() -> std::string {
    started.set_value();
    reset_done.wait_for(kDeadline);
    throw Fault("late");
  });
  {
    Client client(server.port());
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_EQ(started.get_future().wait_for(kDeadline), std::future_status::ready);
    client.Reset();
  }
  {
    // A round trip on loopback after the reset: by then the server's side has taken it.
    Client other(server.port());
    ASSERT_TRUE(other.Send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_FALSE(other.ReadAnswer().empty());
  }
  reset.set_value();
  std::optional<std::string> line;
  bool logged = false;
  // The recovery record for the fault comes on the same pipe, so lines are skipped until the write
  // error turns up or no line comes within the deadline.
  while (!logged && (line = server.out().NextLine(kDeadline))) {
    logged = line->find("\"level\":\"ERROR\"") != std::string::npos &&
             line->find("write tcp 127.0.0.1:") != std::string::npos;
  }
  EXPECT_TRUE(logged) << "no error record for the failed write";
  // The failure went to the server logger; the access entry keeps the router's outcome.
  std::optional<AccessRecorder::Entry> e;
  // The entry for /x may have been recorded first, so the entry is found by its uri and not by its
  // number. The loop has no body; it ends at the match or when Wait gives up.
  for (std::size_t i = 0; (e = server.access().Wait(i)) && e->uri != "/"; ++i) {
  }
  ASSERT_TRUE(e);
  EXPECT_EQ(e->status, 500u);
  // Compare PutsFailedWriteOfTheDocumentInTheAccessEntry, where the same failure does go into the
  // entry because the handler had succeeded.
  EXPECT_EQ(e->error, "");
}

TEST(Server, WritesAccessLineAfterRecoveryRecord) {
  // Through the real access log this time, onto the same output as the records.
  Pipe out;
  output::Logger logger(out.w, false);
  output::ErrorLog error_log(out.w);
  // Built by hand, because TestServer replaces the sink and this test is about the lines the
  // default one writes.
  Server server({asio::ip::make_address("127.0.0.1"), 0}, out.w, logger, error_log,
                rootRoute(logger, []() -> std::string { throw Fault("boom"); }));
  ASSERT_TRUE(server.Listen());
  std::thread runner([&] { std::ignore = server.Run(1); });
  {
    Client client(server.LocalEndpoint().port());
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_TRUE(client.ReadAnswer().starts_with("HTTP/1.1 500 "));
    bool recovered = false;
    std::optional<std::string> line;
    // The access line is the first with a status field. Lines before it are searched for the
    // recovery record, so a record that came later would leave recovered false.
    while ((line = out.NextLine(kDeadline)) && line->find("\"status\":") == std::string::npos) {
      recovered = recovered || (line->find("\"level\":\"-\"") != std::string::npos &&
                                line->find("[PANIC RECOVER] boom") != std::string::npos);
    }
    ASSERT_TRUE(line);
    EXPECT_TRUE(recovered) << "the access line came before the recovery record";
    for (const char* field :
         {"\"remote_ip\":\"127.0.0.1\"", "\"method\":\"GET\"", "\"uri\":\"/\"", "\"status\":500",
          "\"error\":\"\"", "\"bytes_in\":0", "\"bytes_out\":36}"}) {
      EXPECT_NE(line->find(field), std::string::npos) << field << " in " << *line;
    }
  }
  server.Stop();
  runner.join();
}

TEST(Server, ClosesOnlyTheConnectionWhoseChainFaults) {
  TestServer server;
  server.OnAccess([](const output::AccessEntry& e) {
    // The access entry is made after the answer was written, so the client still gets its complete
    // 404 and only then loses the connection, although that answer did not announce a close.
    if (e.uri == "/explode") throw std::runtime_error("access log broke");
  });
  Client bad(server.port());
  Client good(server.port());
  ASSERT_TRUE(bad.Send("GET /explode HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(MaskDate(bad.ReadAnswer()), kNotFound);
  EXPECT_TRUE(bad.ClosedByServer());
  const auto entry = server.out().NextLine(kDeadline);
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->find("http: panic serving 127.0.0.1:"), std::string::npos) << *entry;
  EXPECT_NE(entry->find(": access log broke"), std::string::npos) << *entry;
  // This connection was opened before the fault and still works, so the exception neither ended a
  // worker nor stopped the server.
  ASSERT_TRUE(good.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(MaskDate(good.ReadAnswer()), kOk);
}

TEST(Server, ServesIPv4ClientsOnTheDualStackSocket) {
  TestServer server([] { return std::string(kDocument); }, {asio::ip::address_v6::any(), 0});
  const std::string bound = HostPort(server.server().LocalEndpoint());
  EXPECT_TRUE(bound.starts_with("[::]:")) << bound;
  Client v4(server.port(), "127.0.0.1");
  ASSERT_TRUE(v4.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(MaskDate(v4.ReadAnswer()), kOk);
  const auto e = server.access().Wait(0);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->peer, "127.0.0.1");
  Client v6(server.port(), "::1");
  ASSERT_TRUE(v6.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(MaskDate(v6.ReadAnswer()), kOk);
  const auto e6 = server.access().Wait(1);
  ASSERT_TRUE(e6);
  EXPECT_EQ(e6->peer, "::1");
}

TEST(Server, ReportsPortInUse) {
  Pipe out;
  output::Logger logger(out.w, false);
  output::ErrorLog error_log(out.w);
  Server first({asio::ip::make_address("127.0.0.1"), 0}, out.w, logger, error_log,
               rootRoute(logger, [] { return std::string(); }));
  // Listening alone holds the port, so this server never needs to run. Port 0 lets the system
  // choose a free one, which the second server is then given.
  ASSERT_TRUE(first.Listen());
  const unsigned short port = first.LocalEndpoint().port();
  Server second({asio::ip::make_address("127.0.0.1"), port}, out.w, logger, error_log,
                rootRoute(logger, [] { return std::string(); }));
  const auto result = second.Listen();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");
}

// Serves on two addresses at once, with one set of workers and one access log.
TEST(Server, ServesOnEveryEndpoint) {
  Pipe out;
  output::Logger logger(out.w, false);
  output::ErrorLog error_log(out.w);
  AccessRecorder access;
  Server server(std::vector<tcp::endpoint>{{asio::ip::make_address("127.0.0.1"), 0},
                                           {asio::ip::make_address("::1"), 0}},
                out.w, logger, error_log, rootRoute(logger, [] { return std::string(kDocument); }));
  server.SetAccessSink([&access](const output::AccessEntry& e) { access.Record(e); });
  ASSERT_TRUE(server.Listen());
  const auto bound = server.LocalEndpoints();
  // The results keep the order in which the endpoints were given, and the two sockets may have
  // different ports, so each client uses its own.
  ASSERT_EQ(bound.size(), 2u);
  EXPECT_EQ(bound[0].address().to_string(), "127.0.0.1");
  EXPECT_EQ(bound[1].address().to_string(), "::1");
  EXPECT_EQ(server.LocalEndpoint(), bound[0]);
  std::thread serving([&server] { std::ignore = server.Run(2); });
  {
    Client v4(bound[0].port(), "127.0.0.1");
    Client v6(bound[1].port(), "::1");
    for (Client* c : {&v4, &v6}) {
      ASSERT_TRUE(c->Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
      EXPECT_EQ(MaskDate(c->ReadAnswer()), kOk);
    }
    // Waits for the second entry: both addresses report to the same sink.
    EXPECT_TRUE(access.Wait(1));
  }
  server.Stop();
  serving.join();
}

// A later endpoint that cannot be bound leaves none of the earlier ones open.
TEST(Server, ListenClosesEverySocketWhenOneFails) {
  Pipe out;
  output::Logger logger(out.w, false);
  output::ErrorLog error_log(out.w);
  Server taken({asio::ip::make_address("127.0.0.1"), 0}, out.w, logger, error_log,
               rootRoute(logger, [] { return std::string(); }));
  ASSERT_TRUE(taken.Listen());
  const unsigned short port = taken.LocalEndpoint().port();
  // The first address can be bound, so one socket is already open when the second one fails. It
  // must be closed again, and the empty endpoint list and the error from Run show that it was.
  Server server(std::vector<tcp::endpoint>{{asio::ip::make_address("127.0.0.2"), 0},
                                           {asio::ip::make_address("127.0.0.1"), port}},
                out.w, logger, error_log, rootRoute(logger, [] { return std::string(); }));
  const auto result = server.Listen();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");
  EXPECT_TRUE(server.LocalEndpoints().empty());
  const auto served = server.Run(1);
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().message, "http: no listening socket");
}

// Sockets made elsewhere (systemd's, under socket activation) are served as they are.
TEST(Server, ServesOnAdoptedSockets) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // The port stays zero, so the system picks one, and getsockname below writes it back into the
  // same structure.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const unsigned short port = ntohs(a.sin_port);

  Pipe out;
  output::Logger logger(out.w, false);
  output::ErrorLog error_log(out.w);
  // The endpoint is not bound: the adopted socket takes its place.
  Server server({asio::ip::make_address("127.0.0.1"), 1}, out.w, logger, error_log,
                rootRoute(logger, [] { return std::string(kDocument); }));
  server.SetAccessSink([](const output::AccessEntry&) {});
  // From here the server owns the descriptor, which is why this test never closes it.
  ASSERT_TRUE(server.Adopt({fd}));
  ASSERT_EQ(server.LocalEndpoints().size(), 1u);
  EXPECT_EQ(HostPort(server.LocalEndpoint()), "127.0.0.1:" + std::to_string(port));
  std::thread serving([&server] { std::ignore = server.Run(1); });
  {
    Client client(port);
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_EQ(MaskDate(client.ReadAnswer()), kOk);
  }
  server.Stop();
  serving.join();

  // Not a socket: refused, and what was handed over is closed.
  const int not_socket = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(not_socket, 0);
  const auto refused = server.Adopt({not_socket});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(
      refused.error().message.starts_with("listen: descriptor " + std::to_string(not_socket)))
      << refused.error().message;
  // Asked right after the refusal: once another descriptor is opened it could get the same number,
  // and this call would succeed.
  EXPECT_EQ(::fcntl(not_socket, F_GETFD), -1);
}

TEST(Server, RetriesAcceptWhileOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime checks open a pipe of their own; with no descriptor left they report
  // readable memory as unreadable and abort.
  GTEST_SKIP() << "needs a process whose checks work without free descriptors";
#endif
  TestServer server;
  {
    // Served once, so the workers are up before descriptors run out.
    Client warm(server.port());
    ASSERT_TRUE(warm.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_EQ(MaskDate(warm.ReadAnswer()), kOk);
    ASSERT_TRUE(server.access().Wait(0));
  }
  // The limit holds for the whole process, so clients and server use up the same descriptors. It
  // is saved because the tests that follow need it back.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Leave a few descriptors above the highest one in use, then use them up with clients.
  const int probe = ::dup(0);
  ASSERT_GE(probe, 0);
  ::close(probe);
  rlimit low = saved;
  // dup returns the lowest free number, so at most six numbers from there on stay usable. If it is
  // 20, the limit is 26 and 20 to 25 are left, while six connections with an end on each side
  // would need twelve.
  low.rlim_cur = static_cast<rlim_t>(probe) + 6;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<std::unique_ptr<Client>> clients;
  std::optional<std::string> line;
  bool ran_out_here = false;  // a connect of ours failed first, which is as good
  try {
    // Each client takes one descriptor here and one in the server; stop when accept fails.
    for (int i = 0; i < 6; ++i) clients.push_back(std::make_unique<Client>(server.port()));
  } catch (const std::runtime_error&) {
    ran_out_here = true;
  }
  SCOPED_TRACE(ran_out_here ? "the client side ran out too" : "every client connected");
  // The line is taken before descriptors are given back, while the shortage still lasts, but it is
  // judged only after the limit is restored.
  line = server.out().NextLine(kDeadline);
  // Give the descriptors back; the waiting connection is then accepted and served.
  std::unique_ptr<Client> last = std::move(clients.back());
  clients.pop_back();
  clients.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  // Asserted this late on purpose: ending the test earlier would leave the low limit in place for
  // the rest of the program.
  ASSERT_TRUE(line);
  EXPECT_EQ(*line,
            "hostpulse: http: Accept error: accept tcp 127.0.0.1:" + std::to_string(server.port()) +
                ": accept4: too many open files; retrying in 5ms");
  ASSERT_TRUE(last->Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(MaskDate(last->ReadAnswer()), kOk);
}

TEST(IsTemporaryAcceptError, RetriesOnlyResourceShortages) {
  const struct {
    int errnum;
    bool want;
  } cases[] = {{EMFILE, true},    {ENFILE, true},      {ENOBUFS, true},
               {ENOMEM, true},    {EBADF, false},      {EINVAL, false},
               {ENOTSOCK, false}, {EOPNOTSUPP, false}, {ECONNABORTED, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.errnum);
    EXPECT_EQ(isTemporaryAcceptError({c.errnum, boost::system::system_category()}), c.want);
  }
  // This is how a pending accept ends when its socket is closed; retrying it would keep the accept
  // loop from ending.
  EXPECT_FALSE(isTemporaryAcceptError(asio::error::operation_aborted));
}

TEST(NextAcceptWait, DoublesFromFiveMillisecondsToOneSecond) {
  // Zero stands for no failure so far, and the first step from it is 5 ms. Doubling 640 would give
  // 1280, so the cap turns it into 1000, where it stays.
  std::chrono::milliseconds wait{0};
  std::vector<long> seen;
  seen.reserve(10);
  for (int i = 0; i < 10; ++i) seen.push_back((wait = nextAcceptWait(wait)).count());
  EXPECT_EQ(seen, (std::vector<long>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
}

TEST(SizeWorkers, LeavesThreeQuartersOfTheDescriptorsToConnections) {
  // A quarter of the limit, less 16 for the process, is shared among the workers, and each needs 3
  // for its context. With 4 CPUs and 200 descriptors, 50 - 16 = 34, 34 / 4 = 8 and 8 - 3 = 5 kept
  // files. With 128, 32 - 16 = 16 is enough for five workers and no files. With 16, the quarter is
  // less than the process's own 16, and still one worker remains.
  const struct {
    unsigned cpus;
    unsigned workers;  // wanted
    std::uint64_t limit;
    std::size_t kept;  // wanted
  } cases[] = {
      {15, 15, 1 << 20, 32},  // the usual: a worker a CPU, each keeping all its proc files
      {15, 15, 1024, 13},     // (256 - 16) / 15 - 3: fewer kept files first
      {200, 64, 1 << 20, 32},  // the cap on workers
      {0, 1, 1 << 20, 32},    // no CPU count: one
      {4, 4, 200, 5},        // fewer kept files first
      {15, 15, 256, 0},      // then none
      {64, 64, 1024, 0},     //
      {15, 5, 128, 0},       // then fewer workers
      {15, 1, 64, 0},        // prlimit --nofile=64: one, opening its files at every reading
      {1, 1, 16, 0},         // never none
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.cpus << " CPUs, " << c.limit << " descriptors");
    const WorkerSizing got = SizeWorkers(c.cpus, c.limit);
    EXPECT_EQ(got.workers, c.workers);
    EXPECT_EQ(got.kept_files, c.kept);
  }
}

// On its stop signal the server stops accepting at once, lets the answer in flight finish (and
// asks its client to close), and then returns.
TEST(Server, StopSignalLetsTheAnswerInFlightFinish) {
  // The first promise tells the test that the request has reached the document, the second keeps
  // it there until the test lets go. So the signal is certain to arrive while an answer is in
  // flight.
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  Pipe out;
  output::Logger logger(out.w, false);
  output::ErrorLog error_log(out.w);
  Server server({asio::ip::make_address("127.0.0.1"), 0}, out.w, logger, error_log,
                rootRoute(logger, [&entered, released] {
                  entered.set_value();
                  released.wait_for(kDeadline);
                  return std::string(kDocument);
                }));
  server.SetAccessSink([](const output::AccessEntry&) {});
  ASSERT_TRUE(server.Listen());
  const unsigned short port = server.LocalEndpoint().port();
  // A signal of its own, so that nothing else in the test binary reacts to it.
  server.StopOn({SIGUSR2}, kDeadline);
  std::expected<void, common::Error> served;
  std::thread serving([&] { served = server.Run(2); });

  Client client(port);
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_EQ(entered.get_future().wait_for(kDeadline), std::future_status::ready);
  ASSERT_EQ(::kill(::getpid(), SIGUSR2), 0);
  // The listening socket closes while the answer is still being made.
  bool refused = false;
  // A connect that succeeds means the signal has not taken effect yet, so the loop tries again
  // until one is refused. The calling thread of Run accepts and takes the signal, so the worker
  // blocked in the document does not delay this.
  for (const auto until = std::chrono::steady_clock::now() + kDeadline;
       !refused && std::chrono::steady_clock::now() < until;) {
    try {
      Client probe(port);
      std::this_thread::sleep_for(1ms);
    } catch (const std::runtime_error&) {
      refused = true;
    }
  }
  EXPECT_TRUE(refused) << "still accepting after the stop signal";
  // Released only now, so the answer is finished after the listening socket has closed, not
  // before.
  release.set_value();
  const std::string answer = client.ReadAnswer();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  // The request did not ask for this; the server adds it because it is stopping.
  EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with(kDocument)) << answer;
  // Returns without a call to Stop, so the signal alone ended Run. The result and the signal
  // number are plain variables of the serving thread and are read only after this join.
  serving.join();
  EXPECT_TRUE(served);
  EXPECT_EQ(server.StopSignal(), SIGUSR2);
}

TEST(HeaderBytes, MatchesWhatTheSerializerWrites) {
  Response res;
  res.result(beast::http::status::method_not_allowed);
  res.set(beast::http::field::allow, "OPTIONS, GET");
  res.set(beast::http::field::date, "Sun, 06 Nov 1994 08:49:37 GMT");
  res.body() = "{\"message\":\"Method Not Allowed\"}\n";
  // Sets Content-Length from the body, so it must come before both the count and the writing.
  res.prepare_payload();
  std::ostringstream out;
  out << res;
  // The stream holds the header block and the 33-byte body, so the computed header size plus the
  // body must give its length exactly.
  EXPECT_EQ(HeaderBytes(res) + res.body().size(), out.str().size());
}

TEST(HostPort, BracketsIPv6AndUnmapsIPv4) {
  // The mapped address is turned into IPv4 first and so gets no brackets, while "::" is a true
  // IPv6 address and keeps them.
  const struct {
    const char* address;
    const char* want;
  } cases[] = {{"::", "[::]:1323"},
               {"0.0.0.0", "0.0.0.0:1323"},
               {"::ffff:127.0.0.1", "127.0.0.1:1323"},
               {"fd00::1", "[fd00::1]:1323"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(HostPort(asio::ip::make_address(c.address), 1323), c.want);
  }
}

// NOLINTEND(bugprone-unchecked-optional-access)

}  // namespace
}  // namespace app::http

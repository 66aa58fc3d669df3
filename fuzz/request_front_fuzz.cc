// Raw bytes into a connection of the real service, in process on 127.0.0.1. Input: one mode byte
// (bit 0: the status handler faults), then the bytes the client sends before it closes its
// sending side. The service must answer with whole HTTP responses only and then close the
// connection, never hang; a 500 comes only from a fault; error bodies are the JSON message;
// every access line is one JSON object. Every few runs a plain GET / on a fresh connection must
// still get the document, so a stuck or broken service shows.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "fuzz/dropped_body.h"
#include "fuzz/fuzz_util.h"
#include "main/http/fault.h"
#include "main/http/request_head.h"
#include "main/http/server.h"
#include "main/output/logger.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

constexpr std::string_view kDocument = "{\"cpu\":0}";
constexpr int kWaitMs = 30000;  // a connection quiet this long is hung, even on a loaded machine

// The service, started once and never stopped: libFuzzer ends the process.
struct Service {
  Service()
      : server_log_fd(::open((fuzz::ProcDir::Get().Path() + "/server.log").c_str(),
                             O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600)),
        log_path(fuzz::ProcDir::Get().Path() + "/access.log"),
        log_fd(::open(log_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600)),
        logger(server_log_fd, false),
        error_log(server_log_fd),
        server(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), log_fd, logger,
               error_log, routes()) {
    fuzz::Check(server_log_fd >= 0 && log_fd >= 0, "open service outputs");
    const auto listening = server.Listen();
    fuzz::Check(listening.has_value(), "listen", listening ? "" : listening.error().message);
    port = server.LocalEndpoint().port();
    std::thread([this] {
      const auto served = server.Run(2);
      fuzz::Fail("the service stopped serving", served ? "" : served.error().message);
    }).detach();
  }

  // GET / as the service registers it, answering a fixed document or, when told, faulting.
  app::http::Router routes() {
    app::http::Router router(logger);
    router.AddGet(
        "/",
        [this](const app::http::Request&) {
          if (faulting.load()) throw app::http::Fault("fuzz fault");
          app::http::Reply reply;
          reply.body = kDocument;
          return reply;
        },
        app::http::HeadForm::kRefused);
    return router;
  }

  int server_log_fd;
  std::string log_path;
  int log_fd;
  app::output::Logger logger;
  app::output::ErrorLog error_log;
  std::atomic<bool> faulting{false};
  app::http::Server server;
  unsigned short port = 0;
};

Service& service() {
  static Service* s = new Service();  // never destroyed: its threads outlive static teardown
  return *s;
}

// The end of what the server logger and error log wrote, for a failure message.
std::string serverLog() {
  std::string text;
  char buf[65536];
  const int fd = service().server_log_fd;
  const off_t end = ::lseek(fd, 0, SEEK_END);
  ::lseek(fd, end > 4096 ? end - 4096 : 0, SEEK_SET);
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) text.assign(buf, static_cast<std::size_t>(n));
  return text;
}

// Sends `bytes`, closes our sending side and returns everything the service writes until it
// closes the connection.
std::string exchange(std::string_view bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  fuzz::Check(fd >= 0, "socket");
  // Each connection from a source address of its own in 127.0.0.0/8: tens of thousands of runs
  // leave as many TIME_WAIT entries, and a new connection that reuses one stalls for seconds.
  static std::uint32_t next_source = 0;
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl(0x7F000000u | (1 + next_source++ % 0xFFFFFEu));
  fuzz::Check(::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) == 0,
              "bind the client to a loopback address");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(service().port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // libFuzzer's timeout alarm interrupts system calls: connect then goes on by itself.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    fuzz::Check(errno == EINTR, "connect to the service", std::strerror(errno));
    pollfd w{fd, POLLOUT, 0};
    while (::poll(&w, 1, kWaitMs) < 0 && errno == EINTR) {
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    fuzz::Check(err == 0, "connect to the service", std::strerror(err));
  }
  std::string got;
  char buf[65536];
  // Read while writing, so that answers to pipelined requests never fill both directions.
  std::size_t sent = 0;
  bool shut = false;
  for (;;) {
    if (sent == bytes.size() && !shut) {
      ::shutdown(fd, SHUT_WR);
      shut = true;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
    const int ready = ::poll(&p, 1, kWaitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      fuzz::Fail("the service neither answered nor closed the connection",
                 got.substr(0, 200) + "\n  server log:\n" + serverLog());
    }
    if ((p.revents & POLLOUT) != 0 && !shut) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        sent = bytes.size();  // reset by the service: it has stopped reading
      } else {
        sent += static_cast<std::size_t>(n);
      }
    }
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

// The methods of the requests in `bytes`, in order, as Beast's own parser sees them once empty
// lines before a request line are dropped: a response to HEAD has no body, which only the
// request says.
std::vector<std::string> requestMethods(std::string_view bytes) {
  std::vector<std::string> out;
  for (;;) {
    bytes.remove_prefix(
        app::http::RequestHead::LeadingEmptyLines(bytes));  // skipped by the service
    if (bytes.empty()) break;
    http::request_parser<fuzz::DroppedBody> p;
    p.header_limit(app::http::kMaxHeaderBytes);
    p.body_limit(boost::none);
    p.eager(true);
    beast::error_code ec;
    const std::size_t used = p.put(asio::buffer(bytes.data(), bytes.size()), ec);
    if (!p.is_header_done()) break;
    out.emplace_back(p.get().method_string());  // answered even when its body turns out bad
    if (ec || !p.is_done()) break;
    bytes.remove_prefix(used);
  }
  return out;
}

void checkErrorBody(const http::response<http::string_body>& res, std::string_view all) {
  const auto json = fuzz::JsonReader::Parse(res.body());
  fuzz::Check(json.has_value() && json->keys.size() == 1 && json->keys[0] == "message",
              "error body is not the JSON message", all.substr(0, 400));
  fuzz::Check(res.body().ends_with("\n"), "error body without its line feed", res.body());
  fuzz::Check(res[http::field::content_type] == "application/json; charset=UTF-8",
              "error body content type", all.substr(0, 400));
}

// Parses the service's answers; returns how many there were.
std::size_t checkResponses(std::string_view all, const std::vector<std::string>& methods,
                           bool faulting) {
  std::string_view rest = all;
  std::size_t count = 0;
  while (!rest.empty()) {
    http::response_parser<http::string_body> p;
    p.eager(true);
    p.body_limit(boost::none);
    const bool head = count < methods.size() && methods[count] == "HEAD";
    p.skip(head);
    beast::error_code ec;
    std::size_t used = p.put(asio::buffer(rest.data(), rest.size()), ec);
    if (!ec && !p.is_done()) {
      p.put_eof(ec);  // a body that runs to the close
      used = rest.size();
    }
    fuzz::Check(!ec && p.is_done(), "the service wrote a partial or malformed response",
                std::string(all.substr(0, 400)) + " / " + ec.message());
    const auto& res = p.get();
    const unsigned status = res.result_int();
    fuzz::Check(res.version() == 11 || res.version() == 10, "response version", all.substr(0, 200));
    fuzz::Check(status != 500 || faulting, "500 without a fault", all.substr(0, 400));
    if (status == 204) {
      fuzz::Check(res.body().empty() && res.find(http::field::content_length) == res.end(),
                  "204 with a body or Content-Length", all.substr(0, 400));
    }
    if (status == 200 && !res.body().empty()) {
      fuzz::Check(res.body() == kDocument, "200 with another body", all.substr(0, 400));
    }
    if (status >= 400 && !head) checkErrorBody(res, all);
    if (head) fuzz::Check(res.body().empty(), "answer to HEAD with a body", all.substr(0, 400));
    rest.remove_prefix(used);
    ++count;
  }
  return count;
}

// The access lines written since the last call, each one JSON object with a status.
std::size_t checkAccessLines() {
  Service& s = service();
  std::string text;
  char buf[65536];
  ::lseek(s.log_fd, 0, SEEK_SET);
  for (;;) {
    const ssize_t n = ::read(s.log_fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  fuzz::Check(::ftruncate(s.log_fd, 0) == 0, "truncate the access log");
  std::size_t lines = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    fuzz::Check(nl != std::string_view::npos, "access line without its line feed", rest);
    const auto json = fuzz::JsonReader::Parse(rest.substr(0, nl));
    fuzz::Check(json.has_value() && json->Member("status") != nullptr,
                "access line is not a JSON object", rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
    ++lines;
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::uint64_t runs = 0;
  if (size < 1) return 0;
  Service& s = service();
  const bool faulting = (data[0] & 1) != 0;
  s.faulting.store(faulting);
  const std::string_view bytes = fuzz::AsView(data + 1, size - 1);

  const std::string answers = exchange(bytes);
  const auto methods = requestMethods(bytes);
  const std::size_t responses = checkResponses(answers, methods, faulting);
  fuzz::Check(responses <= methods.size() + 1, "more answers than requests",
              answers.substr(0, 400));
  const std::size_t lines = checkAccessLines();
  fuzz::Check(lines <= responses, "more access lines than answers");

  if (++runs % 64 == 0) {
    s.faulting.store(false);
    const std::string plain = exchange("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    fuzz::Check(plain.starts_with("HTTP/1.1 200 ") && plain.ends_with(kDocument),
                "a plain GET / no longer gets the document", plain.substr(0, 400));
    (void)checkAccessLines();
    if (::ftruncate(s.server_log_fd, 0) != 0) fuzz::Fail("truncate the server log");
  }
  return 0;
}

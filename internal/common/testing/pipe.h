#pragma once
// Test-only: the one place the tests collect what the code under test writes to a descriptor: a
// pipe (or a socket pair that keeps each write apart) whose write end `w` the code is given and
// whose read end the test reads, all at once, line by line with a bound, or on a thread while the
// writers outgrow the pipe. Also the split of a text into lines.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace common::testing {

class Pipe {
 public:
  enum class Mode {
    kStream,  // a pipe: bytes in order, writes run together
    kWrites,  // a datagram socket pair: each write arrives apart, so a line split over two writes,
              // or two lines in one, shows
  };

  explicit Pipe(Mode mode = Mode::kStream) {
    int fds[2] = {-1, -1};
    const int rc = mode == Mode::kStream ? ::pipe2(fds, O_CLOEXEC)
                                         : ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0,
                                                        fds);
    if (rc == 0) {
      r = fds[0];
      w = fds[1];
    }
  }
  ~Pipe() {
    CloseWrite();
    if (r >= 0) ::close(r);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  void CloseWrite() {
    if (w >= 0) ::close(w);
    w = -1;
  }

  // Everything written, up to end of file; closes the write end first.
  std::string Drain() {
    CloseWrite();
    std::string out = std::move(pending_);
    pending_.clear();
    char buf[65536];
    for (ssize_t n; (n = ::read(r, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

  // What has been written so far, without waiting for more.
  std::string Available() {
    std::string out = std::move(pending_);
    pending_.clear();
    while (readable(0)) {
      if (!fill(out)) break;
    }
    return out;
  }

  // The next line (without its line feed), waiting at most `limit` for it; nullopt when none came
  // in time or the write end closed first.
  std::optional<std::string> NextLine(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      if (!readable(static_cast<int>(left.count()))) continue;
      if (!fill(pending_)) return std::nullopt;
    }
  }

  // Each write since the last call, apart (Mode::kWrites).
  std::vector<std::string> Writes() {
    std::vector<std::string> writes;
    char buf[65536];
    for (ssize_t n; (n = ::recv(r, buf, sizeof buf, MSG_DONTWAIT)) >= 0;) {
      writes.emplace_back(buf, static_cast<std::size_t>(n));
    }
    return writes;
  }

  // Reads to end of file on a thread of its own, for writers that write more than the pipe holds;
  // the future is ready once the write end is closed (CloseWrite, or every copy of it).
  std::future<std::string> Collect() {
    return std::async(std::launch::async, [fd = r] {
      std::string all;
      char buf[65536];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        all.append(buf, static_cast<std::size_t>(n));
      }
      return all;
    });
  }

  int r = -1;
  int w = -1;

 private:
  bool readable(int timeout_ms) const {
    pollfd p{r, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) > 0;
  }
  // One read onto `out`; false at end of file or on an error.
  bool fill(std::string& out) const {
    char buf[65536];
    const ssize_t n = ::read(r, buf, sizeof buf);
    if (n <= 0) return false;
    out.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  std::string pending_;  // read by NextLine beyond the line it gave
};

// The lines of `s`, each without its line feed; a last line without one is left out.
inline std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (auto nl = s.find('\n'); nl != std::string::npos; nl = s.find('\n', start)) {
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

}  // namespace common::testing

#pragma once
// The server logger's records and the server error log. Every record is built in memory and
// leaves in one write.

#include <cstddef>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>

#include "main/output/timefmt.h"

namespace app::output {

// The web layer's prefix word; it leads every server error log entry.
inline constexpr std::string_view kPrefix = "hostpulse";

enum class Level { kPlain = 0, kDebug, kInfo, kWarn, kError, kOff, kPanic, kFatal };

// The server logger: threshold ERROR, one write per record under its lock.
class Logger {
 public:
  // Writes the time form of the current moment; tests pass a fixed one.
  using TimeSource = void (*)(std::string& out);

  Logger(int fd, bool color) : Logger(fd, color, AppendLocalNow) {}
  Logger(int fd, bool color, TimeSource time) : fd_(fd), color_(color), time_(time) {
    buf_.reserve(256);
  }

  void Plain(std::string_view message,
             std::source_location where = std::source_location::current());
  void Error(std::string_view message,
             std::source_location where = std::source_location::current());
  // Writes the fatal record and waits, for a bounded time, until queued output has left; the
  // caller exits with status 1 right after.
  void Fatal(std::string_view message,
             std::source_location where = std::source_location::current());

  // Records below the threshold (debug, info, warn) are dropped.
  void Log(Level level, std::string_view message, std::source_location where);

  // The record Log would write, rendered without writing it or taking the lock: for output that
  // is assembled elsewhere, such as the report of lines standard output lost.
  [[nodiscard]] std::string Record(Level level, std::string_view message,
                                   std::source_location where) const;

  [[nodiscard]] int fd() const { return fd_; }

 private:
  void render(std::string& out, Level level, std::string_view message,
              std::source_location where) const;

  int fd_;
  bool color_;
  TimeSource time_;
  std::mutex mu_;
  std::string buf_;  // reused from record to record, under mu_
};

// The server error log: "<prefix>: <message>\n" (no second line feed when the message already
// ends with one), one write per entry under its own lock.
class ErrorLog {
 public:
  explicit ErrorLog(int fd) : fd_(fd) {}
  void Write(std::string_view message);

 private:
  int fd_;
  std::mutex mu_;
  std::string buf_;  // reused from entry to entry, under mu_
};

}  // namespace app::output

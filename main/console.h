#pragma once
// Console output of the web layer: the colour switch, the start-up banner and listening line, the
// server logger's records, the server error log, and the time and duration forms that the access
// log shares. Every record is built in memory and leaves in one write.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>

namespace app {

// The web layer's prefix word; it leads every server error log entry.
inline constexpr std::string_view kPrefix = "hostpulse";

// True when `fd` is a terminal (tcgetattr succeeds on it). The service asks once, at start.
[[nodiscard]] bool IsTerminal(int fd);

// The colour switch: `fd` is a terminal and NO_COLOR is unset or empty (no-color.org).
[[nodiscard]] bool ColorWanted(int fd);

// The start-up banner: an empty line, the four-line figure (version after the fourth), the
// description, where to read more (the man page), two closing lines. Colour only when `color`.
[[nodiscard]] std::string Banner(bool color);

// "⇨ http server started on <address>\n", the address green when `color`.
[[nodiscard]] std::string ListeningLine(std::string_view address, bool color);

// Go-style durations: 0s, 850ns, 1.5µs, 2.25ms, 640ms, 1s, 1m1.5s, 1h0m0s.
[[nodiscard]] std::string FormatDuration(std::chrono::nanoseconds d);

// The time form of records and access lines: 2006-01-02T15:04:05.123+02:00, fraction without
// trailing zeros (none when zero), Z at offset zero. `utc_offset` is the local zone's offset.
void AppendTime(std::string& out, std::chrono::system_clock::time_point t,
                std::chrono::seconds utc_offset);

// AppendTime for the current moment in the process's local time zone (TZ).
void AppendLocalNow(std::string& out);

// The local zone's offset from UTC at `t` (tm_gmtoff of localtime_r), daylight saving included.
[[nodiscard]] std::chrono::seconds LocalUtcOffset(std::chrono::system_clock::time_point t);

// One step of strict UTF-8 decoding (no overlong forms, no surrogates, nothing above U+10FFFF):
// the length of the sequence that starts `s`, with its code point in `cp`, or 0 when the first
// byte does not start a valid sequence. `s` must not be empty.
[[nodiscard]] std::size_t DecodeUtf8(std::string_view s, char32_t& cp);

// Message quoting of logger records: "..." with \a \b \f \n \r \t \v, \xNN, \uNNNN, \UNNNNNNNN.
void AppendQuoted(std::string& out, std::string_view message);

// A symbolised stack trace of the calling thread, cut at `limit` bytes.
[[nodiscard]] std::string CaptureTrace(std::size_t limit);

// What can be told safely about every thread of the process: the list of its threads (id and
// name, the caller marked) followed by the caller's own trace, cut at `limit` bytes. Other
// threads' stacks cannot be walked without stopping them, so only the caller's is given.
[[nodiscard]] std::string CaptureTaskTrace(std::size_t limit);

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

// "[PANIC RECOVER] <error> <trace of all tasks, cut at 4096 bytes>\n", the recovery record's
// message.
[[nodiscard]] std::string RecoveryMessage(std::string_view error_text);

// "http: panic serving <peer>: <error>\n<trace of this thread, up to 65536 bytes>".
[[nodiscard]] std::string PanicServingMessage(std::string_view peer, std::string_view error_text);

}  // namespace app

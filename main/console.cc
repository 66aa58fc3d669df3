/*
 * Builds the program's console text (banner, log records, time stamps, durations and stack traces)
 * and writes the log output to a file descriptor. Logger's Plain, Error and Fatal all go through
 * Log, which filters by level, renders into a buffer guarded by a mutex and hands it to WriteAll;
 * Fatal then also flushes the output. Rendering takes the time from a callback and quotes the
 * message with AppendQuoted, which relies on DecodeUtf8. The two panic messages are only returned
 * as strings, built on the trace functions.
 */
#include "main/console.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include <boost/stacktrace.hpp>

#include "internal/common/text.h"
#include "main/stdout.h"
#include "main/version.h"

namespace app {
namespace {

constexpr std::string_view kEsc = "\x1b[";
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kHex = "0123456789abcdef";

constexpr int kRed = 31;
constexpr int kGreen = 32;
constexpr int kYellow = 33;
constexpr int kBlue = 34;
constexpr int kUnderline = 4;

// Code 31 with style 4 gives ESC[31;4m, the text, then the reset. Style 0 is left out, and without
// color the text passes unchanged, so callers need no branch of their own.
void appendColored(std::string& out, std::string_view text, int code, int style, bool color) {
  if (!color) {
    out += text;
    return;
  }
  out += kEsc;
  out += std::to_string(code);
  if (style != 0) {
    out += ';';
    out += std::to_string(style);
  }
  out += 'm';
  out += text;
  out += kReset;
}

// The figure is drawn in half blocks, two pixel rows per line; the fourth line holds only the
// descender of the p, so the version sits beside it.
constexpr std::string_view kFigure[] = {
    " █               █             █",
    " █▀▀▄ ▄▀▀▄ ▄█▀▀ ▀█▀▀ █▀▀▄ █  █ █  ▄█▀▀ ▄██▄",
    " █  █ ▀▄▄▀ ▄▄█▀  ▀▄▄ █▄▄▀ ▀▄▄█ ▀▄ ▄▄█▀ ▀▄▄▄",
    "                     █",
};
// A pulse trace closes the banner.
constexpr std::string_view kClosing[] = {
    " ──────────────────╮ ╭─╮ ╭───────────────────",
    "                   ╰─╯ ╰─╯",
};
constexpr std::string_view kDescription = " Host status over HTTP, one JSON line per request";
// Where to read more; hostpulse has no web site of its own.
constexpr std::string_view kWebAddress = "man 8 hostpulse";

struct LevelName {
  std::string_view name{};
  int code = 0;  // 0: never coloured
  int style = 0;
};

// Indexed by the numeric value of Level, so the rows must keep the order of that enum; the empty
// row holds a place so that the later ones line up.
constexpr LevelName kLevelNames[] = {
    {"-", 0, 0},
    {"DEBUG", kBlue, 0},
    {"INFO", kGreen, 0},
    {"WARN", kYellow, 0},
    {"ERROR", kRed, 0},
    {"", 0, 0},
    {"PANIC", kYellow, kUnderline},
    {"FATAL", kRed, kUnderline},
};

// Stops the build when a level is added up to kFatal without a row here. It checks the length
// only, not the order.
static_assert(std::size(kLevelNames) == static_cast<std::size_t>(Level::kFatal) + 1);

// Log drops levels that compare lower than this; kPlain is exempt.
constexpr Level kThreshold = Level::kError;

void appendDigits(std::string& out, std::uint64_t v, int width) {
  // The largest 64-bit value, 18446744073709551615, has exactly 20 digits.
  char buf[20];
  int n = 0;
  // Digits come out lowest first and are appended in reverse below, after the padding. The body
  // runs at least once, so 0 gives one digit.
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 && n < static_cast<int>(sizeof buf));
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += buf[--n];
}

void appendHexEscape(std::string& out, char prefix, std::uint32_t v, int digits) {
  out += '\\';
  out += prefix;
  // Takes four bits at a time from the top: with 4 digits the shift runs 12, 8, 4, 0, so 0x2028
  // gives 2028. Higher bits are dropped.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xf];
}

bool isPrintable(char32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

// Digits of the fraction of `v` below 10^prec, trailing zeros (and then the point) dropped,
// written backwards ending at `w`; returns the whole part.
std::uint64_t fmtFrac(char* buf, std::size_t& w, std::uint64_t v, int prec) {
  // Turns on at the first non-zero digit from the right and stays on, so only trailing zeros
  // vanish: 1500000000 with prec 9 writes ".5" and returns 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

// Writes backwards from w like fmtFrac, so a duration is built from its last character to its
// first. Zero still gives "0".
void fmtInt(char* buf, std::size_t& w, std::uint64_t v) {
  do {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
}

std::string_view baseName(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Reads a small /proc file whole; empty when it cannot be read.
std::string readSmallFile(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[64];
  ssize_t n;
  // The size is checked before each read of at most 64 bytes, so the text can end up slightly
  // above 256 but never above 319 bytes.
  while (text.size() < 256 && (n = ::read(fd, buf, sizeof buf)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The kernel ends a thread's name with a line feed, which would otherwise land inside the quotes
  // in threadList.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// "threads: 41 \"hostpulse\" (this one), 42 \"hostpulse\"\n", the caller first, kept to `budget`
// bytes; names are read only for the threads that fit.
std::string threadList(std::size_t budget) {
  std::vector<long> ids;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* ent = ::readdir(dir)) {
      char* end = nullptr;
      const long id = std::strtol(ent->d_name, &end, 10);
      // Skips "." and "..", from which strtol consumes nothing.
      if (end != ent->d_name && *end == '\0') ids.push_back(id);
    }
    ::closedir(dir);
  }
  if (ids.empty()) return "threads: unreadable\n";
  const long self = ::syscall(SYS_gettid);
  // If exactly one of the two is the calling thread, it goes first; otherwise the lower id does.
  std::sort(ids.begin(), ids.end(),
            [self](long a, long b) { return (a == self) != (b == self) ? a == self : a < b; });

  std::string out = "threads:";
  std::size_t shown = 0;
  for (const long id : ids) {
    std::string item = (shown == 0 ? " " : ", ") + std::to_string(id) + " \"" +
                       readSmallFile("/proc/self/task/" + std::to_string(id) + "/comm") + "\"";
    if (id == self) item += " (this one)";
    // The 20 bytes held back leave room for the ending: ", and 12 more" and the line feed take 14.
    if (out.size() + item.size() + 20 > budget) break;
    out += item;
    ++shown;
  }
  if (shown < ids.size()) {
    // Too little room for even one name gives just the count.
    out += shown == 0 ? " " + std::to_string(ids.size())
                      : ", and " + std::to_string(ids.size() - shown) + " more";
  }
  out += '\n';
  return out;
}

}  // namespace

// tcgetattr fails on a descriptor that is not a terminal, which is the whole test.
bool IsTerminal(int fd) {
  termios t{};
  return ::tcgetattr(fd, &t) == 0;
}

bool ColorWanted(int fd) {
  const char* no_color = std::getenv("NO_COLOR");
  // A NO_COLOR that is set but empty does not count.
  if (no_color != nullptr && *no_color != '\0') return false;
  return IsTerminal(fd);
}

std::string Banner(bool color) {
  std::string out = "\n";
  for (std::size_t i = 0; i < std::size(kFigure); ++i) {
    out += kFigure[i];
    if (i + 1 == std::size(kFigure)) {
      out += ' ';
      std::string version = "v";  // appended, not "v" + ...: g++ 12 warns falsely on that
      version += kVersion;
      appendColored(out, version, kRed, 0, color);
    }
    out += '\n';
  }
  out += kDescription;
  out += "\n ";
  appendColored(out, kWebAddress, kBlue, 0, color);
  out += '\n';
  for (std::string_view line : kClosing) {
    out += line;
    out += '\n';
  }
  return out;
}

std::string ListeningLine(std::string_view address, bool color) {
  std::string out = "⇨ http server started on ";
  appendColored(out, address, kGreen, 0, color);
  out += '\n';
  return out;
}

// Fills buf from the end, so the unit goes in first, then the fraction, then the whole part and
// last the sign. 1500000 ns gives "1.5ms" and 3661 s gives "1h1m1s".
std::string FormatDuration(std::chrono::nanoseconds d) {
  // Longest form: "-2562047h47m16.854775808s".
  char buf[32];
  std::size_t w = sizeof buf;
  const std::int64_t v = d.count();
  const bool negative = v < 0;
  // The magnitude as unsigned, so the most negative duration does not overflow.
  std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);

  // Below one second the unit is chosen so that the whole part is 1 to 999; prec is the number of
  // decimal digits between that unit and the nanosecond.
  if (u < 1'000'000'000) {
    if (u == 0) return "0s";
    buf[--w] = 's';
    int prec;
    if (u < 1'000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      // The micro sign takes two bytes in UTF-8.
      w -= 2;
      std::memcpy(buf + w, "\xc2\xb5", 2);  // the micro sign
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fmtFrac(buf, w, u, prec);
    fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    u = fmtFrac(buf, w, u, 9);
    // Seconds and minutes are the remainders of division by 60. A larger unit appears only when it
    // is not zero, but the smaller ones then stay: 3600 s gives "1h0m0s".
    fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmtInt(buf, w, u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

void AppendTime(std::string& out, std::chrono::system_clock::time_point t,
                std::chrono::seconds utc_offset) {
  using namespace std::chrono;
  // The offset is added to the instant itself, and the sum is then split like a UTC time, so no
  // time zone lookup is needed here.
  const auto local = time_point_cast<nanoseconds>(t) + utc_offset;
  // floor rounds towards the past, so an instant before 1970 still gets a time of day from 0 to 24
  // hours: one second before the epoch is 23:59:59 on 1969-12-31.
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss<nanoseconds> tod{local - day};

  appendDigits(out, static_cast<std::uint64_t>(static_cast<int>(ymd.year())), 4);
  out += '-';
  appendDigits(out, static_cast<unsigned>(ymd.month()), 2);
  out += '-';
  appendDigits(out, static_cast<unsigned>(ymd.day()), 2);
  out += 'T';
  appendDigits(out, static_cast<std::uint64_t>(tod.hours().count()), 2);
  out += ':';
  appendDigits(out, static_cast<std::uint64_t>(tod.minutes().count()), 2);
  out += ':';
  appendDigits(out, static_cast<std::uint64_t>(tod.seconds().count()), 2);

  auto frac = static_cast<std::uint64_t>(tod.subseconds().count());
  if (frac != 0) {
    int digits = 9;
    // Ends because frac is not zero. The digit count shrinks along with the value, which keeps
    // leading zeros: 50000000 ns becomes 5 with two digits, written ".05".
    while (frac % 10 == 0) {
      frac /= 10;
      --digits;
    }
    out += '.';
    appendDigits(out, frac, digits);
  }

  if (utc_offset == seconds::zero()) {
    out += 'Z';
    return;
  }
  const auto off = utc_offset.count();
  out += off < 0 ? '-' : '+';
  // The sign is already written, so the magnitude is split: -12600 s is 210 minutes and gives
  // "-03:30".
  const auto minutes_total = static_cast<std::uint64_t>(off < 0 ? -off : off) / 60;
  appendDigits(out, minutes_total / 60, 2);
  out += ':';
  appendDigits(out, minutes_total % 60, 2);
}

std::chrono::seconds LocalUtcOffset(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  // The offset is asked for every access line; within one second of one zone it cannot change.
  thread_local std::time_t cached_secs = -1;
  thread_local long cached_zone = 0;
  thread_local std::chrono::seconds cached_offset{};
  const long zone = ::timezone;  // what tzset last read, so a new TZ is not answered from cache
  // -1 is also the starting value of cached_secs, so that second is never answered from the cache,
  // which might not be filled yet.
  if (secs == cached_secs && zone == cached_zone && secs != -1) return cached_offset;
  std::tm tm{};
  // The cache stays as it was on failure, so the next call tries again.
  if (::localtime_r(&secs, &tm) == nullptr) return std::chrono::seconds::zero();
  cached_secs = secs;
  cached_zone = zone;
  cached_offset = std::chrono::seconds(tm.tm_gmtoff);
  return cached_offset;
}

void AppendLocalNow(std::string& out) {
  // One reading of the clock serves both the time and its offset, so the two cannot disagree
  // around a clock change.
  const auto now = std::chrono::system_clock::now();
  AppendTime(out, now, LocalUtcOffset(now));
}

// Returns the length of the sequence at the start of s, or 0 if it is not well formed. s must not
// be empty, since its first byte is read unchecked. cp may be partly built when 0 comes back, so
// use it only with a non-zero length.
std::size_t DecodeUtf8(std::string_view s, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len;
  unsigned char lo = 0x80;  // allowed range of the second byte
  unsigned char hi = 0xbf;
  // C0 and C1 could only begin overlong forms of ASCII, so they fall through to the refusal, as do
  // stray continuation bytes and F5 upwards.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2;
    cp = b0 & 0x1fU;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3;
    cp = b0 & 0x0fU;
    if (b0 == 0xe0) lo = 0xa0;  // overlong
    if (b0 == 0xed) hi = 0x9f;  // surrogates
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4;
    cp = b0 & 0x07U;
    if (b0 == 0xf0) lo = 0x90;  // overlong
    if (b0 == 0xf4) hi = 0x8f;  // above U+10FFFF
  } else {
    return 0;
  }
  // Must come before the loop, which reads s[i] up to len without a check of its own.
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xbf)) return 0;
    // Each further byte adds six bits: E2 87 A8 goes from 0x2 to 0x87 to 0x21e8.
    cp = (cp << 6) | (b & 0x3fU);
  }
  return len;
}

void AppendQuoted(std::string& out, std::string_view message) {
  out += '"';
  while (!message.empty()) {
    const auto b = static_cast<unsigned char>(message[0]);
    if (b >= 0x80) {
      char32_t cp;
      const std::size_t len = DecodeUtf8(message, cp);
      if (len == 0) {
        // Only the one bad byte is escaped and dropped, so decoding starts afresh at the very next
        // byte and a valid character after it is not lost.
        appendHexEscape(out, 'x', b, 2);
        message.remove_prefix(1);
      } else {
        if (isPrintable(cp)) {
          out.append(message.data(), len);
        } else if (cp <= 0xffff) {
          appendHexEscape(out, 'u', cp, 4);
        } else {
          appendHexEscape(out, 'U', cp, 8);
        }
        message.remove_prefix(len);
      }
      continue;
    }
    common::AppendQuotedAscii(out, b);
    message.remove_prefix(1);
  }
  out += '"';
}

std::string CaptureTrace(std::size_t limit) {
  std::string out;
  // Returns before the stack is walked at all.
  if (limit == 0) return out;
  // Frames are symbolised one by one, and only until the limit is reached.
  const boost::stacktrace::stacktrace trace(0, 256);
  std::size_t index = 0;
  for (const boost::stacktrace::frame& f : trace) {
    if (out.size() >= limit) break;
    out += '#';
    out += std::to_string(index++);
    out += ' ';
    out += boost::stacktrace::to_string(f);
    out += '\n';
  }
  // The loop checks the size before each frame, so the last one may run past the limit and is cut
  // here, possibly in mid-line.
  if (out.size() > limit) out.resize(limit);
  return out;
}

std::string CaptureTaskTrace(std::size_t limit) {
  // The list first and at most a quarter of the room, so a deep trace cannot push it out.
  std::string out = threadList(limit / 4);
  // A small limit can be less than the shortest list: with 8 the budget is 2, yet "threads:" and a
  // count are still written. The check also keeps the subtraction below from wrapping.
  if (out.size() >= limit) {
    out.resize(limit);
    return out;
  }
  out += CaptureTrace(limit - out.size());
  return out;
}

void Logger::Plain(std::string_view message, std::source_location where) {
  // where is passed on, so the record names the location given by the caller and not this line.
  Log(Level::kPlain, message, where);
}

void Logger::Error(std::string_view message, std::source_location where) {
  Log(Level::kError, message, where);
}

void Logger::Fatal(std::string_view message, std::source_location where) {
  Log(Level::kFatal, message, where);
  // The process ends next: the record and whatever is queued before it must be out first.
  FlushOutput(kExitFlushWait);
}

void Logger::Log(Level level, std::string_view message, std::source_location where) {
  // Tested before the lock, so a dropped message never waits for another thread.
  if (level != Level::kPlain && level < kThreshold) return;
  // Held over both rendering and writing: buf_ is shared by all calls, and a second thread would
  // otherwise clear it while it is being written.
  std::lock_guard lock(mu_);
  buf_.clear();
  render(buf_, level, message, where);
  WriteAll(fd_, buf_);
}

// Renders into a string of its own, so it needs neither buf_ nor the lock, and it applies no
// threshold.
std::string Logger::Record(Level level, std::string_view message,
                           std::source_location where) const {
  std::string out;
  out.reserve(256);
  render(out, level, message, where);
  return out;
}

void Logger::render(std::string& out, Level level, std::string_view message,
                    std::source_location where) const {
  const LevelName& name = kLevelNames[static_cast<std::size_t>(level)];
  out += "{\"time\":\"";
  time_(out);
  out += "\",\"level\":\"";
  // A level with code 0 stays plain even when color_ is set; otherwise the sequence would be
  // written with a 0 as its color.
  appendColored(out, name.name, name.code, name.style, color_ && name.code != 0);
  out += "\",\"prefix\":\"";
  out += kPrefix;
  out += "\",\"file\":\"";
  out += baseName(where.file_name());
  out += "\",\"line\":\"";
  out += std::to_string(where.line());
  out += "\",\"message\":";
  // AppendQuoted writes the quotes itself, which is why the literals around it have none.
  AppendQuoted(out, message);
  out += "}\n";
}

void ErrorLog::Write(std::string_view message) {
  std::lock_guard lock(mu_);
  buf_.clear();
  buf_ += kPrefix;
  buf_ += ": ";
  buf_ += message;
  // The empty test has to come first, since back() on an empty view is undefined. A message that
  // already ends its line gets no second line feed.
  if (message.empty() || message.back() != '\n') buf_ += '\n';
  WriteAll(fd_, buf_);
}

std::string RecoveryMessage(std::string_view error_text) {
  std::string out = "[PANIC RECOVER] ";
  out += error_text;
  out += ' ';
  // The limit covers the thread list and the trace together; the list gets a budget of 1024 bytes
  // of it.
  out += CaptureTaskTrace(4096);
  out += '\n';
  return out;
}

std::string PanicServingMessage(std::string_view peer, std::string_view error_text) {
  std::string out = "http: panic serving ";
  out += peer;
  out += ": ";
  out += error_text;
  out += '\n';
  // Holds the calling thread's trace only, without the thread list, and with far more room than
  // RecoveryMessage gives.
  out += CaptureTrace(65536);
  return out;
}

}  // namespace app

/*
 * Formats log records and writes them to a file descriptor. Plain, Error and Fatal hand over to
 * Log, which drops what ranks below the threshold, renders the rest into a buffer kept under a
 * mutex and writes it with WriteAll. Record renders the same form into a string of its own, for a
 * caller that sends it out itself. Both go through render, where AppendQuoted escapes the message
 * and DecodeUtf8 steps through its non-ASCII text. ErrorLog writes prefixed lines instead, without
 * level, time or quoting.
 */
#include "main/logger.h"

#include <utf8proc.h>

#include <cstdint>
#include <iterator>

#include "internal/common/text.h"
#include "main/color.h"
#include "main/stdout.h"

namespace app {
namespace {

constexpr std::string_view kHex = "0123456789abcdef";

struct LevelName {
  std::string_view name{};
  int code = 0;  // 0: never coloured
  int style = 0;
};

// Rows stand at the numeric value of their Level, because render indexes the table with it. The
// row between ERROR and PANIC must therefore stay, or PANIC and FATAL would move from 6 and 7.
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

// Stops the build when a row or a level is added on one side only. It compares lengths, so the
// order of the rows is still up to whoever edits them.
static_assert(std::size(kLevelNames) == static_cast<std::size_t>(Level::kFatal) + 1);

constexpr Level kThreshold = Level::kError;

// Writes exactly `digits` hex digits, highest first, with leading zeros; higher bits of v are left
// out. For v = 0x200b and 4 digits the shifts 12, 8, 4 and 0 pick 2, 0, 0 and b.
void appendHexEscape(std::string& out, char prefix, std::uint32_t v, int digits) {
  out += '\\';
  out += prefix;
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

std::string_view baseName(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Decodes the first character of s, which must not be empty, and returns its length in bytes, or 0
// when the bytes are not well-formed UTF-8; cp is then not to be used. The bytes e2 82 ac start cp
// at 0x2, then make it 0x82 and 0x20ac, and give 3.
std::size_t DecodeUtf8(std::string_view s, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len;
  unsigned char lo = 0x80;  // allowed range of the second byte
  unsigned char hi = 0xbf;
  // Lead bytes c0 and c1 could only begin overlong forms of ASCII, so they end in the last branch,
  // as stray continuation bytes do.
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
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    // Only the second byte has a narrowed range; the ones after it may be anything from 80 to bf.
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xbf)) return 0;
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
        // Only the one bad byte is escaped and skipped, so decoding picks up again at the next
        // byte and a valid character right after it survives.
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

void Logger::Plain(std::string_view message, std::source_location where) {
  Log(Level::kPlain, message, where);
}

void Logger::Error(std::string_view message, std::source_location where) {
  Log(Level::kError, message, where);
}

// Returns to its caller, which has to end the process itself.
void Logger::Fatal(std::string_view message, std::source_location where) {
  Log(Level::kFatal, message, where);
  // The process ends next: the record and whatever is queued before it must be out first.
  FlushOutput(kExitFlushWait);
}

void Logger::Log(Level level, std::string_view message, std::source_location where) {
  // Plain records pass whatever their rank. The test comes before the lock, so a dropped record
  // never waits for a writer.
  if (level != Level::kPlain && level < kThreshold) return;
  std::lock_guard lock(mu_);
  buf_.clear();
  render(buf_, level, message, where);
  // Still under the lock: another thread's Log would otherwise clear buf_ while it is being
  // written.
  WriteAll(fd_, buf_);
}

// Applies no threshold and takes no lock, since it touches neither buf_ nor the descriptor.
std::string Logger::Record(Level level, std::string_view message,
                           std::source_location where) const {
  std::string out;
  out.reserve(256);
  render(out, level, message, where);
  return out;
}

void Logger::render(std::string& out, Level level, std::string_view message,
                    std::source_location where) const {
  // The index is not checked, so level must be one of the table's rows.
  const LevelName& name = kLevelNames[static_cast<std::size_t>(level)];
  out += "{\"time\":\"";
  time_(out);
  out += "\",\"level\":\"";
  AppendColored(out, name.name, name.code, name.style, color_ && name.code != 0);
  out += "\",\"prefix\":\"";
  out += kPrefix;
  out += "\",\"file\":\"";
  out += baseName(where.file_name());
  out += "\",\"line\":\"";
  out += std::to_string(where.line());
  out += "\",\"message\":";
  AppendQuoted(out, message);
  out += "}\n";
}

void ErrorLog::Write(std::string_view message) {
  std::lock_guard lock(mu_);
  buf_.clear();
  buf_ += kPrefix;
  buf_ += ": ";
  buf_ += message;
  // Ends the line exactly once: a message that brings its own newline gets no second one, and an
  // empty message still gives a line.
  if (message.empty() || message.back() != '\n') buf_ += '\n';
  WriteAll(fd_, buf_);
}

}  // namespace app

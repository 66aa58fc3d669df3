#include "main/output/logger.h"

#include <utf8proc.h>

#include <cstdint>
#include <iterator>

#include "internal/common/text.h"
#include "main/output/color.h"
#include "main/output/stdout.h"

namespace app::output {
namespace {

struct LevelName {
  std::string_view name{};
  int code = 0;  // 0: never coloured
  int style = 0;
};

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

static_assert(std::size(kLevelNames) == static_cast<std::size_t>(Level::kFatal) + 1);

constexpr Level kThreshold = Level::kError;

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

void AppendQuoted(std::string& out, std::string_view message) {
  out += '"';
  while (!message.empty()) {
    const auto b = static_cast<unsigned char>(message[0]);
    if (b >= 0x80) {
      char32_t cp;
      const std::size_t len = common::DecodeUtf8(message, cp);
      if (len == 0) {
        common::AppendHex(out, "\\x", b, 2);
        message.remove_prefix(1);
      } else {
        if (isPrintable(cp)) {
          out.append(message.data(), len);
        } else if (cp <= 0xffff) {
          common::AppendHex(out, "\\u", cp, 4);
        } else {
          common::AppendHex(out, "\\U", cp, 8);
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

void Logger::Fatal(std::string_view message, std::source_location where) {
  Log(Level::kFatal, message, where);
  // The process ends next: the record and whatever is queued before it must be out first.
  FlushOutput(kExitFlushWait);
}

void Logger::Log(Level level, std::string_view message, std::source_location where) {
  if (level != Level::kPlain && level < kThreshold) return;
  std::lock_guard lock(mu_);
  buf_.clear();
  render(buf_, level, message, where);
  WriteAll(fd_, buf_);
}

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
  if (message.empty() || message.back() != '\n') buf_ += '\n';
  WriteAll(fd_, buf_);
}

}  // namespace app::output

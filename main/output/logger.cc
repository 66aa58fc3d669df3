/*
 * Builds each log record in memory and hands it to WriteAll in one piece. Plain, Error and Fatal
 * pass their level and the caller's location to Log, which drops levels below the threshold and
 * renders into a buffer reused under the lock. Record calls the same render with a string of its
 * own, so it needs no lock.
 */
#include "main/output/logger.h"

#include <cstdint>
#include <iterator>

#include "internal/common/escaping.h"
#include "main/output/color.h"
#include "main/output/stdout.h"

namespace app::output {
namespace {

struct LevelName {
  std::string_view name{};
  int code = 0;  // 0: never coloured
  int style = 0;
};

// Indexed by the numeric value of Level, so the rows must keep the enum's order; the empty name
// belongs to kOff.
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

std::string_view baseName(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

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
  // kPlain is 0 and would fall below kError, so it is let through by name.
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
  // The code test keeps "-" free of escapes even when colour is on.
  AppendColored(out, name.name, name.code, name.style, color_ && name.code != 0);
  out += "\",\"prefix\":\"";
  out += kPrefix;
  out += "\",\"file\":\"";
  out += baseName(where.file_name());
  out += "\",\"line\":\"";
  out += std::to_string(where.line());
  out += "\",\"message\":";
  // Adds the surrounding quotes itself, so none are written here.
  common::AppendQuotedMessage(out, message);
  out += "}\n";
}

void ErrorLog::Write(std::string_view message) {
  std::lock_guard lock(mu_);
  buf_.clear();
  buf_ += kPrefix;
  buf_ += ": ";
  buf_ += message;
  // The empty test comes first because back() on an empty view is undefined.
  if (message.empty() || message.back() != '\n') buf_ += '\n';
  WriteAll(fd_, buf_);
}

}  // namespace app::output

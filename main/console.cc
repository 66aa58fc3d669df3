// Placeholder until this component lands.
#include "main/console.h"

#include "main/stdout.h"

namespace app {

bool IsTerminal(int) { return false; }
std::string Banner(bool) { return "\nhostpulse\n"; }
std::string ListeningLine(std::string_view address, bool) {
  return "⇨ http server started on " + std::string(address) + "\n";
}
std::string FormatDuration(std::chrono::nanoseconds d) { return std::to_string(d.count()) + "ns"; }
void AppendTime(std::string& out, std::chrono::system_clock::time_point, std::chrono::seconds) {
  out += "1970-01-01T00:00:00Z";
}
void AppendLocalNow(std::string& out) { AppendTime(out, {}, {}); }
void AppendQuoted(std::string& out, std::string_view message) {
  out += '"';
  out += message;
  out += '"';
}
std::string CaptureTrace(std::size_t) { return {}; }
void Logger::Plain(std::string_view message, std::source_location where) {
  Log(Level::kPlain, message, where);
}
void Logger::Error(std::string_view message, std::source_location where) {
  Log(Level::kError, message, where);
}
void Logger::Fatal(std::string_view message, std::source_location where) {
  Log(Level::kFatal, message, where);
}
void Logger::Log(Level, std::string_view message, std::source_location) {
  std::lock_guard lock(mu_);
  buf_.assign("{\"message\":");
  AppendQuoted(buf_, message);
  buf_ += "}\n";
  WriteAll(fd_, buf_);
}
void ErrorLog::Write(std::string_view message) {
  std::lock_guard lock(mu_);
  std::string line = std::string(kPrefix) + ": " + std::string(message) + "\n";
  WriteAll(fd_, line);
}
std::string RecoveryMessage(std::string_view error_text) {
  return "[PANIC RECOVER] " + std::string(error_text) + " \n";
}
std::string PanicServingMessage(std::string_view peer, std::string_view error_text) {
  return "http: panic serving " + std::string(peer) + ": " + std::string(error_text) + "\n";
}

}  // namespace app

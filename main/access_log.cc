// Placeholder until this component lands.
#include "main/access_log.h"

#include "main/stdout.h"

namespace app {

bool IsTrustedProxy(const boost::asio::ip::address&) { return false; }
std::string RemoteIp(std::string_view, std::string_view, const boost::asio::ip::address& peer) {
  return peer.to_string();
}
void AppendEscaped(std::string& out, std::string_view value) { out += value; }
void AppendAccessLine(std::string& out, const AccessEntry& e, std::chrono::system_clock::time_point,
                      std::chrono::seconds) {
  out += "{\"method\":\"";
  AppendEscaped(out, e.method);
  out += "\",\"status\":" + std::to_string(e.status) + "}\n";
}
void WriteAccessLine(int fd, const AccessEntry& e) {
  std::string line;
  // Both braces are zero values; AppendAccessLine leaves those parameters unnamed, so they do not
  // affect the line. The line is complete before WriteAll gets it in a single call.
  AppendAccessLine(line, e, {}, {});
  WriteAll(fd, line);
}

}  // namespace app

#include "main/output/access_log.h"

#include <array>

#include "internal/common/escaping.h"
#include "internal/common/text.h"
#include "main/output/stdout.h"
#include "main/output/timefmt.h"

namespace app::output {
namespace {

namespace ip = boost::asio::ip;

bool trustedV4(const ip::address_v4& a) {
  const std::array<unsigned char, 4> b = a.to_bytes();
  return b[0] == 127                              // loopback
         || b[0] == 10                            // private
         || (b[0] == 172 && (b[1] & 0xf0) == 16)  // private 172.16/12
         || (b[0] == 192 && b[1] == 168)          // private
         || (b[0] == 169 && b[1] == 254);         // link-local
}

bool trustedV6(const ip::address_v6& a) {
  if (a.is_v4_mapped()) return trustedV4(ip::make_address_v4(ip::v4_mapped, a));
  const std::array<unsigned char, 16> b = a.to_bytes();
  return a.is_loopback()                              // ::1
         || (b[0] & 0xfe) == 0xfc                     // unique local fc00::/7
         || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);  // link-local fe80::/10
}

// ASCII white space only: common::TrimSpace also takes Unicode spaces such as U+00A0, which in a
// forwarded address are not padding but part of a value that is passed on as it came.
std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

std::string_view stripBrackets(std::string_view s) {
  if (s.starts_with('[')) s.remove_prefix(1);
  if (s.ends_with(']')) s.remove_suffix(1);
  return s;
}

void appendQuotedValue(std::string& out, std::string_view value) {
  out += '"';
  common::AppendJsonEscaped(out, value);
  out += '"';
}

}  // namespace

bool IsTrustedProxy(const ip::address& peer) {
  return peer.is_v4() ? trustedV4(peer.to_v4()) : trustedV6(peer.to_v6());
}

std::string RemoteIp(std::string_view x_forwarded_for, std::string_view x_real_ip,
                     const ip::address& peer) {
  // Anyone can send these headers; only a proxy on our own side may name the
  // client with them.
  if (IsTrustedProxy(peer)) {
    if (!x_forwarded_for.empty()) {
      const auto comma = x_forwarded_for.find(',');
      if (comma != std::string_view::npos && comma > 0) {
        return std::string(stripBrackets(trimSpace(x_forwarded_for.substr(0, comma))));
      }
      return std::string(x_forwarded_for);
    }
    if (!x_real_ip.empty()) return std::string(stripBrackets(x_real_ip));
  }
  if (peer.is_v4()) {
    // Dotted quad by hand: inet_ntop formats through sprintf, a good part of a request's own work
    // (bench/README.md).
    const auto bytes = peer.to_v4().to_bytes();
    std::string out;
    out.reserve(15);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i != 0) out += '.';
      common::AppendDecimal(out, bytes[i]);
    }
    return out;
  }
  return peer.to_string();
}

void AppendAccessLine(std::string& out, const AccessEntry& e,
                      std::chrono::system_clock::time_point now, std::chrono::seconds utc_offset) {
  out += "{\"time\":\"";
  AppendTime(out, now, utc_offset);
  out += "\",\"id\":";
  appendQuotedValue(out, e.request_id);
  out += ",\"remote_ip\":";
  appendQuotedValue(out, RemoteIp(e.x_forwarded_for, e.x_real_ip, e.peer));
  out += ",\"host\":";
  appendQuotedValue(out, e.host);
  out += ",\"method\":";
  appendQuotedValue(out, e.method);
  out += ",\"uri\":";
  appendQuotedValue(out, e.uri);
  out += ",\"user_agent\":";
  appendQuotedValue(out, e.user_agent);
  out += ",\"status\":";
  out += std::to_string(e.status);
  out += ",\"error\":";
  appendQuotedValue(out, e.error);
  out += ",\"latency\":";
  out += std::to_string(e.latency.count());
  out += ",\"latency_human\":\"";
  out += FormatDuration(e.latency);
  out += "\",\"bytes_in\":";
  out += std::to_string(e.content_length.value_or(0));
  out += ",\"bytes_out\":";
  out += std::to_string(e.bytes_out);
  out += "}\n";
}

void WriteAccessLine(int fd, const AccessEntry& e) {
  thread_local std::string buf = [] {
    std::string s;
    s.reserve(256);
    return s;
  }();
  buf.clear();
  const auto now = std::chrono::system_clock::now();
  AppendAccessLine(buf, e, now, LocalUtcOffset(now));
  WriteAll(fd, buf);
  // A request with huge headers must not leave its buffer behind on every
  // thread.
  if (buf.capacity() > std::size_t{64} * 1024) {
    buf.clear();
    buf.shrink_to_fit();
    buf.reserve(256);
  }
}

}  // namespace app::output

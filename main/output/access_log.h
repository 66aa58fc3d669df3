#pragma once
// The access log: one JSON line per routed request (OPTIONS * and requests refused before routing
// have none), written after the answer, in one write. Every value taken from the request is
// escaped, so a line is always valid JSON whatever a client sends.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace app::output {

// What the access line is made of; views into the request stay valid while it is written.
struct AccessEntry {
  std::string_view request_id{};       // X-Request-Id of the request (first value), or empty
  std::string_view host{};             // Host header as received
  std::string_view method{};           // as received
  std::string_view uri{};              // request target as received
  std::string_view user_agent{};       // User-Agent, or empty
  std::string_view x_forwarded_for{};  // or empty
  std::string_view x_real_ip{};        // or empty
  std::optional<std::uint64_t> content_length{};  // parsed Content-Length; absent gives 0
  boost::asio::ip::address peer{};                // the connection's peer
  unsigned status = 200;
  std::string_view error{};  // empty when the answer names none
  std::chrono::nanoseconds latency{0};
  std::uint64_t bytes_out = 0;  // body bytes written
};

// True for loopback, private and link-local peers (IPv4-mapped IPv6 judged as IPv4): only these
// may name the client with X-Forwarded-For or X-Real-Ip.
[[nodiscard]] bool IsTrustedProxy(const boost::asio::ip::address& peer);

// The client address for the access line.
[[nodiscard]] std::string RemoteIp(std::string_view x_forwarded_for, std::string_view x_real_ip,
                                   const boost::asio::ip::address& peer);

// Renders the line (with its closing line feed) for the given time and zone offset.
void AppendAccessLine(std::string& out, const AccessEntry& e,
                      std::chrono::system_clock::time_point now, std::chrono::seconds utc_offset);

// Renders the line for the current local time and writes it to `fd` in one write, from a
// per-thread buffer reused from request to request.
void WriteAccessLine(int fd, const AccessEntry& e);

}  // namespace app::output

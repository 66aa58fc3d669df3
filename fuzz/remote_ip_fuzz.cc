// The client address of the access line. Input: one byte selecting IPv4 or IPv6, the peer's
// address bytes, then X-Forwarded-For and X-Real-Ip separated by a NUL byte. The peer must be
// judged trusted exactly for loopback, private and link-local addresses (IPv4-mapped IPv6 as
// IPv4); an untrusted peer always gets its own address, and a trusted one the header rules.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "fuzz/fuzz_util.h"
#include "main/output/access_log.h"

namespace {

namespace ip = boost::asio::ip;

bool trustedV4(const ip::address_v4::bytes_type& a) {
  return a[0] == 127 || a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) ||
         (a[0] == 192 && a[1] == 168) || (a[0] == 169 && a[1] == 254);
}

bool trusted(const ip::address& peer) {
  if (peer.is_v4()) return trustedV4(peer.to_v4().to_bytes());
  const ip::address_v6 v6 = peer.to_v6();
  if (v6.is_v4_mapped()) return trustedV4(ip::make_address_v4(ip::v4_mapped, v6).to_bytes());
  const auto a = v6.to_bytes();
  return v6.is_loopback() || (a[0] & 0xFE) == 0xFC || (a[0] == 0xFE && (a[1] & 0xC0) == 0x80);
}

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view stripBrackets(std::string_view s) {
  if (s.starts_with('[')) s.remove_prefix(1);
  if (s.ends_with(']')) s.remove_suffix(1);
  return s;
}

// The header rules for a peer that may name the client.
std::string fromHeaders(std::string_view xff, std::string_view xri, const std::string& peer) {
  if (!xff.empty()) {
    const std::size_t comma = xff.find(',');
    if (comma == std::string_view::npos || comma == 0) return std::string(xff);
    std::string_view first = xff.substr(0, comma);
    while (!first.empty() && isAsciiSpace(first.front())) first.remove_prefix(1);
    while (!first.empty() && isAsciiSpace(first.back())) first.remove_suffix(1);
    return std::string(stripBrackets(first));
  }
  if (!xri.empty()) return std::string(stripBrackets(xri));
  return peer;
}

bool hasNonAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool v6 = (data[0] & 1) != 0;
  const std::size_t addr_len = v6 ? 16 : 4;
  if (size < 1 + addr_len) return 0;
  ip::address peer;
  if (v6) {
    ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), data + 1, 16);
    peer = ip::address_v6(bytes);
  } else {
    ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), data + 1, 4);
    peer = ip::address_v4(bytes);
  }
  const auto headers = fuzz::Split(fuzz::AsView(data + 1 + addr_len, size - 1 - addr_len), '\0', 2);
  const std::string_view xff = headers[0];
  const std::string_view xri = headers.size() > 1 ? headers[1] : std::string_view{};

  const bool is_trusted = app::output::IsTrustedProxy(peer);
  fuzz::Check(is_trusted == trusted(peer), "trusted-proxy judgement", peer.to_string());

  const std::string got = app::output::RemoteIp(xff, xri, peer);
  // The peer's own text; an IPv4-mapped peer may also be shown in its IPv4 form.
  const std::string own = peer.to_string();
  std::string own_v4 = own;
  if (peer.is_v6() && peer.to_v6().is_v4_mapped()) {
    own_v4 = ip::make_address_v4(ip::v4_mapped, peer.to_v6()).to_string();
  }
  if (!is_trusted || (xff.empty() && xri.empty())) {
    fuzz::Check(got == own || got == own_v4, "client address is not the peer", got + " vs " + own);
    return 0;
  }
  // Trimming beyond ASCII white space is a free choice, so only ASCII headers are compared.
  if (hasNonAscii(xff)) return 0;
  const std::string want = fromHeaders(xff, xri, own);
  // Falling back to the peer for a header value that is no address at all is also sound.
  boost::system::error_code ec;
  (void)ip::make_address(want, ec);
  const bool may_fall_back = want.empty() || ec;
  fuzz::Check(got == want || (may_fall_back && (got == own || got == own_v4)),
              "client address from headers", got + "  want  " + want);
  return 0;
}

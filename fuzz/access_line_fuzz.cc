// Access-line rendering for arbitrary request values. Input: a fixed block of numbers (peer,
// status, sizes, latency, clock), then the string values separated by NUL bytes. Every escaped
// value must read back, inside quotes, as a JSON string equal to the value (invalid UTF-8 bytes
// as U+FFFD, one per byte), escaping what must not stand raw and nothing else; the whole line
// must be one JSON object with the template's keys in order, closed by its only line feed.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "fuzz/fuzz_util.h"
#include "internal/common/escaping.h"
#include "main/output/access_log.h"

namespace {

namespace ip = boost::asio::ip;
using std::chrono::nanoseconds;
using std::chrono::seconds;

std::size_t count(std::string_view s, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = s.find(what); at != std::string_view::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// What may stand escaped: the short forms JSON needs, \u00xx in lower-case hex for the other
// control bytes, the HTML-sensitive <, > and &, the two line separators JavaScript rejects, and
// U+FFFD for bytes that are not UTF-8. Everything else stays as it was.
bool mayEscape(std::string_view esc) {
  if (esc == "\\\"" || esc == "\\\\" || esc == "\\n" || esc == "\\r" || esc == "\\t") return true;
  if (esc.size() != 6 || !esc.starts_with("\\u")) return false;
  unsigned v = 0;
  for (char c : esc.substr(2)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  if (v < 0x20) return v != '\n' && v != '\r' && v != '\t';
  return v == '<' || v == '>' || v == '&' || v == 0x2028 || v == 0x2029 || v == 0xfffd;
}

// The escaped text reads back, inside quotes, as the value (invalid UTF-8 bytes as U+FFFD, one
// per byte), holds none of the bytes that must not stand raw, and escapes nothing else.
void checkEscaped(std::string_view value) {
  std::string out = "prefix";  // appends, never replaces
  common::AppendJsonEscaped(out, value);
  fuzz::Check(out.starts_with("prefix"), "AppendJsonEscaped replaced the buffer");
  const std::string_view esc = std::string_view(out).substr(6);
  const auto json = fuzz::JsonReader::Parse("\"" + std::string(esc) + "\"");
  if (!json) fuzz::Fail("escaped value is not a JSON string body", esc);
  const std::string decoded = fuzz::ReplaceInvalidUtf8(value);
  fuzz::Check(json->text == decoded, "escaped value reads back wrong", esc);

  std::size_t escaped_replacements = 0;
  for (std::size_t i = 0; i < esc.size();) {
    const auto c = static_cast<unsigned char>(esc[i]);
    if (c == '\\') {
      const std::size_t len = i + 1 < esc.size() && esc[i + 1] == 'u' ? 6 : 2;
      const std::string_view e = esc.substr(i, len);
      fuzz::Check(mayEscape(e), "escape of a character that stands raw", e);
      if (e == "\\ufffd") ++escaped_replacements;
      i += len;
      continue;
    }
    fuzz::Check(c >= 0x20 && c != '<' && c != '>' && c != '&', "raw byte that must be escaped",
                esc);
    const std::string_view rest = esc.substr(i);
    fuzz::Check(!rest.starts_with("\u2028") && !rest.starts_with("\u2029"), "raw line separator",
                esc);
    ++i;
  }
  // U+FFFD that was in the value as text stays as it was.
  fuzz::Check(escaped_replacements == count(decoded, "\ufffd") - count(value, "\ufffd"),
              "U+FFFD escaped for valid text", esc);
}

std::string twoDigits(long v) {
  return std::string(1, char('0' + v / 10)) + char('0' + v % 10);
}

// The time form: local civil time, fraction without trailing zeros, Z or +hh:mm.
std::string timeForm(std::chrono::system_clock::time_point now, seconds offset) {
  using namespace std::chrono;
  const auto local = time_point_cast<nanoseconds>(now) + offset;
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const auto tod = local - day;
  const long secs = static_cast<long>(duration_cast<seconds>(tod).count());
  long frac = static_cast<long>((tod - seconds(secs)).count());
  std::string out = std::to_string(static_cast<int>(ymd.year()));
  while (out.size() < 4) out.insert(0, "0");
  out += "-" + twoDigits(static_cast<unsigned>(ymd.month())) + "-" +
         twoDigits(static_cast<unsigned>(ymd.day())) + "T" + twoDigits(secs / 3600) + ":" +
         twoDigits(secs / 60 % 60) + ":" + twoDigits(secs % 60);
  if (frac != 0) {
    std::string f = std::to_string(frac);
    f.insert(0, 9 - f.size(), '0');
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  const long off = static_cast<long>(offset.count());
  if (off == 0) return out + "Z";
  const long a = off < 0 ? -off : off;
  return out + (off < 0 ? "-" : "+") + twoDigits(a / 3600) + ":" + twoDigits(a / 60 % 60);
}

std::string withFraction(std::uint64_t whole, std::uint64_t frac, int digits) {
  std::string f = std::to_string(frac);
  f.insert(0, static_cast<std::size_t>(digits) - f.size(), '0');
  while (!f.empty() && f.back() == '0') f.pop_back();
  return std::to_string(whole) + (f.empty() ? "" : "." + f);
}

// The duration form: 0s, ns, µs, ms below a second, then h, m and s.
std::string durationForm(std::uint64_t ns) {
  if (ns == 0) return "0s";
  if (ns < 1000) return std::to_string(ns) + "ns";
  if (ns < 1000000) return withFraction(ns / 1000, ns % 1000, 3) + "\u00b5s";
  if (ns < 1000000000) return withFraction(ns / 1000000, ns % 1000000, 6) + "ms";
  const std::uint64_t secs = ns / 1000000000;
  const std::uint64_t h = secs / 3600, m = secs / 60 % 60;
  std::string out;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  return out + withFraction(secs % 60, ns % 1000000000, 9) + "s";
}

struct Block {
  std::uint8_t flags = 0;  // bit 0: IPv6 peer, bit 1: Content-Length present
  std::uint8_t peer[16] = {};
  std::uint16_t status = 0;
  std::uint64_t content_length = 0;
  std::uint64_t latency = 0;
  std::uint64_t bytes_out = 0;
  std::uint64_t clock = 0;
  std::int32_t offset = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Block b;
  const std::size_t fixed = std::min(size, sizeof b);
  std::memcpy(&b, data, fixed);
  const auto strings = fuzz::Split(fuzz::AsView(data + fixed, size - fixed), '\0', 8);
  const auto piece = [&](std::size_t i) {
    return i < strings.size() ? strings[i] : std::string_view{};
  };
  for (std::string_view s : strings) checkEscaped(s);

  app::output::AccessEntry e;
  e.request_id = piece(0);
  e.host = piece(1);
  e.method = piece(2);
  e.uri = piece(3);
  e.user_agent = piece(4);
  e.x_forwarded_for = piece(5);
  e.x_real_ip = piece(6);
  e.error = piece(7);
  if (b.flags & 2) e.content_length = b.content_length;
  if (b.flags & 1) {
    ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), b.peer, 16);
    e.peer = ip::address_v6(bytes);
  } else {
    ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), b.peer, 4);
    e.peer = ip::address_v4(bytes);
  }
  e.status = 100 + b.status % 900u;
  e.latency = nanoseconds(static_cast<std::int64_t>(b.latency >> 1));
  e.bytes_out = b.bytes_out;
  // Clock within 1970..2200 and zone offsets of whole minutes up to 16 hours: what a host shows.
  const auto now = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          nanoseconds(static_cast<std::int64_t>(b.clock % 7258118400000000000ull))));
  const seconds offset(static_cast<std::int64_t>(b.offset % (16 * 60 + 1)) * 60);

  std::string line = "kept";
  app::output::AppendAccessLine(line, e, now, offset);
  fuzz::Check(line.starts_with("kept"), "AppendAccessLine replaced the buffer");
  line.erase(0, 4);
  fuzz::Check(!line.empty() && line.back() == '\n', "line does not end with a line feed", line);
  line.pop_back();
  fuzz::Check(line.find('\n') == std::string::npos, "line feed inside the line", line);
  const auto json = fuzz::JsonReader::Parse(line);
  if (!json || json->kind != fuzz::Json::Kind::kObject) {
    fuzz::Fail("access line is not a JSON object", line);
  }

  const char* const keys[] = {"time",          "id",         "remote_ip", "host",  "method",
                              "uri",           "user_agent", "status",    "error", "latency",
                              "latency_human", "bytes_in",   "bytes_out"};
  fuzz::Check(json->keys.size() == std::size(keys), "access line member count", line);
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    fuzz::Check(json->keys[i] == keys[i], "access line key order", line);
  }
  const auto str = [&](const char* key, std::string_view want) {
    const fuzz::Json* v = json->Member(key);
    fuzz::Check(v->kind == fuzz::Json::Kind::kString, key, line);
    fuzz::Check(v->text == fuzz::ReplaceInvalidUtf8(want), key, line);
  };
  const auto num = [&](const char* key, std::uint64_t want) {
    const fuzz::Json* v = json->Member(key);
    fuzz::Check(v->kind == fuzz::Json::Kind::kNumber && v->text == std::to_string(want), key, line);
  };
  str("time", timeForm(now, offset));
  str("id", e.request_id);
  str("remote_ip", app::output::RemoteIp(e.x_forwarded_for, e.x_real_ip, e.peer));
  str("host", e.host);
  str("method", e.method);
  str("uri", e.uri);
  str("user_agent", e.user_agent);
  num("status", e.status);
  str("error", e.error);
  num("latency", static_cast<std::uint64_t>(e.latency.count()));
  str("latency_human", durationForm(static_cast<std::uint64_t>(e.latency.count())));
  num("bytes_in", e.content_length.value_or(0));
  num("bytes_out", e.bytes_out);
  return 0;
}

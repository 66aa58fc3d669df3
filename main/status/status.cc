/*
 * Builds the status document by appending to one string in a fixed order, with the commas and
 * braces between members held in the literals. Doubles go through AppendNumber, whose error ends
 * the call and drops the partly built text. A caller therefore gets either a whole document or an
 * error, never a fragment.
 */
#include "main/status/status.h"

#include <string_view>
#include <utility>

#include "main/status/json.h"

namespace app::status {

namespace {

// Keys and punctuation of the fixed layout; 33 numbers at most fill the rest.
constexpr std::size_t kReserve = 192 + 16 * 20 + 4 * kMaxNumberChars;

// `key` is raw text that brings its own leading comma, quotes and colon, as in `,"mem":`; nothing
// is added or escaped here.
void appendCurrentTotal(std::string& out, std::string_view key, const Status::CurrentTotal& ct) {
  out += key;
  out += "{\"current\":";
  AppendUnsigned(out, ct.Current);
  out += ",\"total\":";
  AppendUnsigned(out, ct.Total);
  out += '}';
}

}  // namespace

std::expected<std::string, common::Error> MarshalStatus(const Status& s) {
  std::string out;
  out.reserve(kReserve);
  out += "{\"cpu\":";
  if (auto r = AppendNumber(out, s.Cpu); !r) return std::unexpected(std::move(r.error()));
  appendCurrentTotal(out, ",\"mem\":", s.Mem);
  appendCurrentTotal(out, ",\"swap\":", s.Swap);
  appendCurrentTotal(out, ",\"disk\":", s.Disk);
  out += ",\"uptime\":";
  AppendUnsigned(out, s.Uptime);
  out += ",\"loads\":";
  if (s.Loads) {
    // Starts as the bracket and becomes a comma after its first use, so 1, 2, 3 gives [1,2,3]. The
    // opening bracket depends on the array never being empty.
    char sep = '[';
    for (const double load : *s.Loads) {
      out += sep;
      sep = ',';
      if (auto r = AppendNumber(out, load); !r) return std::unexpected(std::move(r.error()));
    }
    out += ']';
  } else {
    out += "null";
  }
  out += ",\"tcpCount\":";
  AppendSigned(out, s.TcpCount);
  out += ",\"udpCount\":";
  AppendSigned(out, s.UdpCount);
  out += ",\"netIO\":{\"up\":";
  AppendUnsigned(out, s.NetIO.Up);
  out += ",\"down\":";
  AppendUnsigned(out, s.NetIO.Down);
  out += "},\"netTraffic\":{\"sent\":";
  AppendUnsigned(out, s.NetTraffic.Sent);
  out += ",\"recv\":";
  AppendUnsigned(out, s.NetTraffic.Recv);
  out += ",\"sentM\":";
  AppendUnsigned(out, s.NetTraffic.SentM);
  out += ",\"recvM\":";
  AppendUnsigned(out, s.NetTraffic.RecvM);
  out += "}}";
  return out;
}

}  // namespace app::status

// The udp_queues collector's reader on an arbitrary socket table. Whatever the bytes: no crash, an
// error names the file and its line. For plain ASCII files a model gives the wrapping sums of the
// queues, or the failing line.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/collector_model.h"
#include "main/metrics/collectors/udp_queues.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = fuzz::WriteInput("net/udp", data, size);
  const auto got = app::metrics::ReadUdpQueues(path);
  fuzz::CheckReadOfExisting(got, path);

  const std::string_view file = fuzz::AsView(data, size);
  if (!fuzz::IsPlainText(file)) return 0;
  const auto lines = fuzz::TerminatedLines(file);
  std::uint64_t tx = 0, rx = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto f = fuzz::FieldsAscii(lines[i]);
    if (f.empty()) continue;
    const std::size_t colon = f.size() >= 5 ? f[4].find(':') : std::string_view::npos;
    const auto t =
        colon != std::string_view::npos ? fuzz::HexModel(f[4].substr(0, colon)) : std::nullopt;
    const auto r = t ? fuzz::HexModel(f[4].substr(colon + 1)) : std::nullopt;
    if (!r) {
      fuzz::CheckFailsAt(got, path, i + 1);
      return 0;
    }
    tx += *t;
    rx += *r;
  }
  if (!got) fuzz::Fail("a well-formed file failed", got.error().message);
  const std::optional<app::metrics::UdpQueues>& queues = *got;
  if (!queues) fuzz::Fail("an existing file read as missing");
  fuzz::Check(queues->Tx == tx && queues->Rx == rx, "queue sums");
  return 0;
}

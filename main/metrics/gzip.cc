#include "main/metrics/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

namespace app::metrics {
namespace {

// A compressor and what it holds: zlib's state points back at the stream, which therefore never
// moves.
struct DeflateEnd {
  void operator()(z_stream* zs) const {
    deflateEnd(zs);
    delete zs;
  }
};
using Deflater = std::unique_ptr<z_stream, DeflateEnd>;

// Compressors kept between scrapes. Setting one up takes some 270 KiB, which the allocator maps
// afresh and the kernel faults in and unmaps again at every scrape (and unmapping interrupts the
// other threads of the process); kept, a compressor costs only its reset. A few are kept at most,
// so concurrent scrapes hold a bounded amount of memory for good; beyond that they are made and
// ended one by one.
constexpr std::size_t kKeptDeflaters = 2;

struct Kept {
  Deflater deflater;
  int level;
};

std::mutex kept_mu;
std::vector<Kept> kept;  // under kept_mu

Deflater takeDeflater(int level) {
  std::optional<Kept> k;
  {
    const std::lock_guard lock(kept_mu);
    if (!kept.empty()) {
      k = std::move(kept.back());
      kept.pop_back();
    }
  }
  if (k && deflateReset(k->deflater.get()) == Z_OK &&
      (k->level == level || deflateParams(k->deflater.get(), level, Z_DEFAULT_STRATEGY) == Z_OK)) {
    return std::move(k->deflater);
  }
  Deflater d(new z_stream{});
  // 16 + 15: a gzip header and trailer around a 32 KiB window. Smaller windows pack a scrape
  // nearly as well but slide their window and hash table so often that they cost more.
  if (deflateInit2(d.get(), level, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return nullptr;  // deflateEnd of a stream that never started frees nothing and is harmless
  }
  return d;
}

void giveBack(Deflater d, int level) {
  const std::lock_guard lock(kept_mu);
  if (kept.size() < kKeptDeflaters) kept.push_back({std::move(d), level});
}

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool equalsFolded(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return lower(x) == lower(y);
  });
}

// A qvalue in thousandths: "0", "0.5", "1", "1.000"; nothing when malformed.
std::optional<int> parseQ(std::string_view s) {
  if (s.empty() || (s[0] != '0' && s[0] != '1')) return std::nullopt;
  int whole = s[0] - '0';
  int thousandths = whole * 1000;
  if (s.size() == 1) return thousandths;
  if (s[1] != '.' || s.size() > 5) return std::nullopt;
  int scale = 100;
  for (const char c : s.substr(2)) {
    if (c < '0' || c > '9' || (whole == 1 && c != '0')) return std::nullopt;
    thousandths += (c - '0') * scale;
    scale /= 10;
  }
  return thousandths;
}

}  // namespace

bool PrefersGzip(std::string_view accept_encoding) {
  std::optional<int> gzip, identity, any;
  std::string_view rest = accept_encoding;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view element = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const auto semi = element.find(';');
    const std::string_view coding = trim(element.substr(0, semi));
    if (coding.empty()) continue;
    std::optional<int> q = 1000;
    std::string_view params =
        semi == std::string_view::npos ? std::string_view() : element.substr(semi + 1);
    while (!params.empty()) {
      const auto next = params.find(';');
      const std::string_view param = trim(params.substr(0, next));
      params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
      const auto eq = param.find('=');
      if (eq != std::string_view::npos && equalsFolded(trim(param.substr(0, eq)), "q")) {
        q = parseQ(trim(param.substr(eq + 1)));
      }
    }
    if (!q) continue;
    std::optional<int>* slot = nullptr;
    if (equalsFolded(coding, "gzip") || equalsFolded(coding, "x-gzip")) {
      slot = &gzip;
    } else if (equalsFolded(coding, "identity")) {
      slot = &identity;
    } else if (coding == "*") {
      slot = &any;
    }
    if (slot != nullptr) *slot = std::max(slot->value_or(0), *q);
  }
  const int q_gzip = gzip.value_or(any.value_or(0));
  // Identity is always acceptable, but a preference only where the header gives it one.
  const int q_identity = identity.value_or(any.value_or(0));
  return q_gzip > 0 && q_gzip >= q_identity;
}

std::optional<std::string> Gzip(std::string_view text, int level) {
  if (text.size() > std::numeric_limits<uInt>::max() / 2) return std::nullopt;
  Deflater deflater = takeDeflater(level);
  if (!deflater) return std::nullopt;
  z_stream& zs = *deflater;
  std::string out(deflateBound(&zs, static_cast<uLong>(text.size())), '\0');
  // zlib's interface is not const-correct; it only reads the input.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int done = deflate(&zs, Z_FINISH);
  const auto written = static_cast<std::size_t>(zs.total_out);
  giveBack(std::move(deflater), level);
  if (done != Z_STREAM_END) return std::nullopt;
  out.resize(written);
  return out;
}

}  // namespace app::metrics

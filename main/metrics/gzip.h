#pragma once
// gzip for scrapes: whether the scraper's Accept-Encoding takes it, and the compression itself
// through zlib. Prometheus asks for gzip at every scrape.

#include <optional>
#include <string>
#include <string_view>

namespace app::metrics {

// zlib's level for scrapes. A default scrape of 54 KB packs at level 1 to 10.4 KB for 1.9 M
// instructions, at level 6 (zlib's default) to 9.1 KB for 4.6 M, at level 9 to 9.0 KB for 6.7 M:
// a seventh more bytes for less than half the CPU. bench/gzip.sh has the figures.
inline constexpr int kGzipLevel = 1;

// True when an answer compressed with gzip is acceptable and preferred to an uncompressed one,
// by the q-values of an Accept-Encoding value (RFC 9110 12.5.3): gzip (or x-gzip, or * when
// neither is listed) must have a q above 0 and at least that of identity where identity has one
// (listed, or through *). Names are matched in any case; an element whose q-value is malformed is
// ignored. An empty value asks for no coding.
[[nodiscard]] bool PrefersGzip(std::string_view accept_encoding);

// `text` as one gzip member at `level`, or nothing when zlib cannot compress (out of memory).
[[nodiscard]] std::optional<std::string> Gzip(std::string_view text, int level);

}  // namespace app::metrics

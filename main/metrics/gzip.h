#pragma once
// gzip for scrapes: whether the scraper's Accept-Encoding takes it, and the compression itself
// through zlib. Prometheus asks for gzip at every scrape.

#include <optional>
#include <string>
#include <string_view>

namespace app::metrics {

// zlib's level for scrapes. Level 1 packs a default scrape to about a seventh of its size for a
// fraction of what higher levels cost; see bench/gzip.sh for the figures behind the choice.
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

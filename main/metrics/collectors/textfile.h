#pragma once
// The textfile collector: every *.prom file of one directory merged into the scrape, as node
// exporter's textfile collector merges them, with node_textfile_mtime_seconds{file} for each file
// taken and node_textfile_scrape_error. A file is taken whole or not at all: one that does not
// read strictly as the text format, carries timestamps, or clashes with a family the scrape
// writes (or with one of a file taken before it, by type, HELP or a series given twice) is left
// out, with one line saying why, and sets the error to 1. The scrape itself never fails for a
// file.

#include <cstddef>

namespace app::metrics {

// Bounds on what one scrape reads, far beyond real text files: a file larger or longer than this
// is left out, and so are the files past the count or past the bytes of all files together.
inline constexpr std::size_t kMaxTextfileBytes = std::size_t{4} << 20;
inline constexpr std::size_t kMaxTextfileLines = 100'000;
inline constexpr std::size_t kMaxTextfiles = 1'000;
inline constexpr std::size_t kMaxTextfileTotalBytes = std::size_t{16} << 20;

}  // namespace app::metrics

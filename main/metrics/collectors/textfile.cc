#include "main/metrics/collectors/textfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/escaping.h"
#include "internal/common/text.h"
#include "main/metrics/registry.h"
#include "main/metrics/sources.h"
#include "main/metrics/text_format.h"
#include "main/output/logger.h"
#include "main/output/stdout.h"

namespace app::metrics::collectors {
namespace {

constexpr Family kMtime{"node_textfile_mtime_seconds", Type::kGauge,
                        "When each text file taken into this scrape was last changed, in seconds "
                        "since the Unix epoch."};
constexpr Family kError{"node_textfile_scrape_error", Type::kGauge,
                        "1 when a text file or the directory could not be taken whole into this "
                        "scrape, else 0."};
constexpr std::string_view kFailure = "get text file failed:";

// One file read whole.
struct File {
  std::string path;
  std::int64_t mtime = 0;
  std::string text;
};

// `path` for a log line: quoted, so that any byte of a file's name stays on the line.
std::string shown(std::string_view path) {
  std::string out;
  common::AppendQuotedMessage(out, path);
  return out;
}

void report(int log_fd, std::string_view path, std::string_view why) {
  output::WriteFailureLine(log_fd, kFailure, common::Error{common::ErrorKind::kParse, shown(path) + ": " + std::string(why)});
}

bool isUtf8(std::string_view s) {
  while (!s.empty()) {
    char32_t cp = 0;
    const std::size_t n = common::DecodeUtf8(s, cp);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

// File `name` of the directory `dir_fd`, read without ever blocking and only when it is a regular
// file within the bounds; `budget` is what all files of the scrape may still take.
std::expected<File, std::string> readFile(int dir_fd, const std::string& path,
                                          const std::string& name, std::size_t& budget) {
  // Only a regular file is opened at all: opening a device can act on it (a tape rewinds, a serial
  // line hangs up), and opening a FIFO releases a writer waiting on it.
  struct stat before {};
  if (::fstatat(dir_fd, name.c_str(), &before, 0) != 0) {
    return std::unexpected("stat: " + common::ErrnoText(errno));
  }
  if (!S_ISREG(before.st_mode)) return std::unexpected(std::string("not a regular file"));
  // O_NONBLOCK: should a FIFO take the file's place meanwhile, opening it must not wait.
  const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected("open: " + common::ErrnoText(errno));
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected("stat: " + common::ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  const std::size_t limit = std::min(kMaxTextfileBytes, budget);
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    return std::unexpected(st.st_size > static_cast<off_t>(kMaxTextfileBytes)
                               ? "larger than " + std::to_string(kMaxTextfileBytes) + " bytes"
                               : std::string("beyond the bytes all text files may take together"));
  }
  File file{path, st.st_mtim.tv_sec, {}};
  // The size may change while the file is read: read to its end, but never past the limit.
  file.text.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == file.text.size()) {
      if (got > limit) break;
      file.text.resize(std::min(2 * got, limit + 1));
    }
    const ssize_t n = ::read(fd, file.text.data() + got, file.text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected("read: " + common::ErrnoText(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) return std::unexpected("grew past " + std::to_string(limit) + " bytes");
  file.text.resize(got);
  budget -= got;
  return file;
}

// The names of `dir`'s *.prom files, sorted, or why they cannot be listed.
std::expected<std::vector<std::string>, std::string> listFiles(DIR* dir) {
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name.ends_with(".prom")) {
      // A listing stops somewhere: far more names than files are read is enough to say so.
      if (names.size() > 4 * kMaxTextfiles) break;
      names.emplace_back(name);
    }
  }
  if (errno != 0) return std::unexpected("read: " + common::ErrnoText(errno));
  std::sort(names.begin(), names.end());
  return names;
}

// A family as the merged text files give it.
struct Merged {
  Type type = Type::kUntyped;
  std::optional<std::string> help;
  std::vector<std::string_view> paths;  // the files that have it
  std::vector<const TextSample*> samples;
};

Type typeOf(std::string_view type) {
  if (type == "counter") return Type::kCounter;
  if (type == "gauge") return Type::kGauge;
  if (type == "histogram") return Type::kHistogram;
  if (type == "summary") return Type::kSummary;
  return Type::kUntyped;
}

// What the files taken so far hold, and the names the rest of the scrape writes.
class Merger {
 public:
  explicit Merger(std::set<std::string, std::less<>> reserved) : reserved_(std::move(reserved)) {}

  // Takes the families of the file at `path` whole, or none of them with the reason.
  std::optional<std::string> Take(std::string_view path, const std::vector<TextFamily>& families) {
    std::vector<std::string> keys;
    std::map<std::string_view, std::string_view> owners;  // this file's sample names
    for (const TextFamily& f : families) {
      if (reserved_.contains(f.name)) return f.name + " is a family the scrape writes itself";
      const Type type = typeOf(f.type);
      if (const auto it = merged_.find(f.name); it != merged_.end()) {
        if (it->second.type != type) {
          return f.name + " is " + std::string(TypeName(type)) + " here but " +
                 std::string(TypeName(it->second.type)) + " in " + shown(it->second.paths[0]);
        }
        if (f.help && it->second.help && *f.help != *it->second.help) {
          return f.name + " has another HELP text in " + shown(it->second.paths[0]);
        }
      }
      for (const TextSample& s : f.samples) {
        if (s.timestamp_ms) return s.name + " has a timestamp, which a text file may not carry";
        if (s.name != f.name && reserved_.contains(s.name)) {
          return s.name + " is a family the scrape writes itself";
        }
        const auto owner = owners_.find(s.name);
        if (owner != owners_.end() && owner->second != f.name) {
          return s.name + " belongs to " + owner->second + " in an earlier file";
        }
        if (const auto [mine, added] = owners.emplace(s.name, f.name); mine->second != f.name) {
          return s.name + " belongs to both " + std::string(mine->second) + " and " + f.name;
        }
        std::string key = SeriesKey(s);
        if (series_.contains(key)) return "a series of " + s.name + " comes in an earlier file too";
        keys.push_back(std::move(key));
      }
    }
    for (const TextFamily& f : families) {
      Merged& m = merged_[f.name];
      m.type = typeOf(f.type);
      if (!m.help && f.help) m.help = *f.help;
      m.paths.push_back(path);
      for (const TextSample& s : f.samples) m.samples.push_back(&s);
    }
    for (const auto& [sample, family] : owners) owners_.emplace(sample, family);
    for (std::string& key : keys) series_.insert(std::move(key));
    return std::nullopt;
  }

  void Write(Exposition& out) const {
    std::vector<Label> labels;
    for (const auto& [name, m] : merged_) {
      std::string help;
      if (m.help) {
        help = *m.help;
      } else {
        help = m.paths.size() == 1 ? "Read from the text file " : "Read from the text files ";
        for (std::size_t i = 0; i < m.paths.size(); ++i) {
          if (i > 0) help += ", ";
          help += m.paths[i];
        }
        help += '.';
      }
      out.Begin(Family{name, m.type, help});
      for (const TextSample* s : m.samples) {
        labels.clear();
        for (const auto& [label, value] : s->labels) labels.push_back({label, value});
        out.AddSuffixed(std::string_view(s->name).substr(name.size()), labels, valueOf(*s));
      }
    }
  }

 private:
  // Whole numbers as written keep every digit; the rest as doubles.
  static Value valueOf(const TextSample& s) {
    const std::string_view text = s.value_text;
    if (!text.empty() && text.size() <= 20 &&
        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      std::uint64_t v = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec == std::errc() && end == text.data() + text.size()) return v;
    }
    return s.value;
  }

  std::set<std::string, std::less<>> reserved_;
  std::map<std::string, Merged, std::less<>> merged_;
  std::map<std::string, std::string, std::less<>> owners_;  // sample name -> its family
  std::set<std::string> series_;
};

}  // namespace

std::expected<void, common::Error> Textfile(Context& ctx) {
  std::string dir_path = ctx.settings.textfile_directory;
  if (dir_path.empty()) {
    ctx.out.Single(kError, 0);
    return {};
  }
  while (dir_path.size() > 1 && dir_path.ends_with('/')) dir_path.pop_back();
  bool failed = false;
  std::deque<File> files;                      // stays put while the merger points into it
  std::deque<std::vector<TextFamily>> parsed;  // likewise

  const int dir_fd = ::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  DIR* dir = dir_fd < 0 ? nullptr : ::fdopendir(dir_fd);
  if (dir == nullptr) {
    if (errno == ENOENT && !ctx.settings.textfile_directory_required) {
      ctx.out.Single(kError, 0);
      return {};
    }
    report(ctx.log_fd, dir_path, "open: " + common::ErrnoText(errno));
    if (dir_fd >= 0) ::close(dir_fd);
    ctx.out.Single(kError, 1);
    return {};
  }
  auto names = listFiles(dir);
  if (!names) {
    report(ctx.log_fd, dir_path, names.error());
    failed = true;
  } else if (names->size() > kMaxTextfiles) {
    report(ctx.log_fd, dir_path,
           "more than " + std::to_string(kMaxTextfiles) + " files: only the first are read");
    names->resize(kMaxTextfiles);
    failed = true;
  }
  // The scrape's own names, gathered only when there are files to clash with them: in a scrape
  // of every collector that cost more than most collectors do.
  std::set<std::string, std::less<>> reserved;
  if (names && !names->empty()) {
    reserved = {std::string(kMtime.name), std::string(kError.name)};
    for (const auto& w : ctx.out.Families()) reserved.emplace(w.name);
    for (const std::string_view name : ctx.later_families) reserved.emplace(name);
  }
  Merger merger(std::move(reserved));
  std::size_t budget = kMaxTextfileTotalBytes;
  for (const std::string& name : names ? *names : std::vector<std::string>()) {
    const std::string path = JoinPath(dir_path == "/" ? "" : dir_path, name);
    if (!isUtf8(name)) {
      report(ctx.log_fd, path, "the name is not UTF-8");
      failed = true;
      continue;
    }
    auto file = readFile(dir_fd, path, name, budget);
    if (!file) {
      report(ctx.log_fd, path, file.error());
      failed = true;
      continue;
    }
    if (std::count(file->text.begin(), file->text.end(), '\n') >
        static_cast<std::ptrdiff_t>(kMaxTextfileLines)) {
      report(ctx.log_fd, path, "more than " + std::to_string(kMaxTextfileLines) + " lines");
      failed = true;
      continue;
    }
    auto families = ParseText(file->text, false);
    if (!families) {
      report(ctx.log_fd, path, families.error().message);
      failed = true;
      continue;
    }
    const File& kept = files.emplace_back(std::move(*file));
    const auto& taken = parsed.emplace_back(std::move(*families));
    if (const auto clash = merger.Take(kept.path, taken)) {
      report(ctx.log_fd, kept.path, *clash);
      failed = true;
      files.pop_back();
      parsed.pop_back();
    }
  }
  ::closedir(dir);

  merger.Write(ctx.out);
  ctx.out.Begin(kMtime);
  for (const File& f : files) ctx.out.Add({{"file", f.path}}, f.mtime);
  ctx.out.Single(kError, failed ? 1 : 0);
  return {};
}

}  // namespace app::metrics::collectors

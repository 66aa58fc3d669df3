#include "main/metrics/scrape.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "internal/common/env.h"
#include "internal/common/hostfile.h"
#include "internal/common/lines.h"
#include "internal/common/text.h"
#include "main/output/stdout.h"
#include "main/output/version.h"

namespace app::metrics {
namespace {

struct Family {
  std::string_view name;
  std::string_view type;
  std::string_view help;
};

void appendHeader(std::string& out, std::string_view name, std::string_view type,
                  std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

void appendHeader(std::string& out, const Family& f) {
  appendHeader(out, f.name, f.type, f.help);
}

// Shortest text that reads back as the same double; the format spells the specials its own way.
void appendDouble(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  }
}

// name{l1="v1",l2="v2"}, without the value. `labels` pairs up names and values.
void appendSeries(std::string& out, std::string_view name,
                  std::initializer_list<std::pair<std::string_view, std::string_view>> labels) {
  out += name;
  if (labels.size() == 0) return;
  out += '{';
  bool first = true;
  for (const auto& [label, value] : labels) {
    if (!first) out += ',';
    first = false;
    out += label;
    out += "=\"";
    AppendLabelValue(out, value);
    out += '"';
  }
  out += '}';
}

// True when `s` holds nothing that a label value or HELP text would escape or replace: the common
// case, which then is copied as it stands. (A quote in HELP text is copied anyway.)
bool plainText(std::string_view s) {
  for (const char c : s) {
    if (c == '\\' || c == '"' || c == '\n' || static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Backslash and line feed escaped, and double quotes too where `quotes` (label values, not HELP
// text); bytes that are not UTF-8 become U+FFFD.
void appendEscaped(std::string& out, std::string_view text, bool quotes) {
  if (plainText(text)) {
    out += text;
    return;
  }
  char32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"' && quotes) {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else if (const std::size_t n = common::DecodeUtf8(text.substr(i), cp); n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
    } else {
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    ++i;
  }
}

bool metricNameChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':') return true;
  return !first && c >= '0' && c <= '9';
}

// mountinfo writes blank, tab, line feed and backslash in paths as \040, \011, \012 and \134.
std::string unescapeOctal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const char a = s[i + 1], b = s[i + 2], c = s[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// MeminfoMetricKey, appended to `out`.
void appendMeminfoKey(std::string& out, std::string_view key) {
  // node exporter's rule: "(inner)" becomes "_inner", from the first "(" to the last ")".
  const auto open = key.find('(');
  const auto close = key.rfind(')');
  const auto put = [&](std::string_view part) {
    for (const char c : part) out += metricNameChar(c, false) ? c : '_';
  };
  if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
    put(key.substr(0, open));
    out += '_';
    put(key.substr(open + 1, close - open - 1));
    put(key.substr(close + 1));
  } else {
    put(key);
  }
}

// Seconds that the stat file counted in ticks of 1/100 s, as the shortest decimal would spell
// them ("1234.5"), without the general double formatting, which is most of a scrape's own
// work. Anything else takes the general path.
void appendSeconds(std::string& out, double seconds) {
  static const long hz = ::sysconf(_SC_CLK_TCK);
  // Below 2^40 s a double resolves far finer than 1/100 s, so no shorter decimal is as close.
  if (hz == 100 && seconds >= 0 && seconds < 0x1p40) {
    const auto ticks = static_cast<std::uint64_t>(std::llround(seconds * 100));
    if (static_cast<double>(ticks) / 100 == seconds) {
      common::AppendDecimal(out, ticks / 100);
      const auto hundredths = static_cast<unsigned>(ticks % 100);
      if (hundredths != 0) {
        out += '.';
        out += static_cast<char>('0' + hundredths / 10);
        if (hundredths % 10 != 0) out += static_cast<char>('0' + hundredths % 10);
      }
      return;
    }
  }
  appendDouble(out, seconds);
}

// --- cpu ---------------------------------------------------------------------------------------

// Each record with its label value escaped, the first of any that escape alike: one series set
// per label, even when a malformed file names a CPU or an interface twice.
template <class T, class Name>
std::vector<std::pair<std::string, const T*>> uniqueLabels(const std::vector<T>& records,
                                                           Name name) {
  std::vector<std::pair<std::string, const T*>> out;
  out.reserve(records.size());
  for (const T& r : records) {
    std::string label;
    AppendLabelValue(label, name(r));
    bool seen = false;
    for (const auto& [l, _] : out) seen = seen || l == label;
    if (!seen) out.emplace_back(std::move(label), &r);
  }
  return out;
}

// name{<label>="<escaped>"[,mode="<mode>"]} value
void appendRow(std::string& out, std::string_view name, std::string_view label,
               std::string_view escaped, std::string_view mode) {
  out += name;
  out += '{';
  out += label;
  out += "=\"";
  out += escaped;
  if (!mode.empty()) {
    out += "\",mode=\"";
    out += mode;
  }
  out += "\"} ";
}

bool scrapeCPU(std::string& out, const MetricsSources& sources, int out_fd) {
  // The raw times, not the busy percentage: that reader replaces the times GET / compares with.
  const auto times = sources.Times(true);
  if (!times || times->empty()) {
    output::WriteFailureLine(
        out_fd, "get cpu times failed:",
        times ? common::Error{"no cpu lines in " + common::HostProc({"stat"})} : times.error());
    return false;
  }
  const auto cpus = uniqueLabels(*times, [](const cpu::TimesStat& t) {
    std::string_view name = t.CPU;
    if (name.starts_with("cpu")) name.remove_prefix(3);
    return name;
  });
  appendHeader(out, "node_cpu_seconds_total", "counter",
               "Seconds the CPUs spent in each mode, from the stat file.");
  for (const auto& [label, t] : cpus) {
    const std::pair<std::string_view, double> modes[] = {
        {"idle", t->Idle},       {"iowait", t->Iowait}, {"irq", t->Irq},       {"nice", t->Nice},
        {"softirq", t->Softirq}, {"steal", t->Steal},   {"system", t->System}, {"user", t->User},
    };
    for (const auto& [mode, seconds] : modes) {
      appendRow(out, "node_cpu_seconds_total", "cpu", label, mode);
      appendSeconds(out, seconds);
      out += '\n';
    }
  }
  appendHeader(out, "node_cpu_guest_seconds_total", "counter",
               "Seconds the CPUs spent running guests' virtual CPUs (also counted in user and "
               "nice).");
  for (const auto& [label, t] : cpus) {
    const std::pair<std::string_view, double> modes[] = {{"nice", t->GuestNice},
                                                         {"user", t->Guest}};
    for (const auto& [mode, seconds] : modes) {
      appendRow(out, "node_cpu_guest_seconds_total", "cpu", label, mode);
      appendSeconds(out, seconds);
      out += '\n';
    }
  }
  return true;
}

// --- meminfo -----------------------------------------------------------------------------------

// The header and name of each family as the last scrape of one worker thread wrote them: the
// kernel gives the same keys in the same order every time, so a scrape only formats numbers.
struct MeminfoState {
  struct Family {
    std::string key;
    bool bytes = false;
    std::string head;  // "# HELP ...\n# TYPE ... gauge\nnode_memory_..._bytes "
  };
  std::string path;
  std::vector<Family> families;
};

// Every line of meminfo, "Key: value" or "Key: value kB", as node_memory_<Key>[_bytes]. Lines of
// another shape are skipped; a value that is not a number fails the whole reading, for a
// half-filled memory picture would mislead more than none.
bool scrapeMeminfo(std::string& out, int out_fd) {
  thread_local MeminfoState state;
  // The same bounded, never-blocking reader as the memory reader, which keeps the descriptor of
  // a procfs file.
  const std::string& path = common::HostProcPath("meminfo");
  const auto text = common::ReadHostFile(path);
  if (!text) {
    output::WriteFailureLine(out_fd, "get virtual memory failed:", text.error());
    return false;
  }
  if (state.path != path) {
    state.families.clear();
    state.path = path;
  }
  // Written straight into `out`, and taken back if a value fails.
  const std::size_t start = out.size();
  std::size_t index = 0;  // into state.families
  // As for the line reader: an unterminated last line is not a line.
  std::string_view rest(*text);
  rest = rest.substr(0, rest.rfind('\n') + 1);
  while (!rest.empty()) {
    const auto eol = rest.find('\n');
    const std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = common::TrimSpace(line.substr(0, colon));
    common::Fields fields(line.substr(colon + 1));
    std::string_view number, unit, extra;
    if (key.empty() || !fields.Next(number)) continue;
    const bool has_unit = fields.Next(unit);
    if (fields.Next(extra) || (has_unit && unit != "kB")) continue;
    const auto value = common::parseUint(number);
    if (!value) {
      out.resize(start);
      state.families.clear();
      output::WriteFailureLine(out_fd, "get virtual memory failed:", value.error());
      return false;
    }
    auto& families = state.families;
    if (index == families.size() || families[index].key != key ||
        families[index].bytes != has_unit) {
      // Not as last time: name this family afresh, and everything after it.
      families.resize(index);
      std::string name = "node_memory_";
      appendMeminfoKey(name, key);
      if (has_unit) name += "_bytes";
      bool duplicate = false;  // a family may appear once; the kernel never repeats a key
      for (const auto& f : families) {
        duplicate = duplicate || std::string_view(f.head).ends_with("\n" + name + " ");
      }
      if (duplicate) continue;
      MeminfoState::Family f{std::string(key), has_unit, "# HELP "};
      f.head += name;
      f.head += " Field ";
      appendEscaped(f.head, key, false);
      f.head += has_unit ? " of meminfo, in bytes.\n# TYPE " : " of meminfo.\n# TYPE ";
      f.head += name;
      f.head += " gauge\n";
      f.head += name;
      f.head += ' ';
      families.push_back(std::move(f));
    }
    out += families[index].head;
    ++index;
    if (has_unit && *value > std::numeric_limits<std::uint64_t>::max() / 1024) {
      appendDouble(out, static_cast<double>(*value) * 1024.0);
    } else {
      common::AppendDecimal(out, has_unit ? *value * 1024 : *value);
    }
    out += '\n';
  }
  return true;
}

// --- loadavg -----------------------------------------------------------------------------------

bool scrapeLoad(std::string& out, const MetricsSources& sources, int out_fd) {
  const auto avg = sources.Avg();
  if (!avg) {
    output::WriteFailureLine(out_fd, "get load avg failed:", avg.error());
    return false;
  }
  const Family families[] = {
      {"node_load1", "gauge", "1-minute load average."},
      {"node_load5", "gauge", "5-minute load average."},
      {"node_load15", "gauge", "15-minute load average."},
  };
  const double values[] = {avg->Load1, avg->Load5, avg->Load15};
  for (int i = 0; i < 3; ++i) {
    appendHeader(out, families[i]);
    out += families[i].name;
    out += ' ';
    appendDouble(out, values[i]);
    out += '\n';
  }
  return true;
}

// The kernel builds mountinfo afresh on every read, which costs more than the rest of a scrape's
// files together, while the mount on "/" hardly ever changes. So the answer is kept, and a
// descriptor of the file stays open to learn of changes: the kernel flags it POLLPRI whenever the
// mount table changes. A plain file (a test's fixture) never flags, and is read once per path.
class RootMountCache {
 public:
  ~RootMountCache() {
    if (fd_ >= 0) ::close(fd_);
  }

  RootMount Get(const std::string& path) {
    std::lock_guard lock(mu_);
    if (fd_ >= 0 && path == path_ && !changed()) return mount_;
    if (fd_ >= 0) ::close(fd_);
    path_ = path;
    // Opened before the read, so a change during the read shows at the next scrape.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);  // a FIFO must not hang
    mount_ = ReadRootMount(path).value_or(RootMount{});
    return mount_;
  }

 private:
  bool changed() const {
    pollfd p{fd_, POLLPRI, 0};
    return ::poll(&p, 1, 0) != 0 && (p.revents & (POLLPRI | POLLERR | POLLNVAL)) != 0;
  }

  std::mutex mu_;
  std::string path_;
  int fd_ = -1;
  RootMount mount_;
};

RootMountCache& rootMountCache() {
  static RootMountCache cache;
  return cache;
}

// --- filesystem --------------------------------------------------------------------------------

bool scrapeFilesystem(std::string& out, const MetricsSources& sources, int out_fd) {
  struct statfs st {};
  if (sources.Statfs("/", &st) != 0) {
    // "dist", not "disk": the same failure line as GET / prints, byte for byte.
    output::WriteFailureLine(out_fd, "get dist usage failed:", common::ErrnoError(errno));
    return false;
  }
  // Labels only: without them the figures still hold.
  const RootMount mount = rootMountCache().Get(common::HostProcPath("self/mountinfo"));
  const auto bsize = static_cast<std::uint64_t>(st.f_bsize);
  const std::pair<Family, std::uint64_t> rows[] = {
      {{"node_filesystem_size_bytes", "gauge", "Size of the file system in bytes."},
       static_cast<std::uint64_t>(st.f_blocks) * bsize},
      {{"node_filesystem_free_bytes", "gauge", "Free space of the file system in bytes."},
       static_cast<std::uint64_t>(st.f_bfree) * bsize},
      {{"node_filesystem_avail_bytes", "gauge",
        "Space of the file system available to unprivileged users, in bytes."},
       static_cast<std::uint64_t>(st.f_bavail) * bsize},
      {{"node_filesystem_files", "gauge", "Inodes of the file system."},
       static_cast<std::uint64_t>(st.f_files)},
      {{"node_filesystem_files_free", "gauge", "Free inodes of the file system."},
       static_cast<std::uint64_t>(st.f_ffree)},
  };
  for (const auto& [family, value] : rows) {
    appendHeader(out, family);
    appendSeries(out, family.name,
                 {{"device", mount.device}, {"fstype", mount.fstype}, {"mountpoint", "/"}});
    out += ' ';
    common::AppendDecimal(out, value);
    out += '\n';
  }
  return true;
}

// --- netdev ------------------------------------------------------------------------------------

bool scrapeNetdev(std::string& out, const MetricsSources& sources, int out_fd) {
  const auto io = sources.IOCounters(true);
  if (io.error) {
    output::WriteFailureLine(out_fd, "get io counters failed:", *io.error);
    return false;
  }
  using Member = std::uint64_t net::IOCountersStat::*;
  const std::pair<Family, Member> rows[] = {
      {{"node_network_receive_bytes_total", "counter", "Bytes received by the interface."},
       &net::IOCountersStat::BytesRecv},
      {{"node_network_receive_packets_total", "counter", "Packets received by the interface."},
       &net::IOCountersStat::PacketsRecv},
      {{"node_network_receive_errs_total", "counter", "Receive errors of the interface."},
       &net::IOCountersStat::Errin},
      {{"node_network_receive_drop_total", "counter", "Received packets the interface dropped."},
       &net::IOCountersStat::Dropin},
      {{"node_network_transmit_bytes_total", "counter", "Bytes sent by the interface."},
       &net::IOCountersStat::BytesSent},
      {{"node_network_transmit_packets_total", "counter", "Packets sent by the interface."},
       &net::IOCountersStat::PacketsSent},
      {{"node_network_transmit_errs_total", "counter", "Transmit errors of the interface."},
       &net::IOCountersStat::Errout},
      {{"node_network_transmit_drop_total", "counter", "Packets to send the interface dropped."},
       &net::IOCountersStat::Dropout},
  };
  const auto interfaces = uniqueLabels(
      io.value, [](const net::IOCountersStat& s) -> std::string_view { return s.Name; });
  for (const auto& [family, member] : rows) {
    appendHeader(out, family);
    for (const auto& [label, s] : interfaces) {
      appendRow(out, family.name, "device", label, {});
      common::AppendDecimal(out, s->*member);
      out += '\n';
    }
  }
  return true;
}

// --- time --------------------------------------------------------------------------------------

bool scrapeTime(std::string& out, const MetricsSources& sources, int out_fd) {
  const auto real = sources.Clock(CLOCK_REALTIME);
  const auto boot = real ? sources.Clock(CLOCK_BOOTTIME) : real;
  if (!real || !boot) {
    output::WriteFailureLine(out_fd, "get time failed:", real ? boot.error() : real.error());
    return false;
  }
  // Whole seconds like the stat file's btime, so the value holds still from scrape to scrape.
  const auto boot_at = std::chrono::floor<std::chrono::seconds>(*real - *boot);
  appendHeader(out, "node_boot_time_seconds", "gauge",
               "Time the machine booted, in seconds since the epoch.");
  out += "node_boot_time_seconds ";
  common::AppendDecimal(out, static_cast<std::uint64_t>(boot_at.count()));
  out += "\n";
  appendHeader(out, "node_time_seconds", "gauge", "System time in seconds since the epoch.");
  out += "node_time_seconds ";
  // Whole seconds and the fraction apart: the nanosecond count is beyond a double's precision.
  const auto whole = std::chrono::floor<std::chrono::seconds>(*real);
  appendDouble(
      out, static_cast<double>(whole.count()) + static_cast<double>((*real - whole).count()) / 1e9);
  out += '\n';
  return true;
}

}  // namespace

std::expected<std::chrono::nanoseconds, common::Error> ClockTime(clockid_t clock) {
  timespec ts{};
  if (::clock_gettime(clock, &ts) != 0) return std::unexpected(common::ErrnoError(errno));
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

void AppendLabelValue(std::string& out, std::string_view value) {
  appendEscaped(out, value, true);
}

std::string MeminfoMetricKey(std::string_view key) {
  std::string name;
  appendMeminfoKey(name, key);
  return name;
}

std::expected<RootMount, common::Error> ReadRootMount(const std::string& path) {
  common::LineReader reader(path);
  if (reader.OpenError()) return std::unexpected(*reader.OpenError());
  std::optional<RootMount> found;
  std::string_view line;
  while (reader.Next(line)) {
    // id parent major:minor root mountpoint options [optional...] - fstype source superoptions
    common::Fields fields(line);
    std::string_view f;
    std::string_view mountpoint;
    int index = 0;
    bool after_dash = false;
    std::string_view fstype, source;
    int after = 0;
    while (fields.Next(f)) {
      if (after_dash) {
        if (after == 0) fstype = f;
        if (after == 1) source = f;
        ++after;
      } else if (index == 4) {
        mountpoint = f;
      } else if (index > 5 && f == "-") {
        after_dash = true;
      }
      ++index;
    }
    // The last mount on "/" is the one on top, the one statfs("/") sees.
    if (after >= 2 && mountpoint == "/") {
      found = RootMount{unescapeOctal(source), unescapeOctal(fstype)};
    }
  }
  if (!found) return std::unexpected(common::Error{"no mount on / in " + path});
  return *found;
}

std::string ScrapeMetrics(int out_fd) {
  return ScrapeMetrics(MetricsSources{}, out_fd);
}

http::Handler ScrapeHandler(int out_fd) {
  return [out_fd](const http::Request&) {
    http::Reply reply;
    reply.content_type = kMetricsContentType;
    reply.body = ScrapeMetrics(out_fd);
    return reply;
  };
}

std::string ScrapeMetrics(const MetricsSources& sources, int out_fd) {
  std::string out;
  out.reserve(32768);  // a 15-CPU host takes about 20 kB
  appendHeader(out, "hostpulse_build_info", "gauge", "The hostpulse version serving, always 1.");
  appendSeries(out, "hostpulse_build_info", {{"version", output::kVersion}});
  out += " 1\n";

  const std::pair<std::string_view, bool> success[] = {
      {"cpu", scrapeCPU(out, sources, out_fd)},
      {"meminfo", scrapeMeminfo(out, out_fd)},
      {"loadavg", scrapeLoad(out, sources, out_fd)},
      {"filesystem", scrapeFilesystem(out, sources, out_fd)},
      {"netdev", scrapeNetdev(out, sources, out_fd)},
      {"time", scrapeTime(out, sources, out_fd)},
  };
  appendHeader(out, "hostpulse_scrape_collector_success", "gauge",
               "Whether a collector of this scrape succeeded (1) or failed (0).");
  for (const auto& [collector, ok] : success) {
    appendSeries(out, "hostpulse_scrape_collector_success", {{"collector", collector}});
    out += ok ? " 1\n" : " 0\n";
  }
  return out;
}

}  // namespace app::metrics

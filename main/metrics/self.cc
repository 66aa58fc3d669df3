#include "main/metrics/self.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <string>

#include "internal/common/hostfile.h"
#include "internal/common/text.h"

namespace app::metrics {
namespace {

constexpr Family kCpu{"process_cpu_seconds_total", Type::kCounter,
                      "CPU time the process has used, user and system, in seconds."};
constexpr Family kOpenFds{"process_open_fds", Type::kGauge, "File descriptors the process holds."};
constexpr Family kMaxFds{"process_max_fds", Type::kGauge,
                         "The most file descriptors the process may hold (its soft limit)."};
constexpr Family kVirtual{"process_virtual_memory_bytes", Type::kGauge,
                          "Size of the process's address space in bytes."};
constexpr Family kVirtualMax{"process_virtual_memory_max_bytes", Type::kGauge,
                             "The largest address space the process may have, in bytes."};
constexpr Family kResident{"process_resident_memory_bytes", Type::kGauge,
                           "Memory of the process held in RAM, in bytes."};
constexpr Family kStart{"process_start_time_seconds", Type::kGauge,
                        "When the process started, in seconds since the Unix epoch."};
constexpr Family kThreads{"process_threads", Type::kGauge, "Threads of the process."};

constexpr std::string_view kNames[] = {kCpu.name,     kOpenFds.name,    kMaxFds.name,
                                       kVirtual.name, kVirtualMax.name, kResident.name,
                                       kStart.name,   kThreads.name};

bool parseU64(std::string_view s, std::uint64_t& v) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size();
}

// Entries of /proc/self/fd, the descriptor that lists them included, as client libraries count.
// Since Linux 6.2 the directory's size is the number of open descriptors: listing some 500 of them
// (the workers' kept files) cost a tenth of a scrape. Older kernels give 0, and a listing.
std::optional<std::uint64_t> openDescriptors() {
  if (struct stat st{}; ::stat("/proc/self/fd", &st) == 0 && st.st_size > 0) {
    return static_cast<std::uint64_t>(st.st_size) + 1;  // and the listing's own, as above
  }
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  std::uint64_t n = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") ++n;
  }
  ::closedir(dir);
  return n;
}

// The boot time of /proc/stat's btime line, in seconds since the epoch.
std::optional<std::uint64_t> bootTime() {
  const auto text = common::ReadHostFile("/proc/stat");
  if (!text) return std::nullopt;
  const auto at = text->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  const std::string_view rest = std::string_view(*text).substr(at + 7);
  std::uint64_t v = 0;
  if (!parseU64(rest.substr(0, rest.find('\n')), v)) return std::nullopt;
  return v;
}

}  // namespace

std::span<const std::string_view> ProcessFamilyNames() {
  return kNames;
}

std::optional<ProcessStat> ParseProcessStat(std::string_view text) {
  const auto paren = text.rfind(')');
  if (paren == std::string_view::npos) return std::nullopt;
  // Fields from the state on: the state is field 3, so field k is at index k - 3.
  common::Fields fields(text.substr(paren + 1));
  std::string_view field;
  ProcessStat st;
  for (int index = 0; index <= 21 && fields.Next(field); ++index) {
    std::uint64_t* into = nullptr;
    switch (index) {
      case 17:
        into = &st.threads;
        break;
      case 19:
        into = &st.start_ticks;
        break;
      case 20:
        into = &st.virtual_bytes;
        break;
      case 21:
        into = &st.resident_pages;
        break;
      default:
        continue;
    }
    if (!parseU64(field, *into)) return std::nullopt;
    if (index == 21) return st;
  }
  return std::nullopt;
}

void WriteProcessFamilies(Exposition& out) {
  if (rusage use{}; ::getrusage(RUSAGE_SELF, &use) == 0) {
    const auto seconds = [](const timeval& tv) {
      return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
    };
    out.Single(kCpu, seconds(use.ru_utime) + seconds(use.ru_stime));
  }
  if (const auto fds = openDescriptors()) out.Single(kOpenFds, *fds);
  if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    out.Single(kMaxFds, static_cast<std::uint64_t>(limit.rlim_cur));
  }

  const auto text = common::ReadHostFile("/proc/self/stat");
  const auto st = text ? ParseProcessStat(*text) : std::nullopt;
  if (st) out.Single(kVirtual, st->virtual_bytes);
  if (rlimit limit{}; ::getrlimit(RLIMIT_AS, &limit) == 0) {
    // Unlimited is the largest value, 2^64 - 1, as client libraries write it.
    out.Single(kVirtualMax, static_cast<std::uint64_t>(limit.rlim_cur));
  }
  if (!st) return;
  static const auto kPageBytes = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  out.Single(kResident, st->resident_pages * kPageBytes);
  // Boot time and tick rate never change; the start time is worked out at the first scrape.
  static const std::optional<std::uint64_t> kBoot = bootTime();
  static const auto kTicksPerSecond = static_cast<double>(::sysconf(_SC_CLK_TCK));
  if (kBoot && kTicksPerSecond > 0) {
    out.Single(kStart, static_cast<double>(*kBoot) +
                           static_cast<double>(st->start_ticks) / kTicksPerSecond);
  }
  out.Single(kThreads, st->threads);
}

}  // namespace app::metrics

#pragma once
// The bare system calls of one snapshot, with nothing around them: the floor a snapshot's cost is
// compared against. Opens, reads (4096-byte reads, as far as a reader reads) and closes the five
// proc files the readers read (vmstat for the swap reader's paging counters), calls sysinfo twice
// and statfs once.

#include <fcntl.h>
#include <sys/sysinfo.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstring>

namespace bench {

// Reads the whole file (or only the first buffer when `first_buffer_only`) and discards it.
inline void ReadProcFile(const char* path, bool first_buffer_only) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0 || first_buffer_only) break;
  }
  ::close(fd);
}

inline void FloorSnapshot() {
  ReadProcFile("/proc/stat", true);  // only the first line is needed
  struct sysinfo si;
  std::memset(&si, 0, sizeof si);
  ::sysinfo(&si);  // uptime
  ReadProcFile("/proc/meminfo", false);
  std::memset(&si, 0, sizeof si);
  ::sysinfo(&si);  // swap
  ReadProcFile("/proc/vmstat", false);  // the swap reader's paging counters
  struct statfs sf;
  std::memset(&sf, 0, sizeof sf);
  ::statfs("/", &sf);
  ReadProcFile("/proc/loadavg", false);
  ReadProcFile("/proc/net/dev", false);
}

}  // namespace bench

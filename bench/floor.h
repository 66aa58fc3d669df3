#pragma once
// The bare system calls of one snapshot, with nothing around them: the floors a snapshot's cost is
// compared against. Reads the four proc files the readers read (stat only as far as its first
// 4096-byte buffer, the others to their end), calls sysinfo twice and statfs once. Two floors:
// - open/read/close: every file opened, read and closed at every snapshot;
// - kept descriptors: each thread opens each file once and re-reads it with pread from offset 0,
//   as the readers do with procfs files.

#include <fcntl.h>
#include <sys/sysinfo.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstddef>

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

// The same through a descriptor kept open: pread from offset 0 regenerates the text.
inline void PreadProcFile(int fd, bool first_buffer_only) {
  if (fd < 0) return;
  char buf[4096];
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n <= 0 || first_buffer_only) break;
    at += n;
  }
}

struct ProcFile {
  const char* path;
  bool first_buffer_only;
};
inline constexpr ProcFile kStat{"/proc/stat", true};  // only the first line is needed
inline constexpr ProcFile kMeminfo{"/proc/meminfo", false};
inline constexpr ProcFile kLoadavg{"/proc/loadavg", false};
inline constexpr ProcFile kNetDev{"/proc/net/dev", false};

// Either floor: `read` is ReadProcFile or a PreadProcFile over kept descriptors.
template <class Read>
void floorSnapshot(Read read) {
  read(0, kStat);
  struct sysinfo si {};
  ::sysinfo(&si);  // uptime
  read(1, kMeminfo);
  si = {};
  ::sysinfo(&si);  // swap
  struct statfs sf {};
  ::statfs("/", &sf);
  read(2, kLoadavg);
  read(3, kNetDev);
}

// Open, read and close every file.
inline void FloorSnapshot() {
  floorSnapshot([](int, const ProcFile& f) { ReadProcFile(f.path, f.first_buffer_only); });
}

// Kept descriptors, one set per thread, opened at the thread's first call.
inline void FloorSnapshotKept() {
  struct Kept {
    int fd[4]{};
    Kept() {
      const ProcFile* files[] = {&kStat, &kMeminfo, &kLoadavg, &kNetDev};
      for (std::size_t i = 0; i < 4; ++i) fd[i] = ::open(files[i]->path, O_RDONLY | O_CLOEXEC);
    }
    ~Kept() {
      for (const int f : fd) {
        if (f >= 0) ::close(f);
      }
    }
  };
  thread_local Kept kept;
  floorSnapshot([](int i, const ProcFile& f) { PreadProcFile(kept.fd[i], f.first_buffer_only); });
}

}  // namespace bench

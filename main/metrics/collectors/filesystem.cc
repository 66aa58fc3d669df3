// filesystem: size, free space and inodes of every mounted file system the filters keep, with
// whether it is read-only and whether its statfs failed. The mount table is PID 1's (the host's,
// also from a container that sees the host's proc), or this process's own where PID 1 is hidden.

#include "main/metrics/collectors/filesystem.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>
#include <utility>

#include "disk/disk.h"
#include "internal/common/env.h"
#include "internal/common/text.h"
#include "main/metrics/sources.h"
#include "main/output/stdout.h"

namespace app::metrics::collectors {
namespace {

using Clock = std::chrono::steady_clock;

// "ro" among the comma-separated options.
bool hasReadOnly(std::string_view options) {
  for (;;) {
    const auto comma = options.find(',');
    if (options.substr(0, comma) == "ro") return true;
    if (comma == std::string_view::npos) return false;
    options.remove_prefix(comma + 1);
  }
}

// "5s", "12.345s": to the millisecond.
std::string secondsText(Clock::duration d) {
  std::string out;
  AppendDouble(out, static_cast<double>(std::chrono::round<std::chrono::milliseconds>(d).count()) / 1000);
  return out + "s";
}

// Helper threads for statfs. A worker takes calls from one queue; a call that outlives its
// timeout is abandoned by its scrape, which then counts that worker as lost until the call
// returns and makes sure another worker serves the queue. So hung mounts hold one thread each at
// most, and only while they hang: a stuck path is not handed out again.
class StatfsPool {
 public:
  // Never destroyed: detached workers may still wait on it when the process ends.
  static StatfsPool& Get() {
    static StatfsPool* pool = new StatfsPool;
    return *pool;
  }

  std::vector<StatfsResult> Run(const std::vector<std::string>& paths, StatfsFunction statfs,
                                std::chrono::milliseconds timeout, int log_fd) {
    Batch batch;
    batch.results.resize(paths.size());
    std::vector<std::shared_ptr<Job>> jobs;
    std::unique_lock lock(mu_);
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (stuck_.contains(paths[i])) {
        batch.results[i].state = StatfsResult::State::kStuck;
        continue;
      }
      auto job = std::make_shared<Job>();
      job->path = paths[i];
      job->statfs = statfs;
      job->log_fd = log_fd;
      job->batch = &batch;
      job->index = i;
      queue_.push_back(job);
      jobs.push_back(std::move(job));
    }
    batch.pending = jobs.size();
    if (jobs.empty()) return std::move(batch.results);
    serveQueue(lock);
    std::vector<std::string> lines;
    while (batch.pending > 0) {
      Clock::time_point deadline = Clock::now() + timeout;
      for (const auto& j : jobs) {
        if (j->started && !j->done && !j->abandoned) deadline = std::min(deadline, j->start + timeout);
      }
      batch.cv.wait_until(lock, deadline);
      const auto now = Clock::now();
      for (const auto& j : jobs) {
        if (!j->started || j->done || j->abandoned || now - j->start < timeout) continue;
        j->abandoned = true;
        --busy_;
        ++lost_;
        stuck_.insert(j->path);
        batch.results[j->index].state = StatfsResult::State::kStuck;
        --batch.pending;
        lines.push_back("filesystem: statfs " + j->path + " has not returned after " +
                        secondsText(timeout) + "; the mount is left alone until it does\n");
        serveQueue(lock);
      }
    }
    lock.unlock();
    for (const auto& line : lines) output::WriteAll(log_fd, line);
    return std::move(batch.results);
  }

 private:
  struct Batch {
    std::vector<StatfsResult> results;
    std::size_t pending = 0;
    std::condition_variable cv;
  };
  struct Job {
    std::string path;
    StatfsFunction statfs = nullptr;
    int log_fd = -1;
    Batch* batch = nullptr;  // not touched once abandoned: its scrape has moved on
    std::size_t index = 0;
    bool started = false;
    bool done = false;
    bool abandoned = false;
    Clock::time_point start;
  };

  // Idle workers kept for the next scrape; more end.
  static constexpr int kMaxIdle = 2;

  // Sees that a worker will take the queue: an idle one woken, or a new one when every worker
  // is lost to a hung call or busy with nothing (none at all).
  void serveQueue(std::unique_lock<std::mutex>& lock) {
    if (queue_.empty()) return;
    if (idle_ > 0) {
      work_cv_.notify_one();
      return;
    }
    if (busy_ > 0) return;  // a live worker comes back to the queue when its call returns
    try {
      std::thread([this] { work(); }).detach();
      ++busy_;  // counted busy until it takes its first call, so no second one is started
      ++starting_;
    } catch (const std::system_error&) {
      // No thread to be had: this scrape makes the calls itself, unguarded.
      while (!queue_.empty()) {
        auto job = queue_.front();
        queue_.pop_front();
        lock.unlock();
        struct statfs st {};
        const int rc = job->statfs(job->path.c_str(), &st);
        const int err = errno;
        lock.lock();
        finish(*job, rc, err, st);
      }
    }
  }

  void finish(Job& job, int rc, int err, const struct statfs& st) {
    job.done = true;
    StatfsResult& r = job.batch->results[job.index];
    if (rc == 0) {
      r.state = StatfsResult::State::kDone;
      r.st = st;
    } else {
      r.state = StatfsResult::State::kFailed;
      r.error = err;
    }
    if (--job.batch->pending == 0) job.batch->cv.notify_one();
  }

  void work() {
    std::unique_lock lock(mu_);
    if (starting_ > 0) {
      --starting_;
      --busy_;
    }
    for (;;) {
      while (queue_.empty()) {
        if (idle_ >= kMaxIdle) return;
        ++idle_;
        work_cv_.wait(lock);
        --idle_;
      }
      const auto job = queue_.front();
      queue_.pop_front();
      job->started = true;
      job->start = Clock::now();
      ++busy_;
      lock.unlock();
      struct statfs st {};
      const int rc = job->statfs(job->path.c_str(), &st);
      const int err = errno;
      const auto took = Clock::now() - job->start;
      lock.lock();
      if (job->abandoned) {
        --lost_;
        stuck_.erase(job->path);
        const std::string line = "filesystem: statfs " + job->path + " returned after " +
                                 secondsText(took) + "; the mount is asked again\n";
        lock.unlock();
        output::WriteAll(job->log_fd, line);
        lock.lock();
      } else {
        --busy_;
        finish(*job, rc, err, st);
      }
    }
  }

  std::mutex mu_;
  std::condition_variable work_cv_;
  std::deque<std::shared_ptr<Job>> queue_;
  std::set<std::string> stuck_;
  int idle_ = 0;      // waiting for calls
  int busy_ = 0;      // in a call its scrape waits for (or starting)
  int lost_ = 0;      // in a call its scrape gave up on
  int starting_ = 0;  // started, not yet running
};

// The kernel builds mountinfo afresh on every read, which costs more than the rest of a scrape's
// files together, while mounts hardly ever change. So each table is kept, and a descriptor of its
// file stays open to learn of changes: the kernel flags it POLLPRI whenever the mount table
// changes. A file that is not procfs (a test's fixture) is read at every scrape.
class MountTable {
 public:
  using Mounts = std::shared_ptr<const std::vector<Mount>>;

  std::expected<Mounts, common::Error> Get(const std::string& path) {
    std::lock_guard lock(mu_);
    auto entry = std::find_if(entries_.begin(), entries_.end(),
                              [&](const Entry& e) { return e.path == path; });
    if (entry != entries_.end()) {
      if (!changed(entry->fd)) return entry->mounts;
      ::close(entry->fd);
      entries_.erase(entry);
    }
    // Opened before the read, so a change during the read shows at the next scrape. Never
    // blocking: the file may be a FIFO.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    auto read = readTable(path);
    struct statfs st {};
    if (read && fd >= 0 && ::fstatfs(fd, &st) == 0 && st.f_type == PROC_SUPER_MAGIC) {
      if (entries_.size() == kMaxEntries) {
        ::close(entries_.front().fd);
        entries_.pop_front();
      }
      entries_.push_back({path, fd, *read});
    } else if (fd >= 0) {
      ::close(fd);
    }
    return read;
  }

 private:
  struct Entry {
    std::string path;
    int fd = -1;
    Mounts mounts;
  };
  // PID 1's table and the process's own, and room for HOST_PROC to change.
  static constexpr std::size_t kMaxEntries = 4;

  static std::expected<Mounts, common::Error> readTable(const std::string& path) {
    disk::MountinfoReader reader(path);
    if (const auto& open = reader.OpenError()) return std::unexpected(*open);
    auto mounts = std::make_shared<std::vector<Mount>>();
    disk::MountStat m;
    while (reader.Next(m)) {
      mounts->push_back({std::move(m.MountPoint), std::move(m.Fstype), std::move(m.Device),
                         hasReadOnly(m.Options), hasReadOnly(m.SuperOptions)});
    }
    if (auto failed = reader.Failure()) return std::unexpected(*failed);
    return mounts;
  }

  static bool changed(int fd) {
    pollfd p{fd, POLLPRI, 0};
    return ::poll(&p, 1, 0) != 0 && (p.revents & (POLLPRI | POLLERR | POLLNVAL)) != 0;
  }

  std::mutex mu_;
  std::deque<Entry> entries_;
};

constexpr Family kAvail{"node_filesystem_avail_bytes", Type::kGauge,
                        "Space of the file system available to unprivileged users, in bytes."};
constexpr Family kDeviceError{"node_filesystem_device_error", Type::kGauge,
                              "Whether statfs of the mount failed or hangs (1) or not (0)."};
constexpr Family kFiles{"node_filesystem_files", Type::kGauge, "Inodes of the file system."};
constexpr Family kFilesFree{"node_filesystem_files_free", Type::kGauge,
                            "Free inodes of the file system."};
constexpr Family kFree{"node_filesystem_free_bytes", Type::kGauge,
                       "Free space of the file system in bytes."};
constexpr Family kReadonly{"node_filesystem_readonly", Type::kGauge,
                           "Whether the file system is mounted read-only (1) or not (0)."};
constexpr Family kSize{"node_filesystem_size_bytes", Type::kGauge,
                       "Size of the file system in bytes."};

// Local file systems whose statfs reads counters the kernel keeps in memory: it cannot wait on a
// server, a FUSE daemon or a device.
bool answersFromMemory(std::string_view fstype) {
  static constexpr std::string_view kTypes[] = {"btrfs", "exfat", "ext2",  "ext3", "ext4",
                                                "f2fs",  "ramfs", "tmpfs", "vfat", "xfs"};
  return std::find(std::begin(kTypes), std::end(kTypes), fstype) != std::end(kTypes);
}

// A mount point as the host names it: under a HOST_ROOT other than "/", the mounts of a
// container that bind-mounts the host's root there are listed below it.
std::string_view hostMountPoint(std::string_view mountpoint, std::string_view root) {
  if (root == "/" || !mountpoint.starts_with(root)) return mountpoint;
  const std::string_view rest = mountpoint.substr(root.size());
  if (rest.empty()) return "/";
  if (rest.front() != '/') return mountpoint;
  return rest;
}

}  // namespace

std::vector<StatfsResult> StatfsAll(const std::vector<std::string>& paths, StatfsFunction statfs,
                                    std::chrono::milliseconds timeout, int log_fd) {
  return StatfsPool::Get().Run(paths, statfs, timeout, log_fd);
}

std::expected<void, common::Error> CollectFilesystem(Context& ctx, StatfsFunction statfs) {
  static MountTable& table = *new MountTable;  // never destroyed, like the pool
  // PID 1's table is the host's; where PID 1 is hidden (hidepid, a sandboxed unit) the process
  // reads its own, whose mount flags its sandbox may have set: then only the file system's own
  // read-only flag counts.
  bool own = false;
  auto mounts = table.Get(common::HostProcPath("1/mountinfo"));
  if (!mounts) {
    own = true;
    mounts = table.Get(common::HostProcPath("self/mountinfo"));
  }
  if (!mounts) return std::unexpected(mounts.error());

  const std::string root = common::HostRoot();
  struct Kept {
    const Mount* mount;
    std::string_view mountpoint;
  };
  std::vector<Kept> kept;
  std::unordered_set<std::string> written;  // the label sets as written, to find repeats
  std::vector<std::string> paths;
  for (const Mount& m : **mounts) {
    const std::string_view mountpoint = hostMountPoint(m.mountpoint, root);
    if (!ctx.settings.filesystem_mount_points(mountpoint) ||
        !ctx.settings.filesystem_fs_types(m.fstype)) {
      continue;
    }
    // One series per label set: a mount point mounted over with the same device shows once,
    // and so do names that differ only in bytes that are not UTF-8.
    if (!written.insert(WrittenLabelValue(m.device) + '"' + WrittenLabelValue(m.fstype) + '"' +
                        WrittenLabelValue(mountpoint))
             .second) {
      continue;
    }
    kept.push_back({&m, mountpoint});
    paths.push_back(root == "/" ? std::string(mountpoint) : common::HostRoot({mountpoint}));
  }
  // File systems that answer statfs from counters in memory, with no device or server to wait
  // for, are asked here; the others on the helper threads, whose handing over costs more than
  // the call.
  std::vector<StatfsResult> results(kept.size());
  std::vector<std::string> guarded;
  std::vector<std::size_t> guarded_at;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (answersFromMemory(kept[i].mount->fstype)) {
      StatfsResult& r = results[i];
      if (statfs(paths[i].c_str(), &r.st) == 0) {
        r.state = StatfsResult::State::kDone;
      } else {
        r.error = errno;
      }
    } else {
      guarded.push_back(paths[i]);
      guarded_at.push_back(i);
    }
  }
  if (!guarded.empty()) {
    auto far =
        StatfsAll(guarded, statfs, ctx.settings.filesystem_mount_timeout, ctx.log_fd);
    for (std::size_t g = 0; g < far.size(); ++g) results[guarded_at[g]] = far[g];
  }

  const auto each = [&](const Family& family, auto value, bool all) {
    ctx.out.Begin(family);
    for (std::size_t i = 0; i < kept.size(); ++i) {
      const bool ok = results[i].state == StatfsResult::State::kDone;
      if (!ok && !all) continue;
      const Mount& m = *kept[i].mount;
      ctx.out.Add({{"device", m.device}, {"fstype", m.fstype}, {"mountpoint", kept[i].mountpoint}},
                  value(results[i], m));
    }
  };
  each(kAvail, [](const StatfsResult& r, const Mount&) {
    return static_cast<std::uint64_t>(r.st.f_bavail) * static_cast<std::uint64_t>(r.st.f_bsize);
  }, false);
  each(kDeviceError, [](const StatfsResult& r, const Mount&) {
    return r.state == StatfsResult::State::kDone ? 0 : 1;
  }, true);
  each(kFiles, [](const StatfsResult& r, const Mount&) {
    return static_cast<std::uint64_t>(r.st.f_files);
  }, false);
  each(kFilesFree, [](const StatfsResult& r, const Mount&) {
    return static_cast<std::uint64_t>(r.st.f_ffree);
  }, false);
  each(kFree, [](const StatfsResult& r, const Mount&) {
    return static_cast<std::uint64_t>(r.st.f_bfree) * static_cast<std::uint64_t>(r.st.f_bsize);
  }, false);
  each(kReadonly, [own](const StatfsResult&, const Mount& m) {
    return (m.readonly_super || (!own && m.readonly_mount)) ? 1 : 0;
  }, true);
  each(kSize, [](const StatfsResult& r, const Mount&) {
    return static_cast<std::uint64_t>(r.st.f_blocks) * static_cast<std::uint64_t>(r.st.f_bsize);
  }, false);
  return {};
}

std::expected<void, common::Error> Filesystem(Context& ctx) {
  return CollectFilesystem(ctx, ::statfs);
}

}  // namespace app::metrics::collectors

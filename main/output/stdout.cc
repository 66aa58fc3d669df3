#include "main/output/stdout.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <tuple>
#include <utility>

namespace app::output {
namespace {

// A writing buffer larger than this is given back after its write.
constexpr std::size_t kKeptWriteBytes = 64 << 10;

std::atomic<LineWriter*> routed{nullptr};

// Writes `bytes` to `fd`, retrying EINTR and short writes and waiting where someone made the
// descriptor non-blocking; returns how many bytes got out and the errno that stopped the rest.
std::pair<std::size_t, int> writeSome(LineWriter::WriteFunc write, int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Wait for room instead of cutting the line.
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return {done, n < 0 ? errno : EIO};
  }
  return {done, 0};
}

void writeDirect(int fd, std::string_view bytes) {
  std::ignore = writeSome(::write, fd, bytes);
}

}  // namespace

void WriteFailureLine(int fd, std::string_view label, const common::Error& error) {
  std::string line;
  line.reserve(label.size() + error.message.size() + 2);
  line += label;
  line += ' ';
  line += error.message;
  line += '\n';
  WriteAll(fd, line);
}

void WriteAll(int fd, std::string_view bytes) {
  LineWriter* writer = routed.load(std::memory_order_acquire);
  if (writer != nullptr && writer->fd() == fd) {
    writer->Write(bytes);
    return;
  }
  writeDirect(fd, bytes);
}

void RouteThrough(LineWriter* writer) {
  routed.store(writer, std::memory_order_release);
}

std::uint64_t DroppedLines() {
  const LineWriter* writer = routed.load(std::memory_order_acquire);
  return writer == nullptr ? 0 : writer->Dropped();
}

void FlushOutput(std::chrono::milliseconds limit) {
  if (LineWriter* writer = routed.load(std::memory_order_acquire))
    std::ignore = writer->Flush(limit);
}

LineWriter::LineWriter(int fd, std::size_t capacity, DroppedRecord record, WriteFunc write)
    : fd_(fd), capacity_(capacity), record_(std::move(record)), write_(write) {
  thread_ = std::thread([this] { run(); });
}

LineWriter::~LineWriter() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void LineWriter::Write(std::string_view bytes) {
  if (bytes.empty()) return;
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    const std::size_t held = queued_.size() + writing_.size();
    if (held > 0 && held + bytes.size() > capacity_) {
      ++unreported_;
      ++dropped_;
      return;
    }
    // The gap comes first: the record stands where the lost lines would have. While writes fail,
    // the writer puts it in front of its next attempt instead.
    if (failed_ == 0) reportDroppedLocked();
    wake = queued_.empty();
    queued_.append(bytes);
    queued_total_ += bytes.size();
  }
  if (wake) wake_.notify_one();
}

bool LineWriter::Flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  const std::uint64_t target = queued_total_;
  return written_.wait_for(lock, limit, [&] { return written_total_ >= target; });
}

bool LineWriter::Finish(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // The writer itself adds the record once a write goes through; nothing else is written now.
  return written_.wait_for(lock, limit,
                           [&] { return written_total_ >= queued_total_ && unreported_ == 0; });
}

std::uint64_t LineWriter::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void LineWriter::reportDroppedLocked() {
  if (unreported_ == 0) return;
  const std::string record = record_(unreported_, cause_);
  queued_reports_.push_back({queued_.size(), queued_.size() + record.size(), unreported_});
  unreported_ = 0;
  cause_ = 0;
  queued_.append(record);
  queued_total_ += record.size();
}

std::pair<std::size_t, int> LineWriter::writeOut(std::size_t from, std::size_t to) {
  const auto [n, error] =
      writeSome(write_, fd_, std::string_view(writing_).substr(from, to - from));
  return {from + n, error};
}

std::size_t LineWriter::finishLine(std::size_t done, int error) {
  const std::size_t nl = writing_.find('\n', done);
  const std::size_t end = nl == std::string::npos ? writing_.size() : nl + 1;
  auto wait = std::chrono::milliseconds(1);
  // Room can come back on a full disk or quota; any other failure (no reader, a broken device)
  // will not mend by waiting.
  while (done < end && (error == ENOSPC || error == EDQUOT)) {
    {
      std::unique_lock lock(mu_);
      if (wake_.wait_for(lock, wait, [this] { return stop_; })) break;
    }
    wait = std::min(wait * 2, std::chrono::milliseconds(1000));
    std::tie(done, error) = writeOut(done, end);
  }
  return done;
}

void LineWriter::countLostLocked(std::size_t kept, int error) {
  const std::string_view lost = std::string_view(writing_).substr(kept);
  std::uint64_t lines = static_cast<std::uint64_t>(std::count(lost.begin(), lost.end(), '\n'));
  if (!lost.empty() && lost.back() != '\n') ++lines;
  // A record that did not get out is not a lost line: the lines it reported are reported again.
  for (const Report& r : writing_reports_) {
    if (r.end <= kept) continue;
    unreported_ += r.count;
    --lines;
  }
  unreported_ += lines;
  dropped_ += lines;
  failed_ = cause_ = error;
}

void LineWriter::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !queued_.empty(); });
    if (queued_.empty()) return;  // stopping, and everything is out
    writing_.swap(queued_);
    writing_reports_.swap(queued_reports_);
    if (failed_ != 0 && unreported_ > 0) {
      // After failed writes the record leads the next attempt, where the lost lines stood.
      const std::string record = record_(unreported_, cause_);
      for (Report& r : writing_reports_) {
        r.begin += record.size();
        r.end += record.size();
      }
      writing_reports_.insert(writing_reports_.begin(), {0, record.size(), unreported_});
      unreported_ = 0;
      cause_ = 0;
      writing_.insert(0, record);
      queued_total_ += record.size();
    }
    lock.unlock();
    // Lines already whole, written back to back: several may share a write.
    auto [done, error] = writeOut(0, writing_.size());
    if (error != 0) {
      // Lines that cannot be queued meanwhile are lost to this failure.
      lock.lock();
      failed_ = cause_ = error;
      lock.unlock();
      // A line cut short would have the next line glued to its first half: finish it first.
      if (done > 0 && writing_[done - 1] != '\n') done = finishLine(done, error);
    }
    lock.lock();
    if (done < writing_.size()) {
      countLostLocked(done, error);
    } else {
      failed_ = 0;
    }
    written_total_ += writing_.size();
    writing_.clear();
    writing_reports_.clear();
    if (writing_.capacity() > kKeptWriteBytes) std::string().swap(writing_);
    if (queued_.capacity() > kKeptWriteBytes && queued_.empty()) std::string().swap(queued_);
    // Output flows again: say what was lost while it did not.
    if (failed_ == 0) reportDroppedLocked();
    written_.notify_all();
  }
}

}  // namespace app::output

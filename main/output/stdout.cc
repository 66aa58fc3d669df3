#include "main/output/stdout.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <tuple>
#include <utility>

namespace app::output {
namespace {

// A writing buffer larger than this is given back after its write.
constexpr std::size_t kKeptWriteBytes = 64 << 10;

std::atomic<LineWriter*> routed{nullptr};

void writeDirect(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Someone made the descriptor non-blocking: wait for room instead of cutting the line.
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
      }
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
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

LineWriter::LineWriter(int fd, std::size_t capacity, DroppedRecord record)
    : fd_(fd), capacity_(capacity), record_(std::move(record)) {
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
    // The gap comes first: the record stands where the lost lines would have.
    reportDroppedLocked();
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

std::uint64_t LineWriter::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void LineWriter::reportDroppedLocked() {
  if (unreported_ == 0) return;
  const std::string record = record_(unreported_);
  unreported_ = 0;
  queued_.append(record);
  queued_total_ += record.size();
}

void LineWriter::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !queued_.empty(); });
    if (queued_.empty()) return;  // stopping, and everything is out
    writing_.swap(queued_);
    lock.unlock();
    // Lines already whole, written back to back: several may share a write.
    writeDirect(fd_, writing_);
    lock.lock();
    written_total_ += writing_.size();
    writing_.clear();
    if (writing_.capacity() > kKeptWriteBytes) std::string().swap(writing_);
    if (queued_.capacity() > kKeptWriteBytes && queued_.empty()) std::string().swap(queued_);
    // Output flows again: say what was lost while it did not.
    reportDroppedLocked();
    written_.notify_all();
  }
}

}  // namespace app::output

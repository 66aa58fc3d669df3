#pragma once
// Every line the service prints leaves through here. Once serving starts, lines go through one
// writer thread with a bounded queue: requests never wait for whoever reads standard output, and
// since one thread writes, lines of any length never mix, even where writes over 4 KiB to a pipe
// or socket are not atomic. A full queue drops lines and counts them; once output flows again,
// one record says how many were lost.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/common/error.h"

namespace app::output {

// What the writer queues before it starts dropping lines: a few seconds of heavy traffic, or a
// burst of very long lines. A line that comes while the queue is empty is always taken.
inline constexpr std::size_t kOutputQueueBytes = 4 << 20;

// How long a process about to exit waits for its last lines to be written.
inline constexpr std::chrono::milliseconds kExitFlushWait{5000};

// Writes `bytes` to `fd` whole: retries on EINTR and on a short write (a pipe or terminal may take
// less than asked), waits on a non-blocking descriptor that is full. A line for the descriptor of
// the routed writer (see RouteThrough) is queued there instead. Failures are ignored: the line is
// lost and the caller carries on.
void WriteAll(int fd, std::string_view bytes);

// "<label> <message>\n" as one line: how a measurement that failed is reported.
void WriteFailureLine(int fd, std::string_view label, const common::Error& error);

// WriteAll to standard output.
inline void WriteStdout(std::string_view bytes) {
  WriteAll(1, bytes);
}

class LineWriter {
 public:
  // The record that reports `dropped` lost lines, with its line feed.
  using DroppedRecord = std::function<std::string(std::uint64_t dropped)>;

  // Starts the writer thread for `fd`; at most `capacity` bytes wait at once.
  LineWriter(int fd, std::size_t capacity, DroppedRecord record);
  // Writes what is queued, then stops the thread.
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  [[nodiscard]] int fd() const { return fd_; }

  // Queues `bytes` (whole lines) behind everything queued before; never waits for the descriptor.
  // Dropped and counted when the queue has no room.
  void Write(std::string_view bytes);

  // Waits until everything queued so far has been written, at most `limit`; false on time-out.
  bool Flush(std::chrono::milliseconds limit);

  // Lines dropped since start.
  [[nodiscard]] std::uint64_t Dropped() const;

 private:
  void run();
  void reportDroppedLocked();

  const int fd_;
  const std::size_t capacity_;
  const DroppedRecord record_;
  mutable std::mutex mu_;
  std::condition_variable wake_;     // lines queued, or stop
  std::condition_variable written_;  // a write finished
  std::string queued_;               // under mu_
  // The bytes being written: changed only under mu_, read by the thread's write without it.
  std::string writing_;
  std::uint64_t queued_total_ = 0;   // bytes ever queued, under mu_
  std::uint64_t written_total_ = 0;  // bytes ever written (or failed), under mu_
  std::uint64_t unreported_ = 0;     // dropped since the last record, under mu_
  std::uint64_t dropped_ = 0;        // dropped since start, under mu_
  bool stop_ = false;
  std::thread thread_;
};

// Sends WriteAll for `writer`'s descriptor through `writer` from now on; nullptr writes directly
// again. The writer must outlive its routing.
void RouteThrough(LineWriter* writer);

// Lines the routed writer has dropped since start; 0 without one.
[[nodiscard]] std::uint64_t DroppedLines();

// Flush of the routed writer, if any: for a process about to exit.
void FlushOutput(std::chrono::milliseconds limit);

}  // namespace app::output

#pragma once
// Every line the service prints leaves through here. Once serving starts, lines go through one
// writer thread with a bounded queue: requests never wait for whoever reads standard output, and
// since one thread writes, lines of any length never mix, even where writes over 4 KiB to a pipe
// or socket are not atomic. A full queue drops lines and counts them, and so does a write that
// fails (a full disk, say), which never leaves half a line behind; once output flows again, one
// record says how many were lost.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/common/error.h"

namespace app::output {

// What the writer queues before it starts dropping lines: a few seconds of heavy traffic, or a
// burst of very long lines. A line that comes while the queue is empty is always taken.
inline constexpr std::size_t kOutputQueueBytes = 4 << 20;

// How long a process about to exit waits for its last lines to be written.
inline constexpr std::chrono::milliseconds kExitFlushWait{5000};
// The same after a stop signal, when answers in flight had their time already.
inline constexpr std::chrono::milliseconds kStopOutputWait{3000};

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
  // The record that reports `dropped` lost lines, with its line feed. `write_error` is the errno
  // of the failed write that lost them, or 0 when they were dropped because the queue was full.
  using DroppedRecord = std::function<std::string(std::uint64_t dropped, int write_error)>;

  // write(2), or what a test puts in its place.
  using WriteFunc = ssize_t (*)(int fd, const void* data, std::size_t size);

  // Starts the writer thread for `fd`; at most `capacity` bytes wait at once.
  LineWriter(int fd, std::size_t capacity, DroppedRecord record, WriteFunc write = ::write);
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

  // For a process about to end: waits, at most `limit`, until everything queued has been written
  // and so has the record of any dropped lines. False on time-out.
  bool Finish(std::chrono::milliseconds limit);

  // Lines dropped since start, for a full queue or a failed write.
  [[nodiscard]] std::uint64_t Dropped() const;

 private:
  // Where a dropped-lines record sits in its buffer, and how many lines it reports.
  struct Report {
    std::size_t begin;
    std::size_t end;
    std::uint64_t count;
  };

  void run();
  void reportDroppedLocked();
  // Writes writing_ from `from` to `to`; returns how far it got and the errno that stopped it.
  std::pair<std::size_t, int> writeOut(std::size_t from, std::size_t to);
  // Writes the rest of a line cut short at `done`, waiting for room as long as it may come;
  // returns how far writing_ got.
  std::size_t finishLine(std::size_t done, int error);
  // Counts what was lost of writing_ from `kept` on, under mu_.
  void countLostLocked(std::size_t kept, int error);

  const int fd_;
  const std::size_t capacity_;
  const DroppedRecord record_;
  const WriteFunc write_;
  mutable std::mutex mu_;
  std::condition_variable wake_;     // lines queued, or stop
  std::condition_variable written_;  // a write finished
  std::string queued_;               // under mu_
  std::vector<Report> queued_reports_;  // under mu_
  // The bytes being written: changed only under mu_, read by the thread's write without it.
  std::string writing_;
  std::vector<Report> writing_reports_;  // the thread's
  std::uint64_t queued_total_ = 0;   // bytes ever queued, under mu_
  std::uint64_t written_total_ = 0;  // bytes ever written (or failed), under mu_
  std::uint64_t unreported_ = 0;     // dropped since the last record, under mu_
  std::uint64_t dropped_ = 0;        // dropped since start, under mu_
  int failed_ = 0;  // errno of the last write while writes fail, else 0; under mu_
  int cause_ = 0;   // errno of the last failed write since the last record, else 0; under mu_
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

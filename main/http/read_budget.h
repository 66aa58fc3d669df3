#pragma once
// One bound on the bytes that all connections hold in their read buffers. A connection draws on
// it through a ReadShare. When a draw would pass the bound, the connections that have waited
// longest on an incomplete message (a head, a chunk header) give way, oldest first: reading on
// their sockets is shut down, so their pending wait ends as at end of stream, and they close.
// Clients that send a whole head promptly never wait with bytes pending, so they never give way.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace app::http {

class ReadShare;

class ReadBudget {
 public:
  explicit ReadBudget(std::size_t limit) : limit_(limit) {}
  ReadBudget(const ReadBudget&) = delete;
  ReadBudget& operator=(const ReadBudget&) = delete;

  // Bytes drawn by all shares now.
  [[nodiscard]] std::size_t Used() const { return used_.load(std::memory_order_relaxed); }
  [[nodiscard]] std::size_t Limit() const { return limit_.load(std::memory_order_relaxed); }
  // A lower limit takes effect at the next draw, which makes waiting connections give way.
  void SetLimit(std::size_t limit) { limit_.store(limit, std::memory_order_relaxed); }
  // Connections made to give way so far.
  [[nodiscard]] std::uint64_t GaveWay() const { return gave_way_.load(std::memory_order_relaxed); }

 private:
  friend class ReadShare;

  // Adds `n` to used_ if the limit allows it; lock-free.
  bool tryTake(std::size_t n);
  // Takes `n` for `share`, making the oldest waiting shares give way until it fits; false when
  // `share` is itself the oldest or nothing is left to give way.
  bool takeOrEvict(ReadShare& share, std::size_t n);
  void unlink(ReadShare& share);

  std::atomic<std::size_t> used_{0};
  std::atomic<std::size_t> limit_;
  std::atomic<std::uint64_t> gave_way_{0};
  std::mutex mu_;
  // The waiting shares, oldest first: a share joins at the newest end when it begins to wait, so
  // the order is the order of their waits' beginnings.
  ReadShare* oldest_ = nullptr;
  ReadShare* newest_ = nullptr;
};

// One connection's draw on a ReadBudget. Every call comes from the connection's own thread (or
// strand); only the budget touches it from elsewhere, under its lock. The share names the
// socket's descriptor, and the budget shuts down reading on it while the share waits: so the
// share must stop waiting (Settle, or destruction) before the descriptor is closed.
//
// A session's reading loop: Take before the buffer grows and Give when it shrinks; Wait before it
// awaits more bytes while an incomplete message is pending; Settle once the message is complete
// or nothing is pending; after each wait, GaveWay() says whether to close instead of reading.
class ReadShare {
 public:
  ReadShare(ReadBudget& budget, int fd) : budget_(budget), fd_(fd) {}
  ~ReadShare();
  ReadShare(const ReadShare&) = delete;
  ReadShare& operator=(const ReadShare&) = delete;

  // Draws `n` more bytes; when the budget is short, connections that began to wait before this
  // one give way, oldest first. False, drawing nothing, when that cannot make room or this
  // connection has given way itself.
  [[nodiscard]] bool Take(std::size_t n);
  // Gives back `n` bytes (at most what the share holds).
  void Give(std::size_t n);
  // About to wait for the rest of an incomplete message: joins the queue at its newest end, or
  // keeps its place when it is already waiting for the same message.
  void Wait();
  // The message is complete or nothing is pending: leaves the queue.
  void Settle();

  [[nodiscard]] bool GaveWay() const { return gave_way_.load(std::memory_order_acquire); }
  [[nodiscard]] std::size_t Held() const { return held_; }

 private:
  friend class ReadBudget;

  ReadBudget& budget_;
  const int fd_;
  // Changed by the budget too while the share is queued, so then only under the budget's lock.
  std::size_t held_ = 0;
  // Set by the owner alone, under the lock: it called Wait and not Settle since. While it is
  // set, the owner takes the lock for held_; while it is clear, the share is not queued.
  bool waiting_ = false;
  std::atomic<bool> gave_way_{false};
  // Queue links, under the budget's lock.
  bool queued_ = false;
  ReadShare* older_ = nullptr;
  ReadShare* newer_ = nullptr;
};

}  // namespace app::http

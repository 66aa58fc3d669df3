#include "main/http/read_budget.h"

#include <sys/socket.h>

#include <algorithm>

namespace app::http {

bool ReadBudget::tryTake(std::size_t n) {
  const std::size_t limit = limit_.load(std::memory_order_relaxed);
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (used > limit || n > limit - used) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

void ReadBudget::unlink(ReadShare& share) {
  if (!share.queued_) return;
  (share.older_ ? share.older_->newer_ : oldest_) = share.newer_;
  (share.newer_ ? share.newer_->older_ : newest_) = share.older_;
  share.older_ = share.newer_ = nullptr;
  share.queued_ = false;
}

bool ReadBudget::takeOrEvict(ReadShare& share, std::size_t n) {
  std::lock_guard lock(mu_);
  for (;;) {
    if (share.GaveWay()) return false;
    if (tryTake(n)) {
      share.held_ += n;
      return true;
    }
    // Nothing waits (the budget is held by messages being parsed), or the requester has waited
    // longest itself: no one gives way to it.
    ReadShare* victim = oldest_;
    if (victim == nullptr || victim == &share) return false;
    // What it holds is free from now on; its memory follows as soon as its thread sees the
    // shut-down socket, within one turn of its loop.
    unlink(*victim);
    used_.fetch_sub(victim->held_, std::memory_order_relaxed);
    victim->held_ = 0;
    victim->gave_way_.store(true, std::memory_order_release);
    gave_way_.fetch_add(1, std::memory_order_relaxed);
    ::shutdown(victim->fd_, SHUT_RD);
  }
}

ReadShare::~ReadShare() {
  Settle();
  Give(held_);
}

bool ReadShare::Take(std::size_t n) {
  if (n == 0) return true;
  if (GaveWay()) return false;
  // A share that is not waiting is not queued, so the budget never touches held_ meanwhile.
  if (!waiting_ && budget_.tryTake(n)) {
    held_ += n;
    return true;
  }
  return budget_.takeOrEvict(*this, n);
}

void ReadShare::Give(std::size_t n) {
  const auto give = [&] {
    n = std::min(n, held_);
    held_ -= n;
    budget_.used_.fetch_sub(n, std::memory_order_relaxed);
  };
  if (!waiting_) {
    give();
  } else {
    std::lock_guard lock(budget_.mu_);
    give();
  }
}

void ReadShare::Wait() {
  if (waiting_) return;
  std::lock_guard lock(budget_.mu_);
  waiting_ = true;
  if (GaveWay()) return;
  older_ = budget_.newest_;
  newer_ = nullptr;
  (older_ ? older_->newer_ : budget_.oldest_) = this;
  budget_.newest_ = this;
  queued_ = true;
}

void ReadShare::Settle() {
  if (!waiting_) return;
  std::lock_guard lock(budget_.mu_);
  budget_.unlink(*this);
  waiting_ = false;
}

}  // namespace app::http

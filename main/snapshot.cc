// Placeholder until this component lands.
#include "main/snapshot.h"

namespace app {

std::shared_ptr<const Status> GetStatus(const std::shared_ptr<const Status>&) {
  return std::make_shared<const Status>();
}

// Overlapping calls may copy the same pointer, and the last to store wins, so the slot follows the
// order of stores, not of starts.
std::shared_ptr<const Status> SnapshotExchange::Next() {
  std::shared_ptr<const Status> prev;
  {
    std::lock_guard lock(mu_);
    prev = prev_;
  }
  auto next = GetStatus(prev);
  std::lock_guard lock(mu_);
  prev_ = next;
  return next;
}

}  // namespace app

#pragma once
// Assembling one Status from the host readers, and the previous-snapshot slot the rates are
// computed against.

#include <memory>
#include <mutex>

#include "main/status.h"

namespace app {

// A new snapshot. Reader failures print one line each ("get uptime failed: ...") to standard
// output as they happen and leave their members zero. Throws Fault when the CPU reader returns an
// empty list. `lastStatus` may be null.
[[nodiscard]] std::shared_ptr<const Status> GetStatus(
    const std::shared_ptr<const Status>& lastStatus);

// The slot S: the snapshot the previous request took. Its mutex is held only to read or replace
// the pointer, never while a snapshot is built.
class SnapshotExchange {
 public:
  // Copies S, builds a new snapshot against it, stores the new one in S and returns it. If the
  // build throws, S keeps its old value and the exception propagates.
  [[nodiscard]] std::shared_ptr<const Status> Next();

 private:
  std::mutex mu_;
  std::shared_ptr<const Status> prev_;
};

}  // namespace app

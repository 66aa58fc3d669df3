#include "internal/common/sleep.h"

#include <condition_variable>
#include <mutex>

namespace common {

bool Sleep(std::stop_token ctx, std::chrono::nanoseconds d) {
  if (ctx.stop_requested()) return false;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nothing else notifies cv: only the stop request or the deadline ends the wait.
  cv.wait_for(lock, ctx, d, [] { return false; });
  return !ctx.stop_requested();
}

}  // namespace common

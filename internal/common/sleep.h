#pragma once
// A wait that a std::stop_token can cut short.

#include <chrono>
#include <stop_token>

namespace common {

// Waits for `d` or until `ctx` is asked to stop. True when the whole time passed, false when the
// wait was cancelled (also when it already was at the call).
bool Sleep(std::stop_token ctx, std::chrono::nanoseconds d);

}  // namespace common

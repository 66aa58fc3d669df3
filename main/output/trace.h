#pragma once
// Stack traces and the thread list, and the two messages that carry them: what the router's
// recovery logs for a handler that failed, and what the server logs for a connection that did.

#include <cstddef>
#include <string>
#include <string_view>

namespace app::output {

// A symbolised stack trace of the calling thread, cut at `limit` bytes: a function name from the
// modules' symbol tables for each frame, or the offset in its module where the tables have none.
// Costs a read of those tables each time, and keeps no memory or descriptor afterwards.
[[nodiscard]] std::string CaptureTrace(std::size_t limit);

// What can be told safely about every thread of the process: the list of its threads (id and
// name, the caller marked) followed by the caller's own trace, cut at `limit` bytes. Other
// threads' stacks cannot be walked without stopping them, so only the caller's is given.
[[nodiscard]] std::string CaptureTaskTrace(std::size_t limit);

// "[PANIC RECOVER] <error> <trace of all tasks, cut at 4096 bytes>\n", the recovery record's
// message.
[[nodiscard]] std::string RecoveryMessage(std::string_view error_text);

// "http: panic serving <peer>: <error>\n<trace of this thread, up to 65536 bytes>".
[[nodiscard]] std::string PanicServingMessage(std::string_view peer, std::string_view error_text);

}  // namespace app::output

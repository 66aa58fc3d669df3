#pragma once
// Error values that host readers return instead of throwing, and the one place that turns an errno
// into the text the service prints.

#include <optional>
#include <string>

namespace common {

// What failed, for code that must tell failures apart; only the message is ever printed.
enum class ErrorKind {
  kOpen,    // a file could not be opened
  kRead,    // reading a file that was opened failed
  kParse,   // text read, or a value to write, is not what its format allows or holds no answer
  kLimit,   // beyond a bound the service keeps: a line or file too long, a file not regular
  kSystem,  // a system call or the process's surroundings failed
};

// A reader's or helper's failure. The message is printed exactly as the reader wrote it.
struct Error {
  ErrorKind kind = ErrorKind::kSystem;
  std::string message;
};

// A result that can carry what was gathered before a failure as well as the failure itself.
template <class T>
struct [[nodiscard]] Partial {
  T value;
  std::optional<Error> error;
};

// The system's message for `errnum` with its first letter in lower case ("no such file or
// directory"), or "errno N" when the system has no message for that number.
[[nodiscard]] std::string ErrnoText(int errnum);

// ErrnoText wrapped as an Error of a failed system call.
[[nodiscard]] inline Error ErrnoError(int errnum) {
  return Error{ErrorKind::kSystem, ErrnoText(errnum)};
}

}  // namespace common

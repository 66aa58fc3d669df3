#pragma once
// Error values that host readers return instead of throwing, and the one place that turns an errno
// into the text the service prints.

#include <optional>
#include <string>

namespace common {

// A reader's failure. The message is printed exactly as the reader wrote it.
struct Error {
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

// ErrnoText wrapped as an Error.
[[nodiscard]] inline Error ErrnoError(int errnum) {
  return Error{ErrnoText(errnum)};
}

}  // namespace common

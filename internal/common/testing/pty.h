#pragma once
// Test-only: a pseudo-terminal, its controller side and the terminal a program under test writes
// to, both closed at the end of the scope (also when an assertion ends the test early).

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace common::testing {

struct Pty {
  int master = -1;
  int terminal = -1;
  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~Pty() {
    CloseTerminal();
    if (master >= 0) ::close(master);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  [[nodiscard]] bool Ok() const { return master >= 0 && terminal >= 0; }
  // Once a child holds its own copy, so that the controller sees end of file when the child ends.
  void CloseTerminal() {
    if (terminal >= 0) ::close(terminal);
    terminal = -1;
  }
};

}  // namespace common::testing

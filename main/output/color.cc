/*
 * Decides whether a descriptor gets colour and puts ANSI escapes around text; AppendColored takes
 * the decision as a flag and checks nothing itself.
 */
#include "main/output/color.h"

#include <termios.h>

#include <cstdlib>

namespace app::output {

bool IsTerminal(int fd) {
  termios t{};
  return ::tcgetattr(fd, &t) == 0;
}

bool ColorWanted(int fd) {
  const char* no_color = std::getenv("NO_COLOR");
  // The value is not interpreted: NO_COLOR=0 switches colour off too.
  if (no_color != nullptr && *no_color != '\0') return false;
  return IsTerminal(fd);
}

void AppendColored(std::string& out, std::string_view text, int code, int style, bool color) {
  if (!color) {
    out += text;
    return;
  }
  out += "\x1b[";
  out += std::to_string(code);
  if (style != 0) {
    out += ';';
    out += std::to_string(style);
  }
  out += 'm';
  out += text;
  out += "\x1b[0m";
}

}  // namespace app::output

#include "main/output/banner.h"

#include <cstddef>
#include <iterator>

#include "main/output/color.h"
#include "main/output/version.h"

namespace app::output {
namespace {

// The figure is drawn in half blocks, two pixel rows per line; the fourth line holds only the
// descender of the p, so the version sits beside it.
constexpr std::string_view kFigure[] = {
    " █               █             █",
    " █▀▀▄ ▄▀▀▄ ▄█▀▀ ▀█▀▀ █▀▀▄ █  █ █  ▄█▀▀ ▄██▄",
    " █  █ ▀▄▄▀ ▄▄█▀  ▀▄▄ █▄▄▀ ▀▄▄█ ▀▄ ▄▄█▀ ▀▄▄▄",
    "                     █",
};
// A pulse trace closes the banner.
constexpr std::string_view kClosing[] = {
    " ──────────────────╮ ╭─╮ ╭───────────────────",
    "                   ╰─╯ ╰─╯",
};
constexpr std::string_view kDescription = " Host status over HTTP, one JSON line per request";
// Where to read more; hostpulse has no web site of its own.
constexpr std::string_view kWebAddress = "man 8 hostpulse";

}  // namespace

std::string Banner(bool color) {
  std::string out = "\n";
  for (std::size_t i = 0; i < std::size(kFigure); ++i) {
    out += kFigure[i];
    if (i + 1 == std::size(kFigure)) {
      out += ' ';
      std::string version = "v";  // appended, not "v" + ...: g++ 12 warns falsely on that
      version += kVersion;
      AppendColored(out, version, kRed, 0, color);
    }
    out += '\n';
  }
  out += kDescription;
  out += "\n ";
  AppendColored(out, kWebAddress, kBlue, 0, color);
  out += '\n';
  for (std::string_view line : kClosing) {
    out += line;
    out += '\n';
  }
  return out;
}

std::string ListeningLine(std::string_view address, bool color, std::string_view scheme) {
  std::string out = "⇨ ";
  out += scheme;
  out += " server started on ";
  AppendColored(out, address, kGreen, 0, color);
  out += '\n';
  return out;
}

}  // namespace app::output

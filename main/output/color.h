#pragma once
// Colour on the console: whether to use it, and the ANSI escapes that give it.

#include <string>
#include <string_view>

namespace app::output {

inline constexpr int kRed = 31;
inline constexpr int kGreen = 32;
inline constexpr int kYellow = 33;
inline constexpr int kBlue = 34;
inline constexpr int kUnderline = 4;

// True when `fd` is a terminal (tcgetattr succeeds on it). The service asks once, at start.
[[nodiscard]] bool IsTerminal(int fd);

// The colour switch: `fd` is a terminal and NO_COLOR is unset or empty (no-color.org).
[[nodiscard]] bool ColorWanted(int fd);

// Appends `text`, inside "ESC[<code>m" (or "ESC[<code>;<style>m") and "ESC[0m" when `color`.
// `style` 0 adds none.
void AppendColored(std::string& out, std::string_view text, int code, int style, bool color);

}  // namespace app::output

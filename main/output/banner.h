#pragma once
// What the service prints once at start: the banner and the listening line.

#include <string>
#include <string_view>

namespace app::output {

// The start-up banner: an empty line, the four-line figure (version after the fourth), the
// description, where to read more (the man page), two closing lines. Colour only when `color`.
[[nodiscard]] std::string Banner(bool color);

// "⇨ http server started on <address>\n", the address green when `color`; `scheme` is "https"
// for a listener that speaks TLS.
[[nodiscard]] std::string ListeningLine(std::string_view address, bool color,
                                        std::string_view scheme = "http");

}  // namespace app::output

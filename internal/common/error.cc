#include "internal/common/error.h"

#include <cstring>
#include <string_view>

namespace common {

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* msg = ::strerror_r(errnum, buf, sizeof buf);
  std::string_view text = msg != nullptr ? msg : "";
  if (text.empty() || text.starts_with("Unknown error")) {
    return "errno " + std::to_string(errnum);
  }
  std::string out(text);
  if (out[0] >= 'A' && out[0] <= 'Z') out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

}  // namespace common

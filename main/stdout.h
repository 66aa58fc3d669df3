#pragma once
// Every line the service prints leaves through here: one write(2) per line or record, so lines
// written by concurrent requests never mix.

#include <string_view>

namespace app {

// Writes `bytes` to `fd`, retrying on EINTR and on a short write (a pipe or terminal may take
// less than asked). Failures are ignored: the line is lost and the caller carries on.
void WriteAll(int fd, std::string_view bytes);

// WriteAll to standard output.
inline void WriteStdout(std::string_view bytes) { WriteAll(1, bytes); }

}  // namespace app

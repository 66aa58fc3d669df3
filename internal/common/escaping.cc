/*
 * Turns arbitrary bytes into text that quoted messages, JSON, Prometheus lines or URL paths can
 * carry. The first three walk their input from left to right: ASCII bytes are settled by a switch
 * or a table, and bytes from 0x80 up go to DecodeUtf8, where a length of 0 makes the loop replace
 * a single byte and go on with the next. The Prometheus functions share one writer on a raw
 * pointer, which the appending pair wraps in a resize. Path escaping works byte by byte and never
 * decodes.
 */
#include "internal/common/escaping.h"

#include <utf8proc.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "internal/common/text.h"

namespace common {
namespace {

// The backslash escape of `c` that every quoting here writes alike (\" \\ \n \r \t), or nullptr.
const char* sharedEscape(unsigned char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return nullptr;
  }
}

// An ASCII byte inside Quote's and AppendQuotedMessage's double quotes.
void appendQuotedAscii(std::string& out, unsigned char c) {
  if (const char* e = sharedEscape(c)) {
    out += e;
    return;
  }
  switch (c) {
    case '\a':
      out += "\\a";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\v':
      out += "\\v";
      break;
    default:
      // Two digits are enough, as the callers pass only bytes below 0x80.
      if (c < 0x20 || c == 0x7F) {
        AppendHex(out, "\\x", c, 2);
      } else {
        out += static_cast<char>(c);
      }
  }
}

// Separators, control, format, surrogate, private-use and unassigned characters fall to the
// default. The ordinary blank is a separator too, but AppendQuotedMessage writes ASCII before it
// asks here.
bool isPrintable(char32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

// Bytes that AppendJsonEscaped copies as they are (within ASCII).
bool plainJsonAscii(unsigned char b) {
  return b >= 0x20 && b < 0x80 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
}

// The bytes a label value or HELP text carries as they stand: not backslash, double quote, line
// feed, nor any byte from 0x80 up, whose UTF-8 is checked.
constexpr auto kPrometheusPlain = [] {
  std::array<bool, 256> plain{};
  // Entries from 0x80 up keep the false of the initializer, which sends those bytes to the UTF-8
  // check. NUL and tab are plain.
  for (int c = 0; c < 0x80; ++c) {
    plain[static_cast<std::size_t>(c)] = c != '\\' && c != '"' && c != '\n';
  }
  return plain;
}();

// Checks no bounds: the caller must have room for all of `s` at `w`. Returns the next free
// position.
char* put(char* w, std::string_view s) {
  std::memcpy(w, s.data(), s.size());
  return w + s.size();
}

// What the Prometheus text format escapes besides backslash and line feed.
enum class Quotes : std::uint8_t { kEscaped, kKept };

// Label values (double quotes escaped) and HELP text (kept), written in place: a scrape escapes
// some thousand values, so no appending piece by piece.
char* putPrometheus(char* w, std::string_view text, Quotes quotes) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (kPrometheusPlain[c]) {
      *w++ = text[i++];
      continue;
    }
    if (c == '\\') {
      w = put(w, "\\\\");
    } else if (c == '"') {
      w = quotes == Quotes::kEscaped ? put(w, "\\\"") : put(w, "\"");
    } else if (c == '\n') {
      w = put(w, "\\n");
    } else if (char32_t cp = 0; const std::size_t n = DecodeUtf8(text.substr(i), cp)) {
      // A valid sequence is copied whole, so it does not grow; the worst growth is one stray byte
      // becoming the three bytes of U+FFFD.
      w = put(w, text.substr(i, n));
      i += n;
      continue;
    } else {
      w = put(w, "\xEF\xBF\xBD");  // U+FFFD
    }
    // Steps over one input byte only, so the surrogate ED A0 80 gives three replacement
    // characters, not one.
    ++i;
  }
  return w;
}

// `text` must not point into `out`, whose buffer may move when it grows.
void appendPrometheus(std::string& out, std::string_view text, Quotes quotes) {
  const std::size_t at = out.size();
  // Reserves the worst case, then keeps what was written. With 4 bytes in `out` and a<LF>b to add,
  // it asks for 4 + 3 * 3 = 13, writes 4 and ends at size 8. The length returned counts from `p`,
  // not from `p + at`, or the tail would be lost.
  out.resize_and_overwrite(at + kPrometheusMaxBytesPerByte * text.size(), [&](char* p, std::size_t) {
    return static_cast<std::size_t>(putPrometheus(p + at, text, quotes) - p);
  });
}

// Characters a path segment carries unescaped: unreserved, sub-delims, ':', '@' and '/'.
bool pathSafe(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // '%' is not in the set, so a path that is already escaped is escaped again: "%20" becomes
  // "%2520".
  return std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      appendQuotedAscii(out, c);
      ++i;
      continue;
    }
    char32_t cp = 0;
    // ASCII is handled above, so a decoded character here is at least U+0080, and the range below
    // 0xA0 holds exactly the C1 controls.
    const std::size_t len = DecodeUtf8(s.substr(i), cp);
    if (len == 0) {
      AppendHex(out, "\\x", c, 2);
      ++i;
    } else if (cp < 0xA0) {
      AppendHex(out, "\\u", cp, 4);  // C1 control characters
      i += len;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  out += '"';
  return out;
}

void AppendQuotedMessage(std::string& out, std::string_view message) {
  out += '"';
  while (!message.empty()) {
    const auto b = static_cast<unsigned char>(message[0]);
    if (b < 0x80) {
      appendQuotedAscii(out, b);
      message.remove_prefix(1);
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = DecodeUtf8(message, cp);
    if (len == 0) {
      AppendHex(out, "\\x", b, 2);
      message.remove_prefix(1);
      continue;
    }
    if (isPrintable(cp)) {
      out.append(message.substr(0, len));
    } else if (cp <= 0xffff) {
      AppendHex(out, "\\u", cp, 4);
    } else {
      AppendHex(out, "\\U", cp, 8);
    }
    message.remove_prefix(len);
  }
  out += '"';
}

void AppendJsonEscaped(std::string& out, std::string_view value) {
  std::size_t i = 0;
  while (i < value.size()) {
    // Plain bytes are appended as one run, which is empty when the byte at `i` itself needs an
    // escape.
    std::size_t run = i;
    while (run < value.size() && plainJsonAscii(static_cast<unsigned char>(value[run]))) ++run;
    out.append(value.data() + i, run - i);
    i = run;
    // The run may have reached the end, where there is no byte left to examine.
    if (i == value.size()) break;

    const auto b = static_cast<unsigned char>(value[i]);
    if (b >= 0x80) {
      char32_t cp = 0;
      const std::size_t len = DecodeUtf8(value.substr(i), cp);
      if (len == 0) {
        out += "\\ufffd";
        ++i;
      } else {
        if (cp == 0x2028) {
          out += "\\u2028";
        } else if (cp == 0x2029) {
          out += "\\u2029";
        } else {
          out.append(value.data() + i, len);
        }
        i += len;
      }
      continue;
    }
    if (const char* e = sharedEscape(b)) {
      out += e;
    } else {
      AppendHex(out, "\\u", b, 4);  // other control bytes and < > &
    }
    ++i;
  }
}

void AppendLabelValue(std::string& out, std::string_view value) {
  appendPrometheus(out, value, Quotes::kEscaped);
}

void AppendHelpText(std::string& out, std::string_view text) {
  appendPrometheus(out, text, Quotes::kKept);
}

char* PutLabelValue(char* out, std::string_view value) {
  return putPrometheus(out, value, Quotes::kEscaped);
}

char* PutHelpText(char* out, std::string_view text) {
  return putPrometheus(out, text, Quotes::kKept);
}

void AppendPathEscaped(std::string& out, std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // A lower bound only: each escaped byte takes three.
  out.reserve(out.size() + path.size());
  for (const char ch : path) {
    // Unsigned before the shift, as a negative char would index outside kHex. 0xC3 gives 12 and 3,
    // hence "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if (pathSafe(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

}  // namespace common

#pragma once
// Every way the service escapes text, one function a format, side by side: the rule says which
// bytes the format cannot carry as they are and what it writes instead, the example shows one
// input and its output. Each Append function appends to `out`.

#include <cstddef>
#include <string>
#include <string_view>

namespace common {

// Error texts, around a value a parser refused: in double quotes, with \" \\ \a \b \f \n \r \t \v,
// \xNN for other control bytes, DEL and bytes that are not UTF-8, \u00NN for C1 controls; other
// UTF-8 as it is.
//   12"x<LF>  ->  "12\"x\n"
[[nodiscard]] std::string Quote(std::string_view s);

// The message of a logger record and text typed on the command line: as Quote, and also every
// character that is not printable (Unicode's letters, marks, numbers, punctuation and symbols
// are; spaces other than the blank are not) as \uNNNN or \UNNNNNNNN.
//   a<NBSP>b<U+E0001>  ->  "a\u00a0b\U000e0001"
void AppendQuotedMessage(std::string& out, std::string_view message);

// Values in the access line's JSON, without the enclosing quotes, safe inside HTML as well:
// \" \\ \n \r \t, \u00NN for other control bytes and for < > &, \u2028 and \u2029 (which end
// lines in JavaScript), \ufffd for each byte that is not UTF-8; DEL and other UTF-8 as they are.
//   <a href="x">  ->  \u003ca href=\"x\"\u003e
void AppendJsonEscaped(std::string& out, std::string_view value);

// Prometheus label values, without the enclosing quotes: \\ \" and \n, and U+FFFD (its UTF-8
// bytes) for each byte that is not UTF-8, for the format is UTF-8 throughout.
//   say "hi"<LF>  ->  say \"hi\"\n
void AppendLabelValue(std::string& out, std::string_view value);

// Prometheus HELP text: as label values, except that a double quote stays as it is.
//   Field "a\b" of meminfo  ->  Field "a\\b" of meminfo
void AppendHelpText(std::string& out, std::string_view text);

// AppendLabelValue and AppendHelpText written at `out`, which has room for
// kPrometheusMaxBytesPerByte bytes for each byte of the input; they return the end of what they
// wrote. For a writer that builds whole lines in place.
inline constexpr std::size_t kPrometheusMaxBytesPerByte = 3;  // a stray byte becomes U+FFFD
[[nodiscard]] char* PutLabelValue(char* out, std::string_view value);
[[nodiscard]] char* PutHelpText(char* out, std::string_view text);

// A URL path in its standard form, to compare a request's path with: unreserved characters, the
// sub-delimiters, ':', '@' and '/' as they are, every other byte as %XX in upper case.
//   /a b/ü  ->  /a%20b/%C3%BC
void AppendPathEscaped(std::string& out, std::string_view path);

}  // namespace common

/*
 * Collects what the service needs from a request while Beast's parser reads it, through callbacks
 * that fire in wire order: request line, fields, end of header, then body pieces. The request line
 * and five chosen fields are copied into members, as the views point into the caller's buffer and
 * do not outlive the call. Body bytes are counted, not kept.
 */
#include "main/request_head.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

namespace app {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// Keeps the first value only: later duplicates are ignored, as a lookup of the first value would.
void keepFirst(std::string& slot, bool& seen, beast::string_view value) {
  // The flag, not an empty slot, marks a value as taken: after "Host:" with no value, a later
  // "Host: a" is still ignored.
  if (seen) return;
  seen = true;
  slot.assign(value.data(), value.size());
}

}  // namespace

void RequestHead::on_request_impl(http::verb, beast::string_view method_str,
                                  beast::string_view target, int version, beast::error_code&) {
  // The text is copied rather than the verb, so a method Beast has no enumerator for keeps its
  // spelling.
  method_.assign(method_str.data(), method_str.size());
  target_.assign(target.data(), target.size());
  // Beast packs the version as major * 10 + minor: HTTP/1.1 arrives as 11.
  version_ = static_cast<unsigned>(version);
}

void RequestHead::on_response_impl(int, beast::string_view, int, beast::error_code& ec) {
  ec = http::error::bad_line_ending;  // never called for a request parser
}

void RequestHead::on_field_impl(http::field name, beast::string_view name_string,
                                beast::string_view value, beast::error_code&) {
  switch (name) {
    case http::field::host:
      return keepFirst(host_, seen_host_, value);
    case http::field::user_agent:
      return keepFirst(user_agent_, seen_user_agent_, value);
    default:
      break;
  }
  // These names are compared as text with case ignored, so "x-real-ip" fills the same slot as
  // "X-Real-Ip".
  if (beast::iequals(name_string, "X-Request-Id")) {
    keepFirst(request_id_, seen_request_id_, value);
  } else if (beast::iequals(name_string, "X-Forwarded-For")) {
    keepFirst(x_forwarded_for_, seen_x_forwarded_for_, value);
  } else if (beast::iequals(name_string, "X-Real-Ip")) {
    keepFirst(x_real_ip_, seen_x_real_ip_, value);
  }
}

// Runs after the last header field. Without a Content-Length, as in a chunked request,
// declared_length_ is left as it was.
void RequestHead::on_header_impl(beast::error_code&) {
  // The parser has checked the length (digits, no overflow, repeats agree) by now.
  if (const auto n = content_length()) declared_length_ = *n;
}

void RequestHead::on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) {}

std::size_t RequestHead::on_body_impl(beast::string_view body, beast::error_code&) {
  // A body can arrive in several pieces, so this adds up. Returning the full size tells the parser
  // that the whole piece is consumed.
  body_bytes_ += body.size();
  return body.size();
}

void RequestHead::on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) {}

std::size_t RequestHead::on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                            beast::error_code&) {
  // Only chunk data is counted, not the size lines around it: chunks of 5 and 3 bytes add 8.
  body_bytes_ += body.size();
  return body.size();
}

void RequestHead::on_finish_impl(beast::error_code&) {}

}  // namespace app

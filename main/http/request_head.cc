#include "main/http/request_head.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

namespace app::http {
namespace {

namespace beast = boost::beast;

// Keeps the first value only: later duplicates are ignored, as a lookup of the first value would.
void keepFirst(std::string& slot, bool& seen, beast::string_view value) {
  if (seen) return;
  seen = true;
  slot.assign(value.data(), value.size());
}

}  // namespace

void RequestHead::on_request_impl(beast::http::verb, beast::string_view method_str,
                                  beast::string_view target, int version, beast::error_code&) {
  method_.assign(method_str.data(), method_str.size());
  target_.assign(target.data(), target.size());
  version_ = static_cast<unsigned>(version);
}

void RequestHead::on_response_impl(int, beast::string_view, int, beast::error_code& ec) {
  ec = beast::http::error::bad_line_ending;  // never called for a request parser
}

void RequestHead::on_field_impl(beast::http::field name, beast::string_view name_string,
                                beast::string_view value, beast::error_code&) {
  switch (name) {
    case beast::http::field::host:
      ++host_fields_;
      return keepFirst(host_, seen_host_, value);
    case beast::http::field::transfer_encoding:
      seen_transfer_encoding_ = true;
      return;
    case beast::http::field::content_length:
      seen_content_length_ = true;
      return;
    case beast::http::field::user_agent:
      return keepFirst(user_agent_, seen_user_agent_, value);
    case beast::http::field::authorization:
      return keepFirst(authorization_, seen_authorization_, value);
    case beast::http::field::accept_encoding:
      // A list may be split over several fields; joined, it reads as one (RFC 9110 5.3).
      if (!accept_encoding_.empty()) accept_encoding_ += ", ";
      accept_encoding_.append(value.data(), value.size());
      return;
    case beast::http::field::if_none_match:
      if (!if_none_match_.empty()) if_none_match_ += ", ";
      if_none_match_.append(value.data(), value.size());
      return;
    default:
      break;
  }
  if (beast::iequals(name_string, "X-Request-Id")) {
    keepFirst(request_id_, seen_request_id_, value);
  } else if (beast::iequals(name_string, "X-Forwarded-For")) {
    keepFirst(x_forwarded_for_, seen_x_forwarded_for_, value);
  } else if (beast::iequals(name_string, "X-Real-Ip")) {
    keepFirst(x_real_ip_, seen_x_real_ip_, value);
  }
}

void RequestHead::on_header_impl(beast::error_code& ec) {
  // chunked() holds only when chunked is the last coding and appears once: everything else that
  // names a Transfer-Encoding has no framing both sides can agree on.
  if (seen_transfer_encoding_ && (!chunked() || seen_content_length_ || version_ < 11)) {
    ec = beast::http::error::bad_transfer_encoding;
    return;
  }
  if (host_fields_ > 1 || (version_ >= 11 && host_fields_ == 0)) {
    ec = beast::http::error::bad_value;
    return;
  }
  // The parser has checked the length (digits, no overflow, repeats agree) by now.
  if (const auto n = content_length()) declared_length_ = *n;
}

std::size_t RequestHead::LeadingEmptyLines(std::string_view bytes) {
  std::size_t n = 0;
  while (n + 1 < bytes.size() && bytes[n] == '\r' && bytes[n + 1] == '\n') n += 2;
  return n;
}

void RequestHead::on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) {}

std::size_t RequestHead::on_body_impl(beast::string_view body, beast::error_code&) {
  body_bytes_ += body.size();
  return body.size();
}

void RequestHead::on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) {}

std::size_t RequestHead::on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                            beast::error_code&) {
  body_bytes_ += body.size();
  return body.size();
}

void RequestHead::on_finish_impl(beast::error_code&) {}

}  // namespace app::http

#pragma once
// Our request parser: keeps the request line byte for byte and the first value of the few headers
// the service reads, and counts body bytes without storing them. Beast's own request parser keeps
// every header in basic_fields, whose 16-bit lengths throw on a value over 64 KiB.
//
// It also refuses heads whose framing a proxy in front could read differently (RFC 9112 6.1,
// 6.3, 3.2): Transfer-Encoding that does not end in chunked, together with Content-Length, or in
// HTTP/1.0 (bad_transfer_encoding); more than one Host, or none in HTTP/1.1 (bad_value).
// Beast frames such requests as bodiless or by Content-Length, so the bytes after them would be
// read as a request the proxy never sent.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/core/string_type.hpp>
#include <boost/beast/http/basic_parser.hpp>

namespace app::http {

class RequestHead : public boost::beast::http::basic_parser<true> {
 public:
  [[nodiscard]] const std::string& method() const { return method_; }
  // The request target exactly as it stood in the request line.
  [[nodiscard]] const std::string& target() const { return target_; }
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  [[nodiscard]] unsigned version() const { return version_; }

  // First values; empty when the header is absent.
  [[nodiscard]] const std::string& host() const { return host_; }
  [[nodiscard]] const std::string& user_agent() const { return user_agent_; }
  [[nodiscard]] const std::string& request_id() const { return request_id_; }
  [[nodiscard]] const std::string& x_forwarded_for() const { return x_forwarded_for_; }
  [[nodiscard]] const std::string& x_real_ip() const { return x_real_ip_; }
  // Checked for basic authentication and never written anywhere.
  [[nodiscard]] const std::string& authorization() const { return authorization_; }
  // Every Accept-Encoding field's value, joined by ", "; empty when there is none.
  [[nodiscard]] const std::string& accept_encoding() const { return accept_encoding_; }
  // Every If-None-Match value, joined by ", " as a list header may be; empty when absent.
  [[nodiscard]] const std::string& if_none_match() const { return if_none_match_; }
  // The request's Content-Length, when it sent one (the parser has checked it).
  [[nodiscard]] std::optional<std::uint64_t> declared_length() const { return declared_length_; }

  // Empty lines (CRLF) that may precede a request line: how many leading bytes of `bytes` to drop
  // before parsing, which is all of them while only CR and LF pairs have come (RFC 9112 2.2).
  // A lone trailing CR stays, as it may begin a pair.
  [[nodiscard]] static std::size_t LeadingEmptyLines(std::string_view bytes);

  // Body bytes seen so far (counted, then dropped). Bound them with body_limit().
  [[nodiscard]] std::uint64_t body_bytes() const { return body_bytes_; }

 private:
  void on_request_impl(boost::beast::http::verb method, boost::beast::string_view method_str,
                       boost::beast::string_view target, int version,
                       boost::beast::error_code& ec) override;
  void on_response_impl(int code, boost::beast::string_view reason, int version,
                        boost::beast::error_code& ec) override;
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                         boost::beast::error_code& ec) override;
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view extensions,
                            boost::beast::error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, boost::beast::string_view body,
                                 boost::beast::error_code& ec) override;
  void on_finish_impl(boost::beast::error_code& ec) override;

  std::string method_;
  std::string target_;
  unsigned version_ = 11;
  std::string host_;
  std::string user_agent_;
  std::string request_id_;
  std::string x_forwarded_for_;
  std::string x_real_ip_;
  std::string authorization_;
  std::string accept_encoding_;
  std::string if_none_match_;
  std::optional<std::uint64_t> declared_length_;
  std::uint64_t body_bytes_ = 0;
  unsigned host_fields_ = 0;
  bool seen_transfer_encoding_ = false;
  bool seen_content_length_ = false;
  bool seen_host_ = false;
  bool seen_user_agent_ = false;
  bool seen_request_id_ = false;
  bool seen_x_forwarded_for_ = false;
  bool seen_x_real_ip_ = false;
  bool seen_authorization_ = false;
};

}  // namespace app::http

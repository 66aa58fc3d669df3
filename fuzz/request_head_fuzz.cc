// The service's request parser against Beast's own request parser on the same bytes. Input: two
// bytes giving where the bytes are cut into two deliveries, then the bytes. Both must agree on
// success or failure, consumed bytes, and, for every message, the method and target byte for
// byte, the version, the first value of each header the service reads, the declared length and
// the body size; a message after the first starts where the previous one ended.
//
// Where Beast's own framing is unsound (a Transfer-Encoding it does not frame as chunked, one
// beside Content-Length or in HTTP/1.0, a missing or repeated Host), the service's parser must
// refuse the head instead; the rule is checked on the fields Beast read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/http/parser.hpp>

#include "fuzz/dropped_body.h"
#include "fuzz/fuzz_util.h"
#include "main/http/request_head.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Feeds `bytes` to `p` the way a read loop does: whatever is buffered, again after more arrives.
template <class Parser>
std::size_t feed(Parser& p, std::string_view bytes, std::size_t cut, beast::error_code& ec) {
  std::size_t used = 0;
  std::size_t avail = std::min(cut, bytes.size());
  for (;;) {
    const std::size_t n = p.put(asio::buffer(bytes.data() + used, avail - used), ec);
    used += n;
    if (ec == http::error::need_more) {
      if (avail == bytes.size()) return used;
      avail = bytes.size();
      ec = {};
      continue;
    }
    if (ec || p.is_done()) return used;
    if (n == 0) {
      if (avail == bytes.size()) return used;
      avail = bytes.size();
    }
  }
}

std::string first(const http::fields& f, std::string_view name) {
  const auto it = f.find(beast::string_view(name.data(), name.size()));
  return it == f.end() ? std::string() : std::string(it->value());
}

// The error the service's parser must give for a head Beast reads but frames unsoundly, judged on
// the header alone (trailer fields land in the same field list later).
std::optional<http::error> framingRule(std::string_view bytes) {
  http::request_parser<fuzz::DroppedBody> p;
  p.get().body() = 0;
  p.header_limit(1 << 16);
  p.body_limit(boost::none);
  beast::error_code ec;
  p.put(asio::buffer(bytes.data(), bytes.size()), ec);
  if (!p.is_header_done()) return std::nullopt;
  const auto& req = p.get();
  if (req.count(http::field::transfer_encoding) > 0 &&
      (!p.chunked() || req.count(http::field::content_length) > 0 || req.version() < 11)) {
    return http::error::bad_transfer_encoding;
  }
  const std::size_t hosts = req.count(http::field::host);
  if (hosts > 1 || (req.version() >= 11 && hosts == 0)) return http::error::bad_value;
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t cut = (std::size_t{data[0]} << 8 | data[1]);
  std::string_view bytes = fuzz::AsView(data + 2, size - 2);

  for (int message = 0; message < 8 && !bytes.empty(); ++message) {
    app::http::RequestHead head;
    http::request_parser<fuzz::DroppedBody> ref;
    ref.get().body() = 0;  // the message leaves a scalar body uninitialised
    for (auto* limits : {static_cast<http::basic_parser<true>*>(&head),
                         static_cast<http::basic_parser<true>*>(&ref)}) {
      limits->header_limit(1 << 16);
      limits->body_limit(boost::none);
      limits->eager(true);
    }
    beast::error_code head_ec, ref_ec;
    const std::size_t head_used = feed(head, bytes, cut, head_ec);
    const std::size_t ref_used = feed(ref, bytes, cut, ref_ec);
    if (const auto rule = framingRule(bytes)) {
      fuzz::Check(head_ec == *rule, "unsound framing accepted", head_ec.message());
      return 0;
    }
    fuzz::Check(head_ec == ref_ec, "parse outcome differs",
                head_ec.message() + " vs " + ref_ec.message());
    fuzz::Check(head_used == ref_used, "consumed bytes differ");
    fuzz::Check(head.is_header_done() == ref.is_header_done(), "header state differs");
    if (!ref.is_header_done()) return 0;

    const auto& req = ref.get();
    fuzz::Check(head.method() == std::string_view(req.method_string()), "method", head.method());
    fuzz::Check(head.target() == std::string_view(req.target()), "target", head.target());
    fuzz::Check(head.version() == req.version(), "version");
    fuzz::Check(head.host() == first(req, "Host"), "Host", head.host());
    fuzz::Check(head.user_agent() == first(req, "User-Agent"), "User-Agent", head.user_agent());
    fuzz::Check(head.request_id() == first(req, "X-Request-Id"), "X-Request-Id");
    fuzz::Check(head.x_forwarded_for() == first(req, "X-Forwarded-For"), "X-Forwarded-For");
    fuzz::Check(head.x_real_ip() == first(req, "X-Real-Ip"), "X-Real-Ip");
    const auto declared = ref.content_length();
    fuzz::Check(head.declared_length() ==
                    (declared ? std::optional<std::uint64_t>(*declared) : std::nullopt),
                "declared length");
    fuzz::Check(head.body_bytes() == req.body(), "body bytes",
                std::to_string(head.body_bytes()) + " vs " + std::to_string(req.body()));
    fuzz::Check(head.is_done() == ref.is_done(), "message end differs");
    if (head_ec || !head.is_done()) return 0;
    bytes.remove_prefix(head_used);
  }
  return 0;
}

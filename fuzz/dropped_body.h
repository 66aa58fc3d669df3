#pragma once
// A Beast body for reference parsers that counts body bytes and keeps none, so a huge declared
// length allocates nothing.

#include <cstddef>
#include <cstdint>

#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

namespace fuzz {

struct DroppedBody {
  using value_type = std::uint64_t;
  struct reader {  // NOLINT(readability-identifier-naming): the name Beast's Body asks for
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& n) : n_(n) {}
    void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) {
      n_ = 0;
      ec = {};
    }
    template <class Buffers>
    std::size_t put(const Buffers& b, boost::beast::error_code& ec) {
      ec = {};
      const std::size_t size = boost::beast::buffer_bytes(b);
      n_ += size;
      return size;
    }
    void finish(boost::beast::error_code& ec) { ec = {}; }
    value_type& n_;
  };
};

}  // namespace fuzz

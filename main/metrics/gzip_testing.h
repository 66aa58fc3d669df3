#pragma once
// For tests: a gzip member decoded with zlib's own inflate, independent of the code that packs it.

#include <zlib.h>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace app::metrics::testing {

// The text `packed` holds; a test failure when it is not one whole gzip member.
inline std::string Gunzip(std::string_view packed) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 16 + 15), Z_OK);
  // zlib's interface is not const-correct; it only reads the input.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  zs.avail_in = static_cast<uInt>(packed.size());
  std::string out;
  int done = Z_OK;
  while (done == Z_OK) {
    const std::size_t had = out.size();
    out.resize(had + (64 << 10));
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + had);
    zs.avail_out = static_cast<uInt>(out.size() - had);
    done = inflate(&zs, Z_NO_FLUSH);
    out.resize(out.size() - zs.avail_out);
  }
  EXPECT_EQ(done, Z_STREAM_END);
  EXPECT_EQ(zs.avail_in, 0u) << "bytes after the gzip member";
  inflateEnd(&zs);
  return out;
}

}  // namespace app::metrics::testing

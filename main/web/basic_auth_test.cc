#include "main/web/basic_auth.h"

#include <crypt.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

namespace app::web {
namespace {

// A published bcrypt test vector: "U*U" at cost 5. For a password without high bytes the three
// prefixes hash alike.
constexpr std::string_view kSalt = "$2a$05$CCCCCCCCCCCCCCCCCCCCC.";
constexpr std::string_view kDigest = "E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";

std::string hash(std::string_view prefix) {
  return std::string(prefix) + std::string(kSalt.substr(4)) + std::string(kDigest);
}

// "Basic " and the base64 of `text`, as curl -u sends it.
std::string basic(std::string_view text) {
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n));
  return "Basic " + out;
}

TEST(CryptMatches, TheThreeBcryptPrefixes) {
  for (const char* prefix : {"$2a$", "$2b$", "$2y$"}) {
    SCOPED_TRACE(prefix);
    EXPECT_TRUE(CryptMatches("U*U", hash(prefix)));
    EXPECT_FALSE(CryptMatches("U*V", hash(prefix)));
    EXPECT_FALSE(CryptMatches("", hash(prefix)));
  }
  EXPECT_FALSE(CryptMatches(std::string("U*U\0x", 5), hash("$2a$")));  // no cut at a NUL
  EXPECT_FALSE(CryptMatches("U*U", "not a hash"));
}

TEST(ParseBasicCredentials, Forms) {
  const struct {
    std::string header;
    bool ok;
    const char* user;
    const char* password;
  } cases[] = {
      {basic("alice:secret"), true, "alice", "secret"},
      {"Basic YWxpY2U6c2VjcmV0", true, "alice", "secret"},  // printf alice:secret | base64
      {"basic " + basic("alice:secret").substr(6), true, "alice", "secret"},
      {"BASIC  " + basic("a:b:c").substr(6) + " ", true, "a", "b:c"},  // first colon splits
      {basic("alice:"), true, "alice", ""},
      {basic(":pw"), true, "", "pw"},
      {basic("alice"), false, "", ""},  // no colon
      {"Bearer " + basic("alice:secret").substr(6), false, "", ""},
      {"Basic", false, "", ""},
      {"Basic ", false, "", ""},
      {"Basic YWxpY2U6c2VjcmV0=", false, "", ""},  // not a multiple of four
      {"Basic YW=pY2U6c2VjcmV0", false, "", ""},   // padding inside
      {"Basic YWxp*2U6c2VjcmV0", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    const auto got = ParseBasicCredentials(c.header);
    ASSERT_EQ(got.has_value(), c.ok);
    if (got) {
      EXPECT_EQ(got->first, c.user);
      EXPECT_EQ(got->second, c.password);
    }
  }
}

TEST(BasicAuth, VerdictsAndTheCache) {
  BasicAuth auth({{"alice", hash("$2y$")}, {"bob", hash("$2b$")}}, 1);
  const struct {
    std::string header;
    BasicAuth::Verdict want;
  } cases[] = {
      {basic("alice:U*U"), BasicAuth::Verdict::kAllowed},
      {basic("bob:U*U"), BasicAuth::Verdict::kAllowed},
      {basic("alice:wrong"), BasicAuth::Verdict::kDenied},
      {basic("carol:U*U"), BasicAuth::Verdict::kDenied},  // unknown user, right password
      {basic("ALICE:U*U"), BasicAuth::Verdict::kDenied},  // names are exact
      {"", BasicAuth::Verdict::kDenied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(auth.CheckNow(c.header), c.want);
  }
  // Every case but the empty header ran bcrypt once, the unknown user included.
  EXPECT_EQ(auth.Hashings(), 5u);
  // Verified credentials are remembered; wrong ones are not.
  EXPECT_EQ(auth.CheckNow(basic("alice:U*U")), BasicAuth::Verdict::kAllowed);
  EXPECT_EQ(auth.CheckNow(basic("alice:wrong")), BasicAuth::Verdict::kDenied);
  EXPECT_EQ(auth.Hashings(), 6u);
}

TEST(StandInHash, RunsBcryptAtTheCostliestUsersSetting) {
  // An unknown user's password is hashed with the stand-in, so it costs what a known user's
  // costs when bcrypt takes the stand-in's setting in full and answers a hash of that setting.
  const std::string cost10 = "$2b$10$" + std::string(kSalt.substr(7)) + std::string(kDigest);
  const struct {
    std::vector<std::pair<std::string, std::string>> users;
    std::string setting;  // the cost and salt the stand-in must have
  } cases[] = {
      {{{"alice", hash("$2y$")}, {"bob", cost10}}, cost10.substr(0, 29)},
      {{{"alice", hash("$2y$")}}, hash("$2y$").substr(0, 29)},
      {{}, ""},  // no users: any well-formed setting of bcrypt's default cost
  };
  for (const auto& c : cases) {
    const std::string stand_in = StandInHash(c.users);
    SCOPED_TRACE(stand_in);
    ASSERT_EQ(stand_in.size(), 60u);
    const std::string want = c.setting.empty() ? "$2b$10$" : c.setting;
    EXPECT_EQ(stand_in.substr(0, want.size()), want);
    crypt_data data{};
    const char* out = crypt_r("U*U", stand_in.c_str(), &data);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out).substr(0, 29), stand_in.substr(0, 29));
    EXPECT_EQ(std::strlen(out), 60u);
    EXPECT_NE(std::string(out), stand_in);
    EXPECT_FALSE(CryptMatches("U*U", stand_in));
  }
}

TEST(BasicAuth, BusyBeyondThePool) {
  const std::string costly = "$2b$12$" + std::string(kSalt.substr(7)) + std::string(kDigest);
  BasicAuth auth({{"alice", costly}}, 1);
  boost::asio::io_context io;
  std::vector<std::future<BasicAuth::Verdict>> results;
  const unsigned n = BasicAuth::kQueuedPerThread + 3;
  results.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    results.push_back(boost::asio::co_spawn(
        io, auth.Check(basic("alice:wrong" + std::to_string(i))), boost::asio::use_future));
  }
  io.run();
  unsigned busy = 0;
  unsigned denied = 0;
  for (auto& r : results) {
    const auto v = r.get();
    busy += v == BasicAuth::Verdict::kBusy ? 1 : 0;
    denied += v == BasicAuth::Verdict::kDenied ? 1 : 0;
  }
  EXPECT_EQ(denied, BasicAuth::kQueuedPerThread);
  EXPECT_EQ(busy, 3u);
  EXPECT_EQ(auth.Hashings(), BasicAuth::kQueuedPerThread);
}

}  // namespace
}  // namespace app::web

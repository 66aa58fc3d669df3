/*
 * Feeds literal YAML to ParseWebConfig and files on disk to LoadWebConfig and ReadSmallFile, then
 * compares the filled structure or the exact error text. The parser tests share one helper that
 * fixes the file name and base directory, so that places and joined paths can be written out as
 * constants. The file tests build what they need in a scratch directory, and the bcrypt check is
 * tried directly on variants of one hash.
 */
#include "main/web/web_config.h"

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "internal/common/testing/odd_file.h"
#include "internal/common/testing/scratch_dir.h"

namespace app::web {
namespace {

// A well-formed hash (a published bcrypt test vector); nothing is verified here.
constexpr std::string_view kHash = "$2y$05$/OK.fbVrR/bpIqNJ5ianF.CE5elHaaO4EbggVDjb8P19RukzXSM3e";

// The name opens the error messages, as in "web.yml:2:9: ...", and the directory goes in front of
// relative paths. No test creates /etc/hp: a parse has to succeed without the certificate files
// being there.
std::expected<WebConfig, common::Error> parse(std::string_view text) {
  return ParseWebConfig(text, "web.yml", "/etc/hp");
}

TEST(ParseWebConfig, ReadsEveryKey) {
  const std::string text = R"(tls_server_config:
  cert_file: server.crt
  key_file: /keys/server.key
  client_auth_type: RequireAndVerifyClientCert
  client_ca_file: ca.crt
  min_version: TLS13
  max_version: TLS13
  cipher_suites: [TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, TLS_AES_128_GCM_SHA256]
  curve_preferences: [X25519, CurveP256]
  prefer_server_cipher_suites: false
http_server_config:
  http2: false
  headers:
    X-Frame-Options: deny
    X-Content-Type-Options: nosniff
    Strict-Transport-Security: max-age=31536000
    X-XSS-Protection: ""
basic_auth_users:
  alice: ')" + std::string(kHash) +
                           R"('
  bob: ')" + std::string(kHash) +
                           "'\n";
  const auto got = parse(text);
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // result that holds a value.
  ASSERT_TRUE(got) << got.error().message;
  const std::optional<TlsServerConfig>& given = got->tls;
  // FAIL returns from the test, so the dereference below is reached only with a filled optional.
  if (!given) FAIL() << "no tls_server_config";
  const TlsServerConfig& tls = *given;
  EXPECT_EQ(tls.cert_file, "/etc/hp/server.crt");  // relative to the file's directory
  EXPECT_EQ(tls.key_file, "/keys/server.key");
  EXPECT_EQ(tls.client_ca_file, "/etc/hp/ca.crt");
  EXPECT_EQ(tls.client_auth, ClientAuth::kRequireAndVerifyClientCert);
  // 0x0304 is the protocol's number for TLS 1.3, 0x0303 the one for TLS 1.2.
  EXPECT_EQ(tls.min_version, 0x0304);
  EXPECT_EQ(tls.max_version, 0x0304);
  // TLS 1.3 suites are known and always on; the TLS 1.2 one maps to OpenSSL's name.
  EXPECT_EQ(tls.cipher_suites, std::vector<std::string>{"ECDHE-RSA-AES128-GCM-SHA256"});
  EXPECT_EQ(tls.curves, (std::vector<std::string>{"X25519", "P-256"}));
  // The key is given as false because true is the default; a parser that skipped it would fail
  // here.
  EXPECT_FALSE(tls.prefer_server_cipher_suites);
  const std::vector<std::pair<std::string, std::string>> headers{
      {"X-Frame-Options", "deny"},
      {"X-Content-Type-Options", "nosniff"},
      {"Strict-Transport-Security", "max-age=31536000"}};  // a blank value means unset
  EXPECT_EQ(got->headers, headers);
  // ASSERT, for the index reads below need both entries. Users keep file order: alice first, bob
  // second.
  ASSERT_EQ(got->users.size(), 2u);
  EXPECT_EQ(got->users[0].first, "alice");
  EXPECT_EQ(got->users[1].second, kHash);
}

// A lone comment and a section without a value both parse and leave tls empty. So does a section
// with only min_version: the presence of the section does not turn TLS on by itself.
TEST(ParseWebConfig, DefaultsAndPlainForms) {
  const struct {
    const char* text;
    bool tls;
  } cases[] = {
      {"", false},
      {"# nothing but a comment\n", false},
      {"tls_server_config:\n", false},
      {"tls_server_config: {min_version: TLS13}\n", false},  // nothing that asks for TLS
      {"tls_server_config: {cert_file: c.pem, key_file: k.pem}\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse(c.text);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->tls.has_value(), c.tls);
    // Entered only for the last row. It names just the two files, so the values checked here are
    // the defaults.
    if (const auto& tls = got->tls) {
      EXPECT_EQ(tls->min_version, 0x0303);  // TLS 1.2 and 1.3 unless asked otherwise
      EXPECT_EQ(tls->max_version, 0x0304);
      EXPECT_EQ(tls->client_auth, ClientAuth::kNoClientCert);
      EXPECT_TRUE(tls->prefer_server_cipher_suites);
    }
    EXPECT_TRUE(got->users.empty());
  }
}

// Lines and columns count from 1. In "  cipher_suites: [X]" the list opens at column 18 and its
// first item stands at 19, so a wrong type is reported at 4:18 and an unknown suite at 4:19. An
// unknown key is reported at its value (cert at 2:9), a repeated one at the key itself (4:3).
TEST(ParseWebConfig, RefusedWithPlaceAndReason) {
  const std::string tls = "tls_server_config:\n  cert_file: c.pem\n  key_file: k.pem\n";
  const struct {
    std::string text;
    std::string_view message;
  } cases[] = {
      {"tls_server_config:\n  cert: inline\n",
       "web.yml:2:9: tls_server_config: unknown key \"cert\""},
      {"rate_limit: {burst: 2}\n", "web.yml:1:13: unknown key \"rate_limit\""},
      {"tls_server_config: {cert_file: c.pem}\n",
       "web.yml:1:20: tls_server_config: key_file is missing"},
      {"tls_server_config: {key_file: k.pem}\n",
       "web.yml:1:20: tls_server_config: cert_file is missing"},
      {tls + "  min_version: TLS14\n",
       "web.yml:4:16: tls_server_config: unknown TLS version \"TLS14\" (want TLS10, TLS11, "
       "TLS12 or TLS13)"},
      {tls + "  min_version: TLS13\n  max_version: TLS12\n",
       "web.yml:2:3: tls_server_config: min_version is above max_version"},
      {tls + "  client_auth_type: Required\n",
       "web.yml:4:21: tls_server_config: unknown client_auth_type \"Required\" (want "
       "NoClientCert, RequestClientCert, RequireAnyClientCert, VerifyClientCertIfGiven or "
       "RequireAndVerifyClientCert)"},
      {tls + "  client_auth_type: RequireAndVerifyClientCert\n",
       "web.yml:2:3: tls_server_config: client_ca_file is missing: client certificates are "
       "verified against it"},
      {tls + "  client_ca_file: ca.pem\n",
       "web.yml:2:3: tls_server_config: client_ca_file is given, but client_auth_type does not "
       "verify certificates (want VerifyClientCertIfGiven or RequireAndVerifyClientCert)"},
      {tls + "  cipher_suites: [TLS_RSA_WITH_RC4_128_SHA]\n",
       "web.yml:4:19: tls_server_config: unknown cipher suite \"TLS_RSA_WITH_RC4_128_SHA\""},
      {tls + "  cipher_suites: TLS_AES_128_GCM_SHA256\n",
       "web.yml:4:18: tls_server_config: cipher_suites must be a list"},
      {tls + "  curve_preferences: [P256]\n",
       "web.yml:4:23: tls_server_config: unknown curve \"P256\" (want CurveP256, CurveP384, "
       "CurveP521 or X25519)"},
      {tls + "  prefer_server_cipher_suites: maybe\n",
       "web.yml:4:32: tls_server_config: prefer_server_cipher_suites must be true or false"},
      {tls + "  cert_file: again.pem\n",
       "web.yml:4:3: tls_server_config: the key \"cert_file\" is given twice"},
      {"http_server_config: {headers: {X-Foo: bar}}\n",
       "web.yml:1:39: http_server_config: the header \"X-Foo\" cannot be set here"},
      {"http_server_config: {headers: {X-Frame-Options: bogus}}\n",
       "web.yml:1:49: http_server_config: X-Frame-Options is \"bogus\" (want deny or "
       "sameorigin)"},
      {"http_server_config: {headers: {Content-Security-Policy: \"a\\nb\"}}\n",
       "web.yml:1:57: http_server_config: Content-Security-Policy holds a control character"},
      {"http_server_config: {http2: sometimes}\n",
       "web.yml:1:29: http_server_config: http2 must be true or false"},
      {"basic_auth_users: {alice: secret}\n",
       "web.yml:1:27: basic_auth_users: the password of \"alice\" is not a bcrypt hash ($2a$, "
       "$2b$ or $2y$)"},
      {"basic_auth_users: {\"a:b\": '" + std::string(kHash) + "'}\n",
       "web.yml:1:27: basic_auth_users: the user name \"a:b\" holds a colon"},
      {"basic_auth_users: [alice]\n",
       "web.yml:1:19: basic_auth_users: basic_auth_users must be a mapping"},
      {"tls_server_config: [\n", "web.yml:2:1: not YAML: end of sequence flow not found"},
      {"- a list\n", "web.yml:1:1: the file must be a mapping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse(c.text);
    // error() needs a failed result, so this must be an ASSERT. It ends the test at the first row
    // that parses, while a wrong message below lets the other rows run.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.message);
    // Holds the one-line rule apart from the wording: a row whose expected message contained a
    // newline would pass the comparison above and still fail here.
    EXPECT_EQ(got.error().message.find('\n'), std::string::npos);
  }
}

TEST(ParseWebConfig, ErrorNeverShowsAHashOrPassword) {
  const auto got = parse("basic_auth_users:\n  alice: hunter2-not-a-hash\n");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message.find("hunter2"), std::string::npos) << got.error().message;
}

// The rows replace the front of kHash: substr(4) drops "$2y$", substr(7) drops "$2y$05$". Those
// with a changed prefix or cost keep the length of 60, "$1$" with substr(3) being 3 + 57, so the
// length cannot be what refuses them. Costs run from 04 to 31, and 03 and 32 lie just outside. The
// rows of 59 and 61 characters pin the length.
TEST(IsBcryptHash, TakesTheThreePrefixesOnly) {
  const struct {
    std::string hash;
    bool want;
  } cases[] = {
      {std::string(kHash), true},
      {"$2a$" + std::string(kHash.substr(4)), true},
      {"$2b$" + std::string(kHash.substr(4)), true},
      {"$2x$" + std::string(kHash.substr(4)), false},
      {"$1$" + std::string(kHash.substr(3)), false},
      {"$2y$03$" + std::string(kHash.substr(7)), false},  // below the lowest cost
      {"$2y$32$" + std::string(kHash.substr(7)), false},
      {std::string(kHash.substr(0, 59)), false},
      {std::string(kHash) + "x", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hash);
    EXPECT_EQ(IsBcryptHash(c.hash), c.want);
  }
}

TEST(LoadWebConfig, FileErrorsNameTheFile) {
  common::testing::ScratchDir dir;
  const std::string missing = dir.Path() + "/missing.yml";
  auto got = LoadWebConfig(missing);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, missing + ": open: no such file or directory");

  // A directory exists and can be opened for reading, so unlike the missing file it has to be
  // refused by its type.
  got = LoadWebConfig(dir.Path());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, dir.Path() + ": not a regular file");

  // The base for relative paths now comes from the path of the loaded file, not from an argument.
  const std::string file = dir.Write("web.yml",
                                     "tls_server_config:\n  cert_file: c.pem\n"
                                     "  key_file: k.pem\n");
  got = LoadWebConfig(file);
  ASSERT_TRUE(got) << got.error().message;
  const std::optional<TlsServerConfig>& given = got->tls;
  if (!given) FAIL() << "no tls_server_config";
  EXPECT_EQ(given->cert_file, dir.Path() + "/c.pem");
}

// The message expected here has no path in it; the errors of LoadWebConfig above carry the path in
// front.
TEST(ReadSmallFile, RefusesWhatIsNotARegularFile) {
  common::testing::ScratchDir dir;
  for (const auto& odd : common::testing::kOddFiles) {
    SCOPED_TRACE(odd.name);
    const std::string path = dir.Path() + "/" + odd.name;
    ASSERT_TRUE(common::testing::MakeOddFile(odd, path));
    errno = EACCES;  // left from some earlier call: the answer must not depend on it
    const auto got = ReadSmallFile(path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "not a regular file");
    EXPECT_EQ(got.error().kind, common::ErrorKind::kLimit);
  }
}

}  // namespace
}  // namespace app::web

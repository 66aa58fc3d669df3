/*
 * Tests how certificate files become a TLS context and when they are read again. A fixture writes
 * a matching certificate and key into a scratch directory, and its tests bend a copy of that
 * configuration or rewrite the files underneath it. Building a context is checked through exact
 * error texts and OpenSSL's getters, reloading through the common name served and the notes
 * collected, and file stamps by replacing a file on disk.
 */
#include "main/web/tls.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/common/testing/scratch_dir.h"
#include "main/web/testing/certs.h"

namespace app::web {
namespace {

using testing::MakeCert;
using testing::MakeKey;
using testing::Pem;

// The common name of the certificate a context serves.
std::string servedName(const std::shared_ptr<SslContext>& context) {
  // The get0 getter lends the certificate: it belongs to the context and must not be freed here.
  // Without a common name the buffer stays zeroed and the result is empty.
  X509* cert = SSL_CTX_get0_certificate(context->native_handle());
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  return cn;
}

// Writes `text` to `path` with a modification time of its own: a rewrite within one tick of the
// file system's clock would otherwise look unchanged when its size is the same.
void rewrite(const std::string& path, const std::string& text) {
  // The temporary stream is closed at the end of this statement, which puts the text on disk
  // before utimensat runs; a later flush would set the time to the present again.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  // Static, so a later call gets a later second: 1000000000, then 1000000001.
  static long second = 1'000'000'000;
  const timespec times[2] = {{second, 0}, {second, 0}};
  ++second;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class TlsFiles : public ::testing::Test {
 protected:
  TlsFiles() {
    auto key = MakeKey();
    key_pem_ = Pem(key);
    cert_pem_ = Pem(MakeCert(key, "first", nullptr, key, false));
    config_.cert_file = dir_.Write("c.pem", cert_pem_);
    config_.key_file = dir_.Write("k.pem", key_pem_);
  }
  common::testing::ScratchDir dir_;
  std::string key_pem_;
  std::string cert_pem_;
  TlsServerConfig config_;
};

TEST_F(TlsFiles, RefusesWithTheFileAndTheReason) {
  auto other = MakeKey();
  const std::string other_key = dir_.Write("other.pem", Pem(other));
  const std::string text = dir_.Write("text.pem", "not a certificate\n");
  const std::string missing = dir_ / "missing.pem";
  // One fault per row, the other files being the fixture's good ones. The directory row gets past
  // open, since a directory can be opened for reading, and is turned down for its file type.
  const struct {
    std::string cert, key, ca;
    ClientAuth auth;
    std::string want;
  } cases[] = {
      {missing, config_.key_file, "", ClientAuth::kNoClientCert,
       "cert_file \"" + missing + "\": open: no such file or directory"},
      {config_.cert_file, missing, "", ClientAuth::kNoClientCert,
       "key_file \"" + missing + "\": open: no such file or directory"},
      {text, config_.key_file, "", ClientAuth::kNoClientCert,
       "cert_file \"" + text + "\": no PEM certificate in it"},
      {config_.cert_file, text, "", ClientAuth::kNoClientCert,
       "key_file \"" + text + "\": no unencrypted PEM private key in it"},
      {config_.cert_file, dir_.Path(), "", ClientAuth::kNoClientCert,
       "key_file \"" + dir_.Path() + "\": not a regular file"},
      {config_.cert_file, other_key, "", ClientAuth::kNoClientCert,
       "key_file \"" + other_key + "\": does not match cert_file \"" + config_.cert_file + "\""},
      {config_.cert_file, config_.key_file, missing, ClientAuth::kRequireAndVerifyClientCert,
       "client_ca_file \"" + missing + "\": open: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    TlsServerConfig config = config_;
    config.cert_file = c.cert;
    config.key_file = c.key;
    config.client_ca_file = c.ca;
    config.client_auth = c.auth;
    const auto got = MakeSslContext(config);
    // Stops here on success, because error() may be read only when there is no value.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.want);
  }
}

TEST_F(TlsFiles, SettingsReachTheContext) {
  TlsServerConfig config = config_;
  const auto made = MakeSslContext(config);
  ASSERT_TRUE(made) << made.error().message;
  SSL_CTX* ctx = (*made)->native_handle();
  // The configuration's defaults, 0x0303 and 0x0304, seen from OpenSSL's side.
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), TLS1_3_VERSION);
  EXPECT_NE(SSL_CTX_get_options(ctx) & SSL_OP_NO_RENEGOTIATION, 0u);
  EXPECT_NE(SSL_CTX_get_options(ctx) & SSL_OP_CIPHER_SERVER_PREFERENCE, 0u);
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), SSL_VERIFY_NONE);

  auto ca_key = MakeKey();
  auto ca = MakeCert(ca_key, "ca", nullptr, ca_key, true);
  config.client_ca_file = dir_.Write("ca.pem", Pem(ca));
  // SSL_VERIFY_PEER alone lets a client without a certificate finish the handshake; the second
  // flag makes that a failure, which is the whole difference between the two types.
  const struct {
    ClientAuth auth;
    int mode;
  } modes[] = {
      {ClientAuth::kVerifyClientCertIfGiven, SSL_VERIFY_PEER},
      {ClientAuth::kRequireAndVerifyClientCert, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT},
  };
  for (const auto& m : modes) {
    config.client_auth = m.auth;
    const auto verifying = MakeSslContext(config);
    ASSERT_TRUE(verifying) << verifying.error().message;
    EXPECT_EQ(SSL_CTX_get_verify_mode((*verifying)->native_handle()), m.mode);
    // The CA's name goes out in the certificate request.
    ASSERT_EQ(sk_X509_NAME_num(SSL_CTX_get_client_CA_list((*verifying)->native_handle())), 1);
  }
}

TEST_F(TlsFiles, ReadsFilesAgainWhenTheyChange) {
  std::vector<std::string> notes;
  // With an interval of zero the test need not sleep between a rewrite and the call that should
  // see it. notes is declared first, so it outlives the callback that refers to it.
  auto tls = TlsContext::Make(
      config_, [&notes](std::string_view n) { notes.emplace_back(n); },
      std::chrono::milliseconds(0));
  ASSERT_TRUE(tls) << tls.error().message;
  const auto first = (*tls)->Current();
  EXPECT_EQ(servedName(first), "first");
  EXPECT_EQ((*tls)->Current(), first);  // nothing changed: the same context
  EXPECT_TRUE(notes.empty());

  // A new certificate whose key is not there yet: noted, and the old pair is still served.
  auto key = MakeKey();
  rewrite(config_.cert_file, Pem(MakeCert(key, "second", nullptr, key, false)));
  EXPECT_EQ((*tls)->Current(), first);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("does not match"), std::string::npos) << notes[0];
  EXPECT_NE(notes[0].find("the previous certificate is still served"), std::string::npos);

  // Then its key: the new pair from the next connection on.
  rewrite(config_.key_file, Pem(key));
  const auto second = (*tls)->Current();
  EXPECT_NE(second, first);
  EXPECT_EQ(servedName(second), "second");
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_TRUE(notes[1].starts_with("tls: certificate and key read again")) << notes[1];
  EXPECT_EQ(servedName(first), "first");  // connections that have it keep theirs
}

TEST(StampFile, ChangesWithContentAndReplacement) {
  common::testing::ScratchDir dir;
  const std::string path = dir.Write("f", "one");
  const FileStamp a = StampFile(path);
  EXPECT_EQ(StampFile(path), a);
  // Also three bytes long, so the size cannot tell the two apart; g exists beside f, so it has
  // another inode, which the rename carries over to the path.
  dir.Write("g", "two");
  ASSERT_EQ(::rename((dir / "g").c_str(), path.c_str()), 0);  // renamed over it, as secrets are
  EXPECT_FALSE(StampFile(path) == a);
  EXPECT_EQ(StampFile(dir / "missing").error, ENOENT);
}

}  // namespace
}  // namespace app::web

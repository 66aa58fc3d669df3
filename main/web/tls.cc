/*
 * Builds a TLS server context from the configured files and settings, and replaces it while
 * running when those files change. MakeSslContext does a complete build from scratch, so a failed
 * one leaves nothing half configured behind. TlsContext::Make needs a first build to succeed;
 * after that Current hands out the shared context and, at most once per interval, lets one caller
 * compare file stamps and rebuild. mu_ guards the current context, the time of the next check and
 * the flag saying that a check is running. Holders of an older context keep it alive through their
 * shared_ptr.
 */
#include "main/web/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "internal/common/escaping.h"
#include "main/web/openssl_handles.h"

namespace app::web {
namespace {

// Names the session cache entries as this service's, which resumption with client
// certificates requires.
constexpr unsigned char kSessionContext[] = "hostpulse";

// OpenSSL's reason for the most recent failure, or `fallback`; the error queue is cleared.
std::string sslReason(std::string_view fallback) {
  // The code is read before the queue is cleared, and clearing it keeps this failure from being
  // reported as the reason for a later one.
  const unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(e);
  return reason != nullptr ? reason : std::string(fallback);
}

// Never asks for a pass phrase: OpenSSL's default would prompt on the terminal.
int noPassphrase(char*, int, int, void*) {
  // A negative length tells OpenSSL that no pass phrase was obtained, so reading an encrypted key
  // fails instead of waiting for input.
  return -1;
}

// Returns the certificates in file order, which MakeSslContext relies on: the first is the
// server's own and the rest are its chain. An empty result is an error, so callers may use front()
// unchecked.
std::expected<std::vector<Cert>, common::Error> readCerts(const std::string& path) {
  const auto text = ReadSmallFile(path);
  if (!text) return std::unexpected(text.error());
  // The BIO reads text's bytes in place without copying them, so text has to outlive it.
  Bio bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
  std::vector<Cert> certs;
  for (;;) {
    Cert c(PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr));
    if (!c) break;
    certs.push_back(std::move(c));
  }
  ERR_clear_error();  // the end of the file reads as an error
  if (certs.empty()) {
    return std::unexpected(common::Error{common::ErrorKind::kParse, "no PEM certificate in it"});
  }
  return certs;
}

// For the client_auth_types that ask for a certificate without checking it.
int acceptAnyCertificate(int, X509_STORE_CTX*) {
  return 1;
}

// http/1.1 when the client offers it; otherwise no protocol is chosen and HTTP/1.1 is spoken.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  // ALPN lists put a length byte before each name, here 8 for the eight characters of "http/1.1".
  // The array is static because the pointer handed back to OpenSSL may point into it after this
  // function returns.
  static constexpr unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  // Without a common protocol this call still sets selected, so its return value, not the pointer,
  // decides whether anything was negotiated.
  if (SSL_select_next_proto(&selected, outlen, kHttp11, sizeof kHttp11, in, inlen) ==
      OPENSSL_NPN_NEGOTIATED) {
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

// Several fields are compared because each catches a different change: a file renamed into place
// usually has another inode, and an edit that restores the old mtime still moves ctime.
bool operator==(const FileStamp& a, const FileStamp& b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime.tv_sec == b.mtime.tv_sec &&
         a.mtime.tv_nsec == b.mtime.tv_nsec && a.ctime.tv_sec == b.ctime.tv_sec &&
         a.ctime.tv_nsec == b.ctime.tv_nsec && a.error == b.error;
}

FileStamp StampFile(const std::string& path) {
  FileStamp s;
  struct stat st {};
  // stat follows symbolic links, so pointing a link at another file changes the stamp. An empty
  // path, as when no client CA is configured, fails here with ENOENT.
  if (::stat(path.c_str(), &st) != 0) {
    s.error = errno;
    return s;
  }
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime = st.st_mtim;
  s.ctime = st.st_ctim;
  return s;
}

std::expected<std::shared_ptr<SslContext>, common::Error> MakeSslContext(
    const TlsServerConfig& config) {
  // Failures are reported as kParse unless the caller passes another kind; errors from reading a
  // file pass on their own.
  const auto fail = [](std::string text, common::ErrorKind kind = common::ErrorKind::kParse) {
    return std::unexpected(common::Error{kind, std::move(text)});
  };
  std::shared_ptr<SslContext> context;
  try {
    context = std::make_shared<SslContext>(SslContext::tls_server);
  } catch (const std::exception& e) {
    return fail(std::string("OpenSSL: ") + e.what(), common::ErrorKind::kSystem);
  }
  SSL_CTX* ctx = context->native_handle();
  const std::string cert_name = "cert_file " + common::Quote(config.cert_file);
  const std::string key_name = "key_file " + common::Quote(config.key_file);

  auto certs = readCerts(config.cert_file);
  if (!certs) return fail(cert_name + ": " + certs.error().message, certs.error().kind);
  // OpenSSL takes its own reference to the certificate, so certs can release its handles at the
  // end of the function.
  if (SSL_CTX_use_certificate(ctx, certs->front().get()) != 1) {
    return fail(cert_name + ": " + sslReason("not usable"));
  }
  for (std::size_t i = 1; i < certs->size(); ++i) {
    // The add1 form also takes its own reference. The add0 form would take over the one that the
    // Cert handle frees later.
    if (SSL_CTX_add1_chain_cert(ctx, (*certs)[i].get()) != 1) {
      return fail(cert_name + ": " + sslReason("chain certificate not usable"));
    }
  }

  const auto key_text = ReadSmallFile(config.key_file);
  if (!key_text) return fail(key_name + ": " + key_text.error().message, key_text.error().kind);
  {
    Bio bio(BIO_new_mem_buf(key_text->data(), static_cast<int>(key_text->size())));
    const Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
    if (!key) {
      ERR_clear_error();
      return fail(key_name + ": no unencrypted PEM private key in it");
    }
    // The certificate must already be set, since the key is checked against it. This catches a
    // pair of files of which just one was renewed.
    if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
      ERR_clear_error();
      return fail(key_name + ": does not match " + cert_name);
    }
  }

  // SSL_VERIFY_PEER asks the client for a certificate, and SSL_VERIFY_FAIL_IF_NO_PEER_CERT ends
  // the handshake when none comes. A null callback leaves OpenSSL's verdict on the chain in force,
  // while acceptAnyCertificate overrides it.
  int verify = SSL_VERIFY_NONE;
  SSL_verify_cb callback = nullptr;
  switch (config.client_auth) {
    case ClientAuth::kNoClientCert:
      break;
    case ClientAuth::kRequestClientCert:
      verify = SSL_VERIFY_PEER;
      callback = acceptAnyCertificate;
      break;
    case ClientAuth::kRequireAnyClientCert:
      verify = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      callback = acceptAnyCertificate;
      break;
    case ClientAuth::kVerifyClientCertIfGiven:
      verify = SSL_VERIFY_PEER;
      break;
    case ClientAuth::kRequireAndVerifyClientCert:
      verify = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      break;
  }
  if (!config.client_ca_file.empty()) {
    const std::string ca_name = "client_ca_file " + common::Quote(config.client_ca_file);
    auto cas = readCerts(config.client_ca_file);
    if (!cas) return fail(ca_name + ": " + cas.error().message, cas.error().kind);
    // The store still belongs to ctx and must not be freed here.
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    for (const Cert& ca : *cas) {
      X509_STORE_add_cert(store, ca.get());
      // The stack will own its names, so each is a copy; the originals go away with cas. The list
      // is sent to clients as a hint about which certificate to choose, while trust comes from the
      // store.
      sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(ca.get())));
    }
    ERR_clear_error();                       // a CA listed twice
    SSL_CTX_set_client_CA_list(ctx, names);  // takes the stack
    // A server certificate is no client's.
    SSL_CTX_set_purpose(ctx, X509_PURPOSE_SSL_CLIENT);
  }
  SSL_CTX_set_verify(ctx, verify, callback);
  // The - 1 leaves out the terminating NUL, giving 9 bytes.
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);

  // OpenSSL 3 refuses TLS 1.0 and 1.1 at every security level above 0: asking for them asks for
  // that level.
  if (config.min_version < TLS1_2_VERSION) SSL_CTX_set_security_level(ctx, 0);
  // Comes after the security level has been lowered, as the older versions depend on it.
  if (SSL_CTX_set_min_proto_version(ctx, config.min_version) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, config.max_version) != 1) {
    return fail("min_version, max_version: " + sslReason("not supported"));
  }
  if (!config.cipher_suites.empty()) {
    std::string list;
    // Joins the names with colons, so "A" and "B" become "A:B". The resulting list governs TLS 1.2
    // and below; TLS 1.3 suites are configured through a separate OpenSSL call and keep their
    // defaults.
    for (const std::string& s : config.cipher_suites) list += (list.empty() ? "" : ":") + s;
    if (SSL_CTX_set_cipher_list(ctx, list.c_str()) != 1) {
      return fail("cipher_suites: " + sslReason("none of them is available"));
    }
  }
  if (!config.curves.empty()) {
    std::string list;
    for (const std::string& c : config.curves) list += (list.empty() ? "" : ":") + c;
    if (SSL_CTX_set1_groups_list(ctx, list.c_str()) != 1) {
      return fail("curve_preferences: " + sslReason("not available"));
    }
  }
  // Client-initiated renegotiation costs the server a handshake each time and buys nothing.
  std::uint64_t options = SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION;
  if (config.prefer_server_cipher_suites) options |= SSL_OP_CIPHER_SERVER_PREFERENCE;
  // Adds these bits to the options already set on the context and clears none.
  SSL_CTX_set_options(ctx, options);
  SSL_CTX_set_alpn_select_cb(ctx, selectAlpn, nullptr);
  // Errors left in this thread's queue could be mistaken for the failure of a later SSL operation.
  ERR_clear_error();
  return context;
}

// The first check is due a full interval from now, because the files have just been read. tried_
// starts with the stamps of that read.
TlsContext::TlsContext(TlsServerConfig config, Note note, std::chrono::milliseconds check_interval,
                       std::shared_ptr<SslContext> first, std::vector<FileStamp> stamps)
    : config_(std::move(config)),
      note_(std::move(note)),
      check_interval_(check_interval),
      current_(std::move(first)),
      next_check_(std::chrono::steady_clock::now() + check_interval),
      tried_(std::move(stamps)) {}

std::expected<std::unique_ptr<TlsContext>, common::Error> TlsContext::Make(
    TlsServerConfig config, Note note, std::chrono::milliseconds check_interval) {
  // Stamped before reading, so that a change while reading is seen at the next look.
  std::vector<FileStamp> stamps{StampFile(config.cert_file), StampFile(config.key_file),
                                StampFile(config.client_ca_file)};
  // config is still needed here and is moved into the object only after the build. On failure
  // there is no earlier context to fall back on, so the error goes to the caller.
  auto first = MakeSslContext(config);
  if (!first) return std::unexpected(first.error());
  return std::unique_ptr<TlsContext>(new TlsContext(
      std::move(config), std::move(note), check_interval, std::move(*first), std::move(stamps)));
}

// The order must match the one in Make, since the vectors are compared element by element.
std::vector<FileStamp> TlsContext::stamps() const {
  return {StampFile(config_.cert_file), StampFile(config_.key_file),
          StampFile(config_.client_ca_file)};
}

std::shared_ptr<SslContext> TlsContext::Current() {
  {
    const std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    // Moving next_check_ and setting checking_ under the same lock admits one caller per interval.
    // The others get the present context at once, even while a rebuild is running.
    if (now < next_check_ || checking_) return current_;
    next_check_ = now + check_interval_;
    checking_ = true;
  }
  // The files are looked at and read outside the lock: a slow file system delays the one
  // connection that checks, not every new one meanwhile.
  struct Done {
    // Clears the flag on every way out, exceptions included; left set, it would stop all later
    // checks. The destructor takes mu_ itself, so the block that stores the new context must
    // release the lock before the function returns.
    TlsContext& self;
    ~Done() {
      const std::lock_guard lock(self.mu_);
      self.checking_ = false;
    }
  } done{*this};
  std::vector<FileStamp> seen = stamps();
  if (seen == tried_) return current();
  // Recorded before the build, so files that fail are tried and noted once, not at every interval.
  // If the certificate is replaced first, the build fails on the old key; the new key then changes
  // its stamp and starts another try. No lock is needed, as checking_ keeps other callers out of
  // this part.
  tried_ = std::move(seen);
  auto made = MakeSslContext(config_);
  if (!made) {
    note_("tls: " + made.error().message + "; the previous certificate is still served");
    return current();
  }
  {
    const std::lock_guard lock(mu_);
    current_ = *made;
  }
  note_("tls: certificate and key read again from " + config_.cert_file + " and " +
        config_.key_file);
  return std::move(*made);
}

// Locks mu_ itself, so it must not be called with the lock held.
std::shared_ptr<SslContext> TlsContext::current() {
  const std::lock_guard lock(mu_);
  return current_;
}

}  // namespace app::web

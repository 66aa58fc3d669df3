#pragma once
// The web configuration file that --web.config.file names, in the format Prometheus exporters
// share: TLS for the listeners, client certificates, basic authentication users with bcrypt
// hashes and extra response headers. It is read once at start; only the certificate, key and
// client CA files are read again later, when they change.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/common/error.h"

namespace app::web {

// client_auth_type, with the meaning the format gives each value.
enum class ClientAuth : std::uint8_t {
  kNoClientCert,                // no certificate is asked for
  kRequestClientCert,           // one is asked for, none is required, none is checked
  kRequireAnyClientCert,        // one is required, but not checked
  kVerifyClientCertIfGiven,     // none is required; one that is sent must verify
  kRequireAndVerifyClientCert,  // one is required and must verify against client_ca_file
};

// TLS protocol versions by their number in the format's names: TLS10 = 0x0301 ... TLS13.
struct TlsServerConfig {
  std::string cert_file;
  std::string key_file;
  ClientAuth client_auth = ClientAuth::kNoClientCert;
  std::string client_ca_file;  // empty when not given
  int min_version = 0x0303;    // TLS12
  int max_version = 0x0304;    // TLS13
  // OpenSSL's names of the TLS 1.2 and older suites, in the order given; empty for the defaults.
  std::vector<std::string> cipher_suites;
  // OpenSSL's group names ("P-256", "X25519"), in preference order; empty for the defaults.
  std::vector<std::string> curves;
  bool prefer_server_cipher_suites = true;
};

struct WebConfig {
  // Present when the file asks for TLS (a certificate and key, or client certificates).
  std::optional<TlsServerConfig> tls;
  // Header name and value, added to every routed answer.
  std::vector<std::pair<std::string, std::string>> headers;
  // User name and bcrypt hash, in the file's order; empty means no authentication.
  std::vector<std::pair<std::string, std::string>> users;
};

// Far above any real configuration, certificate chain or key; a file past it is not one.
inline constexpr std::size_t kMaxSmallFileBytes = 1 << 20;

// The whole of a regular file of at most kMaxSmallFileBytes: the configuration, a certificate or
// a key. The error says what failed, for the caller to name the file: "open: no such file or
// directory", "read: ...", "not a regular file" or "larger than 1 MiB". A FIFO in the file's
// place is refused, not waited on.
[[nodiscard]] std::expected<std::string, common::Error> ReadSmallFile(const std::string& path);

// Reads and checks the file. Relative paths inside it are taken from the directory the file is
// in. The error is one line naming the file, the place and the fault, such as
// "web.yml:3:3: tls_server_config: unknown key \"cert\"" or
// "web.yml: open: no such file or directory".
[[nodiscard]] std::expected<WebConfig, common::Error> LoadWebConfig(const std::string& path);

// The same for the file's text; `name` stands for the file in errors, `dir` is where relative
// paths start.
[[nodiscard]] std::expected<WebConfig, common::Error> ParseWebConfig(std::string_view text,
                                                                     std::string_view name,
                                                                     std::string_view dir);

// True for a bcrypt hash the system's crypt library takes: $2a$, $2b$ or $2y$, a cost from 04
// to 31, and 53 characters of salt and digest.
[[nodiscard]] bool IsBcryptHash(std::string_view hash);

}  // namespace app::web

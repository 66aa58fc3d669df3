/*
 * Turns the YAML web configuration into a checked WebConfig, or into a one-line error.
 * LoadWebConfig reads the text with ReadSmallFile and works out the directory for relative paths;
 * ParseWebConfig then walks the top-level mapping and hands each section to its own reader. The
 * readers share small helpers that check a node's type and throw Invalid with the node's position
 * from whatever depth they are at. ParseWebConfig catches that and adds the file and section, so
 * callers see an expected and no Invalid. The certificate, key and CA files are only named here,
 * not opened.
 */
#include "main/web/web_config.h"

#include <crypt.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <exception>
#include <set>

#include <yaml-cpp/yaml.h>

#include "internal/common/escaping.h"

namespace app::web {
namespace {

// A fault in the file, with the place it was found.
struct Invalid {
  // Lines and columns count from zero here; placed() adds one to each.
  YAML::Mark mark;
  std::string message;
};

// Takes the text of a scalar of whatever look, so an unquoted 42 passes as "42". A key with
// nothing after it is null, not a scalar, and is refused; a quoted "" passes as empty.
std::string scalar(const YAML::Node& node, std::string_view what) {
  if (!node.IsScalar()) throw Invalid{node.Mark(), std::string(what) + " must be a string"};
  return node.Scalar();
}

bool boolean(const YAML::Node& node, std::string_view what) {
  bool value = false;
  // decode reports failure by its result where as<bool>() would throw, so the error can name the
  // key. It also takes YAML's other spellings, such as yes and off.
  if (!node.IsScalar() || !YAML::convert<bool>::decode(node, value)) {
    throw Invalid{node.Mark(), std::string(what) + " must be true or false"};
  }
  return value;
}

// Keeps order and duplicates and gives one element per list item, so callers can use an element's
// index to find its node, and with it the position for an error. Null counts as an empty list.
std::vector<std::string> scalars(const YAML::Node& node, std::string_view what) {
  std::vector<std::string> out;
  if (node.IsNull()) return out;
  if (!node.IsSequence()) throw Invalid{node.Mark(), std::string(what) + " must be a list"};
  for (const auto& item : node) out.push_back(scalar(item, what));
  return out;
}

// The entries of a mapping, each key once; a missing or null section is empty.
std::vector<std::pair<std::string, YAML::Node>> entries(const YAML::Node& node,
                                                        std::string_view what) {
  std::vector<std::pair<std::string, YAML::Node>> out;
  // The test for an undefined node comes first, as asking such a node for its type can throw. An
  // empty file loads as null and so ends as a default WebConfig.
  if (!node || node.IsNull()) return out;
  if (!node.IsMap()) throw Invalid{node.Mark(), std::string(what) + " must be a mapping"};
  // yaml-cpp keeps both of two equal keys without complaint; unchecked, the later one would
  // silently win in the section readers.
  std::set<std::string> seen;
  for (const auto& kv : node) {
    const std::string key = scalar(kv.first, "a key");
    if (!seen.insert(key).second) {
      throw Invalid{kv.first.Mark(), "the key " + common::Quote(key) + " is given twice"};
    }
    out.emplace_back(key, kv.second);
  }
  return out;
}

[[noreturn]] void unknownKey(const YAML::Node& value, std::string_view key) {
  throw Invalid{value.Mark(), "unknown key " + common::Quote(key)};
}

// An empty path stays empty, because tlsServerConfig takes that to mean "not given". With dir
// "/etc/app", "certs/c.pem" becomes "/etc/app/certs/c.pem" and "/srv/c.pem" is left alone. An
// empty dir leaves the path relative to the working directory.
std::string resolved(const std::string& path, std::string_view dir) {
  if (path.empty() || path.front() == '/' || dir.empty()) return path;
  return std::string(dir) + "/" + path;
}

// The result is OpenSSL's protocol number. The numbers rise with the version, which lets
// tlsServerConfig compare minimum and maximum as integers. Names match by exact case, so "tls12"
// is refused.
int tlsVersion(const YAML::Node& node) {
  const std::string name = scalar(node, "a TLS version");
  static constexpr std::array<std::pair<std::string_view, int>, 4> kVersions{
      {{"TLS10", TLS1_VERSION},
       {"TLS11", TLS1_1_VERSION},
       {"TLS12", TLS1_2_VERSION},
       {"TLS13", TLS1_3_VERSION}}};
  for (const auto& [n, v] : kVersions) {
    if (name == n) return v;
  }
  throw Invalid{node.Mark(),
                "unknown TLS version " + common::Quote(name) + " (want TLS10, TLS11, TLS12 or TLS13)"};
}

ClientAuth clientAuth(const YAML::Node& node) {
  const std::string name = scalar(node, "client_auth_type");
  static constexpr std::array<std::pair<std::string_view, ClientAuth>, 5> kTypes{
      {{"NoClientCert", ClientAuth::kNoClientCert},
       {"RequestClientCert", ClientAuth::kRequestClientCert},
       {"RequireAnyClientCert", ClientAuth::kRequireAnyClientCert},
       {"VerifyClientCertIfGiven", ClientAuth::kVerifyClientCertIfGiven},
       {"RequireAndVerifyClientCert", ClientAuth::kRequireAndVerifyClientCert}}};
  for (const auto& [n, v] : kTypes) {
    if (name == n) return v;
  }
  throw Invalid{node.Mark(), "unknown client_auth_type " + common::Quote(name) +
                                 " (want NoClientCert, RequestClientCert, RequireAnyClientCert, "
                                 "VerifyClientCertIfGiven or RequireAndVerifyClientCert)"};
}

// The suites by their IANA names, as the format writes them, mapped to OpenSSL's names. TLS 1.3
// suites are known but not configurable, as in the format's TLS: they are always on.
std::vector<std::string> cipherSuites(const YAML::Node& node) {
  std::vector<std::string> out;
  const std::vector<std::string> names = scalars(node, "cipher_suites");
  if (names.empty()) return out;
  // This context serves only as a list of suites to search; no connection uses it.
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) throw Invalid{node.Mark(), "cipher_suites: OpenSSL cannot make a context"};
  // Every suite OpenSSL has, weak ones included, so that a weak name is refused by name below.
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_cipher_list(ctx, "ALL:COMPLEMENTOFALL");
  // Borrowed from ctx, so ctx has to live until the last lookup. It is freed by hand on both ways
  // out, before the throw and after the loop.
  const STACK_OF(SSL_CIPHER)* all = SSL_CTX_get_ciphers(ctx);
  std::size_t i = 0;
  for (const std::string& name : names) {
    const SSL_CIPHER* found = nullptr;
    for (int k = 0; k < sk_SSL_CIPHER_num(all); ++k) {
      const SSL_CIPHER* c = sk_SSL_CIPHER_value(all, k);
      const char* standard = SSL_CIPHER_standard_name(c);
      if (standard != nullptr && name == standard) found = c;
    }
    // The format's TLS knows no RC4, 3DES, NULL or CBC-SHA256 suites; a name for one is refused.
    const bool weak =
        name.find("RC4") != std::string::npos || name.find("3DES") != std::string::npos ||
        name.find("NULL") != std::string::npos || name.find("CBC_SHA256") != std::string::npos;
    // Older suites have the key exchange and "WITH" in their names:
    // TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 goes on and comes out as ECDHE-RSA-AES128-GCM-SHA256,
    // while TLS_AES_128_GCM_SHA256 is skipped here. A list of TLS 1.3 names alone therefore gives
    // an empty result, the same as no list.
    const bool tls13 = name.starts_with("TLS_AES_") || name.starts_with("TLS_CHACHA20_");
    if (tls13 && found != nullptr) {
      // The index moves on for skipped names too, or a later error would point at the wrong list
      // item.
      ++i;
      continue;
    }
    if (found == nullptr || weak) {
      SSL_CTX_free(ctx);
      throw Invalid{node[i].Mark(), "unknown cipher suite " + common::Quote(name)};
    }
    out.emplace_back(SSL_CIPHER_get_name(found));
    ++i;
  }
  SSL_CTX_free(ctx);
  return out;
}

std::vector<std::string> curves(const YAML::Node& node) {
  std::vector<std::string> out;
  std::size_t i = 0;
  for (const std::string& name : scalars(node, "curve_preferences")) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kCurves{
        {{"CurveP256", "P-256"},
         {"CurveP384", "P-384"},
         {"CurveP521", "P-521"},
         {"X25519", "X25519"}}};
    // Searches by the configuration's name through the projection and keeps the whole pair, so
    // "CurveP256" yields "P-256".
    const auto it = std::ranges::find(kCurves, std::string_view(name),
                                      &std::pair<std::string_view, std::string_view>::first);
    if (it == kCurves.end()) {
      throw Invalid{node[i].Mark(), "unknown curve " + common::Quote(name) +
                                        " (want CurveP256, CurveP384, CurveP521 or X25519)"};
    }
    out.emplace_back(it->second);
    ++i;
  }
  return out;
}

// Works in two steps: the loop checks each value alone, and the rules between keys are applied
// after it, since keys may come in any order. Without a certificate, key, CA or client_auth_type
// the result is nullopt, though the other values have still been checked.
std::optional<TlsServerConfig> tlsServerConfig(const YAML::Node& node, std::string_view dir) {
  TlsServerConfig tls;
  // Tells a written NoClientCert from the default of the same value. A section holding only
  // "client_auth_type: NoClientCert" counts as asking for TLS and fails with "cert_file is
  // missing".
  bool client_auth_given = false;
  for (const auto& [key, value] : entries(node, "tls_server_config")) {
    if (key == "cert_file") {
      tls.cert_file = resolved(scalar(value, "cert_file"), dir);
    } else if (key == "key_file") {
      tls.key_file = resolved(scalar(value, "key_file"), dir);
    } else if (key == "client_auth_type") {
      tls.client_auth = clientAuth(value);
      client_auth_given = true;
    } else if (key == "client_ca_file") {
      tls.client_ca_file = resolved(scalar(value, "client_ca_file"), dir);
    } else if (key == "min_version") {
      tls.min_version = tlsVersion(value);
    } else if (key == "max_version") {
      tls.max_version = tlsVersion(value);
    } else if (key == "cipher_suites") {
      tls.cipher_suites = cipherSuites(value);
    } else if (key == "curve_preferences") {
      tls.curves = curves(value);
    } else if (key == "prefer_server_cipher_suites") {
      tls.prefer_server_cipher_suites = boolean(value, "prefer_server_cipher_suites");
    } else {
      unknownKey(value, key);
    }
  }
  // Nothing that asks for TLS: the listeners stay plain.
  if (tls.cert_file.empty() && tls.key_file.empty() && tls.client_ca_file.empty() &&
      !client_auth_given) {
    return std::nullopt;
  }
  // The faults below belong to a combination of keys, so they are placed at the section as a
  // whole.
  const YAML::Mark mark = node.Mark();
  if (tls.cert_file.empty()) throw Invalid{mark, "cert_file is missing"};
  if (tls.key_file.empty()) throw Invalid{mark, "key_file is missing"};
  // Defaults take part: "max_version: TLS11" alone fails, as the minimum is still TLS12 (0x0303 >
  // 0x0302). Equal versions are allowed.
  if (tls.min_version > tls.max_version) {
    throw Invalid{mark, "min_version is above max_version"};
  }
  const bool verifies = tls.client_auth == ClientAuth::kVerifyClientCertIfGiven ||
                        tls.client_auth == ClientAuth::kRequireAndVerifyClientCert;
  // Without a CA of its own, verification would trust every public authority's clients.
  if (verifies && tls.client_ca_file.empty()) {
    throw Invalid{mark, "client_ca_file is missing: client certificates are verified against it"};
  }
  // A CA beside a type that never consults it would give a false sense of checking, so it is an
  // error and not ignored.
  if (!verifies && !tls.client_ca_file.empty()) {
    throw Invalid{mark,
                  "client_ca_file is given, but client_auth_type does not verify "
                  "certificates (want VerifyClientCertIfGiven or "
                  "RequireAndVerifyClientCert)"};
  }
  return tls;
}

std::vector<std::pair<std::string, std::string>> headers(const YAML::Node& node) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [key, value] : entries(node, "headers")) {
    static constexpr std::array<std::string_view, 5> kNames{
        "Content-Security-Policy", "X-Frame-Options", "X-Content-Type-Options", "X-XSS-Protection",
        "Strict-Transport-Security"};
    // Header names are compared by exact case, so "x-frame-options" is refused.
    if (std::ranges::find(kNames, key) == kNames.end()) {
      throw Invalid{value.Mark(), "the header " + common::Quote(key) + " cannot be set here"};
    }
    const std::string v = value.IsNull() ? "" : scalar(value, key);
    // A line break in the value would end the header and start another in the response. The cast
    // matters where char is signed: bytes from 0x80 up would be negative and wrongly fall below
    // 0x20. Tab is allowed.
    if (std::ranges::any_of(v, [](char c) {
          const auto u = static_cast<unsigned char>(c);
          return (u < 0x20 && c != '\t') || u == 0x7f;
        })) {
      throw Invalid{value.Mark(), key + " holds a control character"};
    }
    // Used for comparing only; the value is sent as written, so "DENY" stays in capitals.
    std::string lower = v;
    std::ranges::transform(lower, lower.begin(), [](char c) {
      return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    if (key == "X-Frame-Options" && !v.empty() && lower != "deny" && lower != "sameorigin") {
      throw Invalid{value.Mark(), "X-Frame-Options is " + common::Quote(v) + " (want deny or sameorigin)"};
    }
    if (key == "X-Content-Type-Options" && !v.empty() && lower != "nosniff") {
      throw Invalid{value.Mark(), "X-Content-Type-Options is " + common::Quote(v) + " (want nosniff)"};
    }
    if (!v.empty()) out.emplace_back(key, v);  // blank means unset
  }
  return out;
}

void httpServerConfig(const YAML::Node& node, WebConfig& config) {
  for (const auto& [key, value] : entries(node, "http_server_config")) {
    if (key == "headers") {
      config.headers = headers(value);
    } else if (key == "http2") {
      // Known to the format; this server speaks HTTP/1.1 either way.
      std::ignore = boolean(value, "http2");
    } else {
      unknownKey(value, key);
    }
  }
}

std::vector<std::pair<std::string, std::string>> users(const YAML::Node& node) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [user, value] : entries(node, "basic_auth_users")) {
    // A null, list or mapping becomes "", which fails the hash check, so wrong types get the same
    // error as wrong text.
    const std::string hash = value.IsScalar() ? value.Scalar() : "";
    // The hash is a secret of sorts: the error names the user, never the value.
    if (!IsBcryptHash(hash)) {
      throw Invalid{value.Mark(), "the password of " + common::Quote(user) +
                                      " is not a bcrypt hash ($2a$, $2b$ or $2y$)"};
    }
    // Basic authentication sends "user:password" and splits at the first colon, so such a user
    // could never log in.
    if (user.find(':') != std::string::npos) {
      throw Invalid{value.Mark(), "the user name " + common::Quote(user) + " holds a colon"};
    }
    out.emplace_back(user, hash);
  }
  return out;
}

std::string placed(std::string_view name, const YAML::Mark& mark, std::string_view section,
                   std::string_view message) {
  std::string out(name);
  if (!mark.is_null()) {
    out += ':' + std::to_string(mark.line + 1) + ':' + std::to_string(mark.column + 1);
  }
  out += ": ";
  if (!section.empty()) {
    out += section;
    out += ": ";
  }
  out += message;
  return out;
}

}  // namespace

bool IsBcryptHash(std::string_view hash) {
  // $2x$NN$ and 22 characters of salt, then 31 of digest.
  if (hash.size() != 60 || !hash.starts_with("$2") || hash[3] != '$' || hash[6] != '$') {
    return false;
  }
  if (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') return false;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!digit(hash[4]) || !digit(hash[5])) return false;
  const int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
  if (cost < 4 || cost > 31) return false;
  // crypt_checksalt needs a terminating NUL, which a string_view does not promise.
  const std::string copy(hash);
  const int verdict = crypt_checksalt(copy.c_str());
  // The legacy verdict means the method is discouraged for new hashes, not that it cannot be
  // verified.
  return verdict == CRYPT_SALT_OK || verdict == CRYPT_SALT_METHOD_LEGACY;
}

std::expected<WebConfig, common::Error> ParseWebConfig(std::string_view text, std::string_view name,
                                                       std::string_view dir) {
  // Declared outside the try so that the handler can still say which section was being read.
  std::string section;
  try {
    const YAML::Node root = YAML::Load(std::string(text));
    WebConfig config;
    for (const auto& [key, value] : entries(root, "the file")) {
      section = key;
      if (key == "tls_server_config") {
        config.tls = tlsServerConfig(value, dir);
      } else if (key == "http_server_config") {
        httpServerConfig(value, config);
      } else if (key == "basic_auth_users") {
        config.users = users(value);
      } else {
        // An unknown top-level key is no section, so the error should not carry it as a prefix.
        section.clear();
        unknownKey(value, key);
      }
    }
    return config;
  } catch (const Invalid& e) {
    return std::unexpected(
        common::Error{common::ErrorKind::kParse, placed(name, e.mark, section, e.message)});
  } catch (const YAML::Exception& e) {
    // Uses msg because what() already has the position in it, which placed() writes in its own
    // form. This handler has to stand before std::exception, the base class that would otherwise
    // take it.
    return std::unexpected(
        common::Error{common::ErrorKind::kParse, placed(name, e.mark, "", "not YAML: " + e.msg)});
  } catch (const std::exception& e) {
    return std::unexpected(common::Error{common::ErrorKind::kParse,
                                         placed(name, YAML::Mark::null_mark(), "", e.what())});
  }
}

std::expected<std::string, common::Error> ReadSmallFile(const std::string& path) {
  const auto fail = [](common::ErrorKind kind, std::string text) {
    return std::unexpected(common::Error{kind, std::move(text)});
  };
  // O_NONBLOCK: a FIFO in its place must not hang the start.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(common::ErrorKind::kOpen, "open: " + common::ErrnoText(errno));
  struct stat st {};
  // Asks the open descriptor, not the path, so the type checked is that of the very file read
  // below, even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return fail(common::ErrorKind::kRead, "read: " + common::ErrnoText(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(common::ErrorKind::kLimit, "not a regular file");
  }
  std::string text;
  char buf[16 << 10];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return fail(common::ErrorKind::kRead, "read: " + common::ErrnoText(e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Tested after each append, so at most one 16 KiB buffer beyond the limit is held. Exactly
    // 1048576 bytes pass; one more fails.
    if (text.size() > kMaxSmallFileBytes) {
      ::close(fd);
      return fail(common::ErrorKind::kLimit, "larger than 1 MiB");
    }
  }
  ::close(fd);
  return text;
}

std::expected<WebConfig, common::Error> LoadWebConfig(const std::string& path) {
  auto text = ReadSmallFile(path);
  // ReadSmallFile leaves the path out of its errors, so it is added here; ParseWebConfig gets it
  // as the name and adds it itself.
  if (!text) return std::unexpected(common::Error{text.error().kind, path + ": " + text.error().message});
  const auto slash = path.rfind('/');
  // "/etc/app/web.yml" gives "/etc/app", and "/web.yml" gives "/" and not "", which would mean the
  // working directory. A bare "web.yml" does give "".
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash == 0 ? 1 : slash);
  return ParseWebConfig(*text, path, dir);
}

}  // namespace app::web

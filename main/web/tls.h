#pragma once
// The TLS side of the listeners: an OpenSSL context made from the web configuration, made anew
// when the certificate, key or client CA file changes, so that a renewed certificate is served
// without a restart.

#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "internal/common/error.h"
#include "main/web/web_config.h"

namespace app::web {

using SslContext = boost::asio::ssl::context;

// A context for `config`: certificate chain and key read and checked against each other, client
// CA, versions, suites, curves, renegotiation refused, ALPN answering http/1.1. The error names
// the file and the fault: "key_file \"/etc/k.pem\": does not match cert_file \"/etc/c.pem\"".
[[nodiscard]] std::expected<std::shared_ptr<SslContext>, common::Error> MakeSslContext(
    const TlsServerConfig& config);

// What identifies a file's present content without reading it: device, inode, size, change and
// modification times. A rewrite, a rename over it or a new symlink target all change it.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  std::timespec mtime{};
  std::timespec ctime{};
  int error = 0;  // errno of a failed stat
  friend bool operator==(const FileStamp& a, const FileStamp& b);
};
[[nodiscard]] FileStamp StampFile(const std::string& path);

class TlsContext {
 public:
  // Where notes on reloading go: "tls: ..." lines.
  using Note = std::function<void(std::string_view)>;

  static constexpr std::chrono::milliseconds kCheckInterval{1000};

  // The first context; the error is MakeSslContext's. Tests pass a shorter `check_interval`.
  [[nodiscard]] static std::expected<std::unique_ptr<TlsContext>, common::Error> Make(
      TlsServerConfig config, Note note, std::chrono::milliseconds check_interval = kCheckInterval);

  // The context for a new connection. At most once per check interval it looks at the files'
  // stamps; when one changed since the last attempt, it makes a new context and serves that from
  // now on. A new set that fails (a key that does not match yet, a half-written file) is noted
  // and the previous context stays until the files change again. Connections already open keep
  // the context they started with. Safe from any thread.
  [[nodiscard]] std::shared_ptr<SslContext> Current();

 private:
  TlsContext(TlsServerConfig config, Note note, std::chrono::milliseconds check_interval,
             std::shared_ptr<SslContext> first, std::vector<FileStamp> stamps);
  [[nodiscard]] std::vector<FileStamp> stamps() const;
  [[nodiscard]] std::shared_ptr<SslContext> current();

  const TlsServerConfig config_;
  const Note note_;
  const std::chrono::milliseconds check_interval_;
  std::mutex mu_;
  std::shared_ptr<SslContext> current_;               // under mu_
  std::chrono::steady_clock::time_point next_check_;  // under mu_
  bool checking_ = false;                             // under mu_: one caller looks at the files
  std::vector<FileStamp> tried_;  // the stamps of the last attempt; only the one checking uses it
};

}  // namespace app::web

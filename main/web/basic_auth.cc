#include "main/web/basic_auth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace app::web {
namespace {

namespace asio = boost::asio;

// Folds ASCII letters alone, whatever the locale. The sizes are compared first because std::equal
// is given no end for b and would read past a shorter one.
bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
           return lower(x) == lower(y);
         });
}

// Needs a hash with a two-digit cost at positions 4 and 5: "$2b$12$..." gives 1 * 10 + 2 = 12.
// Nothing is checked here, so the caller has to test the length first.
int costOf(const std::string& hash) {
  return (hash[4] - '0') * 10 + (hash[5] - '0');
}

}  // namespace

std::optional<std::pair<std::string, std::string>> ParseBasicCredentials(
    std::string_view authorization) {
  const auto space = authorization.find(' ');
  if (space == std::string_view::npos || !equalsNoCase(authorization.substr(0, space), "Basic")) {
    return std::nullopt;
  }
  std::string_view encoded = authorization.substr(space + 1);
  while (!encoded.empty() && (encoded.front() == ' ' || encoded.front() == '\t')) {
    encoded.remove_prefix(1);
  }
  while (!encoded.empty() && (encoded.back() == ' ' || encoded.back() == '\t')) {
    encoded.remove_suffix(1);
  }
  // Base64 comes in groups of four. The cap of 16 << 10 = 16384 characters bounds the work per
  // request and keeps the size well within the int that the decoder takes.
  if (encoded.empty() || encoded.size() % 4 != 0 || encoded.size() > 16 << 10) return std::nullopt;
  const bool alphabet = std::ranges::all_of(encoded, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
  });
  // The alphabet test lets '=' through anywhere, so what precedes the final padding is searched
  // separately. "YQ==" has pad 2 and decodes to 3 - 2 = 1 byte; "====" is refused, because two '='
  // remain in front of the padding.
  const std::size_t pad = encoded.ends_with("==") ? 2 : (encoded.ends_with('=') ? 1 : 0);
  if (!alphabet || encoded.substr(0, encoded.size() - pad).find('=') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string decoded(encoded.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                reinterpret_cast<const unsigned char*>(encoded.data()),
                                static_cast<int>(encoded.size()));
  if (n < 0 || static_cast<std::size_t>(n) < pad) return std::nullopt;
  decoded.resize(static_cast<std::size_t>(n) - pad);  // EVP_DecodeBlock counts the padding
  const auto colon = decoded.find(':');
  if (colon == std::string::npos) return std::nullopt;
  auto out = std::make_pair(decoded.substr(0, colon), decoded.substr(colon + 1));
  OPENSSL_cleanse(decoded.data(), decoded.size());
  return out;
}

bool CryptMatches(std::string_view password, const std::string& hash) {
  // crypt_data is large (tens of KiB): one per thread, made on first use.
  thread_local std::unique_ptr<crypt_data> data = std::make_unique<crypt_data>();
  // crypt reads up to a NUL: a password holding one would be cut short there.
  if (password.find('\0') != std::string_view::npos) return false;
  const std::string phrase(password);
  // crypt_r expects a zeroed structure before its first use, and the previous call on this thread
  // may have left state in it.
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* out = crypt_r(phrase.c_str(), hash.c_str(), data.get());
  // A failed crypt gives null or a string starting with '*', depending on the library. The lengths
  // must agree before CRYPTO_memcmp, which reads hash.size() bytes from both sides in a time
  // independent of where they differ. The result is taken before the wipe below, since out points
  // into data.
  const bool match = out != nullptr && out[0] != '*' && std::strlen(out) == hash.size() &&
                     CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return match;
}

std::string StandInHash(const std::vector<std::pair<std::string, std::string>>& users) {
  // A hash that is not 60 characters long counts as cost 0, which keeps costOf from indexing into
  // a short string.
  const auto costliest = std::ranges::max_element(
      users, {}, [](const auto& u) { return u.second.size() == 60 ? costOf(u.second) : 0; });
  // The first 29 characters are the 7 of "$2b$10$" and 22 of salt; 31 more make up the digest, 60
  // in total. Without users, 7 + 53 dots give the same length.
  return costliest == users.end() ? "$2b$10$" + std::string(53, '.')
                                  : costliest->second.substr(0, 29) + std::string(31, '.');
}

BasicAuth::BasicAuth(std::vector<std::pair<std::string, std::string>> users, unsigned threads)
    : users_(std::move(users)),
      limit_(std::max(threads, 1u) * kQueuedPerThread),
      pool_(std::max(threads, 1u)) {
  // Reads the member, because the users parameter has already been moved from.
  stand_in_ = StandInHash(users_);
  if (RAND_bytes(key_.data(), static_cast<int>(key_.size())) != 1) {
    // Without randomness the digests still hide the passwords; they are only guessable offline.
    key_.fill(0x5c);
  }
  cache_.reserve(kCacheEntries);
}

BasicAuth::~BasicAuth() {
  // Lets queued verifications finish while the members they use still exist; the pool's own
  // destructor would stop it and drop those not yet started.
  pool_.join();
}

BasicAuth::Digest BasicAuth::digest(std::string_view user, std::string_view password) const {
  // The user's length first, so that no two (user, password) pairs read as the same bytes.
  std::string message = std::to_string(user.size());
  // With the length in front, user "ab" with password "c" gives "2:abc" and user "a" with password
  // "bc" gives "1:abc".
  message += ':';
  message += user;
  message += password;
  Digest d{};
  unsigned int n = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), d.data(), &n);
  OPENSSL_cleanse(message.data(), message.size());
  return d;
}

bool BasicAuth::cached(const Digest& d) {
  const std::lock_guard lock(mu_);
  return std::ranges::any_of(
      cache_, [&d](const Digest& e) { return CRYPTO_memcmp(e.data(), d.data(), d.size()) == 0; });
}

void BasicAuth::remember(const Digest& d) {
  const std::lock_guard lock(mu_);
  // Two requests with the same new credentials can both miss the cache and both verify; the second
  // finds the digest here and takes no further slot.
  if (std::ranges::find(cache_, d) != cache_.end()) return;
  if (cache_.size() < kCacheEntries) {
    cache_.push_back(d);
  } else {
    // Once 64 entries are in, the 65th overwrites slot 0 and next_ becomes 1; after slot 63 it
    // wraps to 0. A cache hit does not move an entry, so age alone decides what goes.
    cache_[next_] = d;
    next_ = (next_ + 1) % kCacheEntries;
  }
}

bool BasicAuth::verify(const std::string& user, const std::string& password) {
  ++hashings_;
  const auto it = std::ranges::find(users_, user, &std::pair<std::string, std::string>::first);
  const bool known = it != users_.end();
  // The password is checked before known is consulted, so both kinds of user take the same path
  // through crypt.
  const bool match = CryptMatches(password, known ? it->second : stand_in_);
  return known && match;
}

asio::awaitable<BasicAuth::Verdict> BasicAuth::Check(std::string authorization) {
  auto credentials = ParseBasicCredentials(authorization);
  OPENSSL_cleanse(authorization.data(), authorization.size());
  if (!credentials) co_return Verdict::kDenied;
  const Digest d = digest(credentials->first, credentials->second);
  if (cached(d)) co_return Verdict::kAllowed;
  // fetch_add returns the count before this caller, so taking a slot and testing the limit are one
  // step. With one thread the limit is 4: the fifth concurrent caller reads 4, gives its slot back
  // and is refused.
  if (in_flight_.fetch_add(1) >= limit_) {
    --in_flight_;
    co_return Verdict::kBusy;
  }
  bool ok = false;
  try {
    // The lambda may hold credentials by reference because this coroutine's frame stays suspended,
    // and alive, until the pool has answered. The object itself must outlive the wait too, as the
    // lines after it use its members.
    ok = co_await asio::co_spawn(
        pool_,
        [this, &credentials]() -> asio::awaitable<bool> {
          co_return verify(credentials->first, credentials->second);
        },
        asio::use_awaitable);
  } catch (...) {
    ok = false;  // out of memory on the pool: the request is refused, the process serves on
  }
  --in_flight_;
  OPENSSL_cleanse(credentials->second.data(), credentials->second.size());
  if (!ok) co_return Verdict::kDenied;
  // Failures are not stored, otherwise a run of wrong passwords would push verified credentials
  // out of the cache.
  remember(d);
  co_return Verdict::kAllowed;
}

BasicAuth::Verdict BasicAuth::CheckNow(std::string_view authorization) {
  auto credentials = ParseBasicCredentials(authorization);
  if (!credentials) return Verdict::kDenied;
  const Digest d = digest(credentials->first, credentials->second);
  if (cached(d)) return Verdict::kAllowed;
  if (!verify(credentials->first, credentials->second)) return Verdict::kDenied;
  remember(d);
  return Verdict::kAllowed;
}

}  // namespace app::web

#pragma once
// Basic authentication against the users of the web configuration, whose passwords are bcrypt
// hashes. bcrypt is slow on purpose, so the hashing runs on a small pool of its own, never on
// the threads that serve connections, and only so much of it may wait: beyond that a request is
// turned away as busy. Credentials that verified are remembered (as a keyed digest, never in
// the clear), so a scraper that sends the same ones every second pays bcrypt once.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

namespace app::web {

// The realm of the 401 answers' WWW-Authenticate header.
inline constexpr std::string_view kRealm = "hostpulse";

// User name and password from an Authorization value "Basic <base64 of user:password>" (the
// scheme in any case); nullopt for anything else.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> ParseBasicCredentials(
    std::string_view authorization);

// True when `password` hashes to `hash` under the system's crypt (bcrypt here); a hash crypt
// cannot use never matches.
[[nodiscard]] bool CryptMatches(std::string_view password, const std::string& hash);

// Hashing threads for a machine with `cores` cores: a quarter of them, at least 1 and at most 4,
// so that a flood of wrong passwords takes at most that share of the host.
[[nodiscard]] constexpr unsigned HashThreads(unsigned cores) {
  const unsigned quarter = cores / 4;
  return quarter < 1 ? 1 : (quarter > 4 ? 4 : quarter);
}

// What an unknown user's password is checked against: the cost and salt of the costliest user's
// hash (bcrypt's default cost 10 without users) with a digest no password gives, so that bcrypt
// takes as long as it does for a known user with a wrong password.
[[nodiscard]] std::string StandInHash(const std::vector<std::pair<std::string, std::string>>& users);

class BasicAuth {
 public:
  enum class Verdict : std::uint8_t { kAllowed, kDenied, kBusy };

  // Verifications waiting or running at once per hashing thread; more are answered kBusy.
  static constexpr unsigned kQueuedPerThread = 4;
  // Verified credentials remembered; the oldest is forgotten first.
  static constexpr std::size_t kCacheEntries = 64;

  // `users`: name and bcrypt hash, checked beforehand (IsBcryptHash).
  BasicAuth(std::vector<std::pair<std::string, std::string>> users, unsigned threads);
  ~BasicAuth();
  BasicAuth(const BasicAuth&) = delete;
  BasicAuth& operator=(const BasicAuth&) = delete;

  // Checks one request's Authorization value (empty when it sent none) and resumes on the
  // caller's executor. An unknown user costs the same bcrypt as a wrong password, so neither the
  // answer nor its time tells which it was.
  [[nodiscard]] boost::asio::awaitable<Verdict> Check(std::string authorization);

  // The same, run on the calling thread and never busy: for tests.
  [[nodiscard]] Verdict CheckNow(std::string_view authorization);

  // Calls to bcrypt so far; for tests of the cache.
  [[nodiscard]] std::uint64_t Hashings() const { return hashings_.load(); }

 private:
  using Digest = std::array<unsigned char, 32>;

  [[nodiscard]] Digest digest(std::string_view user, std::string_view password) const;
  [[nodiscard]] bool cached(const Digest& d);
  void remember(const Digest& d);
  // Runs bcrypt: the user's hash, or the stand-in of the same cost for an unknown user.
  [[nodiscard]] bool verify(const std::string& user, const std::string& password);

  std::vector<std::pair<std::string, std::string>> users_;
  std::string stand_in_;  // a well-formed hash no password matches, at the users' highest cost
  std::array<unsigned char, 32> key_{};  // random per process, for the cache's digests
  unsigned limit_;
  std::atomic<unsigned> in_flight_{0};
  std::atomic<std::uint64_t> hashings_{0};
  std::mutex mu_;
  std::vector<Digest> cache_;  // under mu_
  std::size_t next_ = 0;       // under mu_: the slot replaced next once the cache is full
  boost::asio::thread_pool pool_;
};

}  // namespace app::web

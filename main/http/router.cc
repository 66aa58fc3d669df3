/*
 * Turns a parsed request head into an answer ready to be written. Route settles "OPTIONS *" first,
 * then reduces the target to a comparable path, scans the route table for it and either runs the
 * matching handler or builds a 404, 204 or 405 itself. A handler's exception becomes a logged
 * record and a 500. FinishResponse comes last, because Content-Length is taken from the finished
 * body. Routing reads the table without a lock, so adding an entry meanwhile would be a data race.
 */
#include "main/http/router.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/beast/http/field.hpp>

#include "internal/common/escaping.h"
#include "main/output/timefmt.h"
#include "main/output/trace.h"

namespace app::http {
namespace {

namespace beast = boost::beast;

constexpr std::string_view kMethodHead = "HEAD";
constexpr std::string_view kMethodOptions = "OPTIONS";
constexpr std::string_view kJsonType = "application/json; charset=UTF-8";

// Gives -1 for a character that is no hex digit, so unescape can tell a bad pair by its sign.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Where a text to decode stands: in a query, '+' is a blank.
enum class Part { kPath, kQuery };

// Percent-decoding. Empty on a broken escape.
std::optional<std::string> unescape(std::string_view s, Part part) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text: in "/%4" the '%' is at 1 and 1 + 2 reaches the size
      // 3, so the escape is broken; "/%41" has size 4 and passes.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      // Steps over the two digits, so decoded text is not decoded again: "%2541" becomes "%41",
      // not "A".
      i += 2;
    } else if (c == '+' && part == Part::kQuery) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// The path part of a target as sent: origin form up to the query, the path of an absolute form
// ("/" when it has none), anything else (asterisk, authority) as it stands.
std::string_view rawPath(std::string_view target) {
  target = target.substr(0, target.find('?'));
  if (target.starts_with('/')) return target;
  const auto scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return target;
  const auto slash = target.find('/', scheme_end + 3);
  if (slash == std::string_view::npos) return "/";
  return target.substr(slash);
}

// The text of an exception that is not a std::exception.
std::string currentExceptionText() {
  // Rethrows the exception being handled to sort it by type. Call this only from inside a catch
  // block: with no current exception, `throw;` ends the process.
  try {
    throw;
  } catch (const char* s) {
    // Building a std::string from a null pointer is undefined, so a thrown null becomes an empty
    // text.
    return s != nullptr ? s : "";
  } catch (const std::string& s) {
    return s;
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (type == nullptr) return "unknown exception";
    int status = 0;
    // The demangled name is allocated with malloc, hence std::free as the deleter. If demangling
    // fails, the mangled name is shown instead.
    const std::unique_ptr<char, decltype(&std::free)> name(
        abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), &std::free);
    return std::string("exception of type ") + (status == 0 && name ? name.get() : type->name());
  }
}

std::string chainError(beast::http::status status) {
  return "code=" + std::to_string(static_cast<unsigned>(status)) +
         ", message=" + std::string(beast::http::obsolete_reason(status));
}

}  // namespace

std::string RoutingPath(std::string_view target) {
  const std::string_view raw = rawPath(target);
  // Without a '%' there is nothing to decode; '+' stands for itself in a path.
  if (raw.find('%') == std::string_view::npos) return std::string(raw);
  const auto decoded = unescape(raw, Part::kPath);
  if (!decoded) return std::string(raw);
  std::string standard;
  // The round trip decides: "/a%20b" decodes to "/a b" and escapes back to the same text, so the
  // decoded form is used. "/a%2fb" decodes to "/a/b", which escapes differently, so it stays as
  // sent and cannot match a route "/a/b".
  common::AppendPathEscaped(standard, *decoded);
  if (standard != raw) return std::string(raw);
  return *decoded;
}

std::string_view QueryOf(std::string_view target) {
  const auto q = target.find('?');
  // The result points into `target` and must not outlive its text.
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

namespace {

// Calls `visit(key, value)` for each parameter of `query` whose key decodes, with the raw value
// (empty without '='), until it returns true. True when one did.
template <class Visit>
bool visitParams(std::string_view query, Visit visit) {
  for (;;) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    const std::string_view key = pair.substr(0, eq);
    // Empty pairs, as in "a&&b", and pairs without a key, as in "=x", are passed over.
    if (!key.empty()) {
      const auto decoded = unescape(key, Part::kQuery);
      if (decoded && visit(*decoded, eq == std::string_view::npos ? std::string_view()
                                                                  : pair.substr(eq + 1))) {
        return true;
      }
    }
    // Tested after the visit, because the last parameter has no '&' behind it.
    if (amp == std::string_view::npos) return false;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace

bool HasQueryParam(std::string_view query, std::string_view name) {
  // The value is never decoded here, so "pretty=%zz" still counts as present.
  return visitParams(query, [name](std::string_view key, std::string_view) { return key == name; });
}

std::vector<std::string> QueryValues(std::string_view query, std::string_view name) {
  std::vector<std::string> values;
  visitParams(query, [&](std::string_view key, std::string_view value) {
    if (key == name) {
      if (auto decoded = unescape(value, Part::kQuery)) values.push_back(std::move(*decoded));
    }
    // False even after a match, so that the walk goes on to later values of the same name.
    return false;
  });
  return values;
}

bool IsServerOptions(const RequestHead& head) {
  return head.method() == kMethodOptions && head.target() == "*";
}

Response ErrorResponse(beast::http::status status, const RequestHead& head) {
  Response res;
  res.result(status);
  if (head.method() != kMethodHead) {
    const std::string_view message = beast::http::obsolete_reason(status);
    std::string body;
    if (HasQueryParam(QueryOf(head.target()), "pretty")) {
      // The message goes in without JSON escaping; it comes from Beast's fixed reason phrases, not
      // from the request.
      body = "{\n  \"message\": \"" + std::string(message) + "\"\n}\n";
    } else {
      body = "{\"message\":\"" + std::string(message) + "\"}\n";
    }
    res.set(beast::http::field::content_type, kJsonType);
    res.body() = std::move(body);
  }
  return res;
}

Response RejectResponse(beast::http::status status) {
  Response res;
  res.result(status);
  // Set before keep_alive, which picks the Connection field by version: 1.1 needs "close" to end,
  // 1.0 needs "keep-alive" to stay open.
  res.version(11);
  res.keep_alive(false);
  res.set(beast::http::field::date, output::HttpDate(std::chrono::system_clock::now()));
  res.set(beast::http::field::content_type, kJsonType);
  res.body() = "{\"message\":\"" + std::string(beast::http::obsolete_reason(status)) + "\"}\n";
  res.prepare_payload();
  return res;
}

Answer RefusedAnswer(beast::http::status status, const RequestHead& head) {
  Answer answer;
  answer.message = ErrorResponse(status, head);
  answer.access = AccessPolicy::kLineLogFailure;
  answer.error = chainError(status);
  FinishResponse(answer.message, head);
  return answer;
}

void FinishResponse(Response& res, const RequestHead& head) {
  // Beast writes versions as major * 10 + minor; anything from 11 up is answered as 1.1, anything
  // below as 1.0.
  res.version(head.version() >= 11 ? 11 : 10);
  res.keep_alive(head.keep_alive());
  res.set(beast::http::field::date, output::HttpDate(std::chrono::system_clock::now()));
  // prepare_payload would add "Content-Length: 0", which a 204 must not carry and which would
  // misstate the length of the GET answer a HEAD or a 304 stands for.
  if (res.result() != beast::http::status::no_content &&
      res.result() != beast::http::status::not_modified && head.method() != kMethodHead) {
    res.prepare_payload();
  }
}

void Router::Add(std::string method, std::string path, Handler handler) {
  // Duplicates are not rejected: Route stops at the first entry that fits, so a later one with the
  // same method and path is not reached.
  routes_.push_back({std::move(method), std::move(path), std::move(handler)});
}

void Router::AddGet(std::string path, Handler handler, HeadForm head) {
  // Copies the path and the handler, since the HEAD entry below may still need them to move from.
  routes_.push_back({"GET", path, handler});
  if (head == HeadForm::kLikeGet) {
    routes_.push_back({std::string(kMethodHead), std::move(path), std::move(handler), true});
  }
}

std::string Router::AllowValue(std::string_view path) const {
  std::string allow(kMethodOptions);
  for (const Entry& r : routes_) {
    // A registered OPTIONS is skipped, as the list already starts with it.
    if (r.path == path && r.method != kMethodOptions) {
      allow += ", ";
      allow += r.method;
    }
  }
  return allow;
}

Answer Router::Route(const RequestHead& head) const {
  Answer answer;
  // Must precede the table lookup, where "*" would be compared like any other path.
  if (IsServerOptions(head)) {
    answer.access = AccessPolicy::kNone;
    answer.body_limit = kMaxOptionsBodyBytes;
    answer.message.result(beast::http::status::ok);
    FinishResponse(answer.message, head);
    return answer;
  }

  const std::string path = RoutingPath(head.target());
  const Entry* match = nullptr;
  bool path_known = false;
  for (const Entry& r : routes_) {
    if (r.path != path) continue;
    // Tells 405 from 404: POST on a path that has only GET leaves `match` null but sets this.
    path_known = true;
    if (r.method == head.method()) {
      match = &r;
      break;
    }
  }

  if (match != nullptr) {
    answer = serveHandler(*match, head, path);
  } else if (!path_known) {
    answer.message = ErrorResponse(beast::http::status::not_found, head);
    answer.access = AccessPolicy::kLineLogFailure;
    answer.error = chainError(beast::http::status::not_found);
  } else if (head.method() == kMethodOptions) {
    answer.message.result(beast::http::status::no_content);
    answer.message.set(beast::http::field::allow, AllowValue(path));
  } else {
    answer.message = ErrorResponse(beast::http::status::method_not_allowed, head);
    // Set after the assignment above, which replaces the whole message and would discard the
    // field.
    answer.message.set(beast::http::field::allow, AllowValue(path));
    answer.access = AccessPolicy::kLineLogFailure;
    answer.error = chainError(beast::http::status::method_not_allowed);
  }
  FinishResponse(answer.message, head);
  return answer;
}

Answer Router::serveHandler(const Entry& route, const RequestHead& head,
                            std::string_view path) const {
  Answer answer;
  std::string fault;
  try {
    // The Request holds a reference and views that last for this call; a handler that needs them
    // later must copy.
    Reply reply = route.handler(Request{head, path, QueryOf(head.target())});
    Response& res = answer.message;
    res.result(reply.status);
    res.set(beast::http::field::content_type, reply.content_type);
    // `set` replaces a field of the same name, so a Content-Type listed here overrides the one
    // above.
    for (const auto& [field, value] : reply.headers) res.set(field, value);
    if (route.without_body) {
      // The length of the GET answer it stands for; FinishResponse leaves it for HEAD. A 304
      // has no body to measure, so it states none.
      if (reply.status != beast::http::status::not_modified) res.content_length(reply.body.size());
    } else {
      res.body() = std::move(reply.body);
    }
    return answer;
  } catch (const std::exception& e) {
    // Copied, because the exception is gone once the catch block ends and the logging happens
    // after it.
    fault = e.what();
  } catch (...) {
    fault = currentExceptionText();
  }
  logger_->Plain(output::RecoveryMessage(fault));
  // Replaces whatever the failed attempt had set. The client sees just the standard reason; the
  // fault text goes to the logger.
  answer.message = ErrorResponse(beast::http::status::internal_server_error, head);
  answer.access = AccessPolicy::kLineLogFailure;
  return answer;
}

}  // namespace app::http

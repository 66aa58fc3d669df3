#pragma once
// Routing of one request and the answers of the web layer: the route table, the OPTIONS and
// error answers, and the recovery around each handler. Everything an answer carries is set here,
// so the server only writes it and logs it.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "main/http/request_head.h"
#include "main/output/logger.h"

namespace app::http {

using Response = boost::beast::http::response<boost::beast::http::string_body>;

// A body larger than this is not read to its end: the answer goes out and the connection closes.
inline constexpr std::uint64_t kMaxBodyBytes = 1 << 20;
// The body of OPTIONS * that is read and dropped.
inline constexpr std::uint64_t kMaxOptionsBodyBytes = 4096;

// What the access log makes of one answer.
enum class AccessPolicy {
  kNone,            // no access line (OPTIONS *, answered before routing)
  kLine,            // an access line; a failed write becomes its error
  kLineLogFailure,  // an access line; a failed write goes to the server logger (error answers)
};

// One request's answer and what the server does around it, complete before its first byte is
// written.
struct Answer {
  Response message;
  AccessPolicy access = AccessPolicy::kLine;
  // The most of the request's body that is read and dropped after the answer; beyond it the body
  // is not read and the connection closes.
  std::uint64_t body_limit = kMaxBodyBytes;
  // The error the access line names for an error answer ("code=404, message=Not Found"), or
  // empty.
  std::string error;
};

// What a handler is given: the request's head (method, target, version and the headers kept),
// and its target taken apart.
struct Request {
  const RequestHead& head;
  std::string_view path;   // as RoutingPath gives it
  std::string_view query;  // the target's text after '?', as sent; empty without one
};

// A handler's answer. The router adds what every answer carries (version, keep-alive, Date,
// Content-Length) and, for HEAD, drops the body.
struct Reply {
  boost::beast::http::status status = boost::beast::http::status::ok;
  std::string content_type = "text/plain; charset=UTF-8";
  // Fields beyond Content-Type, name and value, in this order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Answers one routed request; throws on a fault, which the router answers with 500.
using Handler = std::function<Reply(const Request&)>;

// How a GET route answers HEAD: refused with 405, or as GET without the body.
enum class HeadForm { kRefused, kLikeGet };

// OPTIONS with the target "*": a question about the server, not about a resource.
[[nodiscard]] bool IsServerOptions(const RequestHead& head);

// The path routing compares: the target's path as sent when its percent-escapes differ from the
// standard escaping of the decoded path, else the decoded path. An absolute-form target
// contributes its path; the query plays no part.
[[nodiscard]] std::string RoutingPath(std::string_view target);

// The target's text after the first '?', or empty.
[[nodiscard]] std::string_view QueryOf(std::string_view target);

// True when `query` holds a parameter `name`, with any value or none.
[[nodiscard]] bool HasQueryParam(std::string_view query, std::string_view name);

// Every value of the parameter `name` in `query`, percent-decoded ('+' as a blank), in the order
// sent; a parameter without '=' has the empty value. Parameters with broken escapes are skipped.
[[nodiscard]] std::vector<std::string> QueryValues(std::string_view query, std::string_view name);

// The answer of the error handler for `status` (404, 405, 500 and the rejects before routing):
// no body for HEAD, else {"message":"<reason>"}\n, indented when the query holds "pretty".
[[nodiscard]] Response ErrorResponse(boost::beast::http::status status, const RequestHead& head);

// The answer to a request rejected before routing (400, 431): HTTP/1.1, the JSON body, and
// "Connection: close", for the connection ends after it.
[[nodiscard]] Response RejectResponse(boost::beast::http::status status);

// A request refused before routing, with an access line: the error handler's answer for
// `status`, finished for `head`, and the chain's error ("code=401, message=Unauthorized").
[[nodiscard]] Answer RefusedAnswer(boost::beast::http::status status, const RequestHead& head);

// Sets what every answer carries: version, keep-alive, Date and, except for 204, 304 and answers
// to HEAD, Content-Length.
void FinishResponse(Response& res, const RequestHead& head);

// The route table, and around each handler the recovery that turns its fault into the recovery
// record and a 500. Routes are added before serving starts and never change while it runs.
class Router {
 public:
  // The recovery record goes to `logger`.
  explicit Router(output::Logger& logger) : logger_(&logger) {}

  // Registers `handler` for `method` on `path`.
  void Add(std::string method, std::string path, Handler handler);

  // Registers `handler` for GET on `path`, and for HEAD as `head` says.
  void AddGet(std::string path, Handler handler, HeadForm head);

  // The Allow value of `path`: OPTIONS, then the methods registered for it.
  [[nodiscard]] std::string AllowValue(std::string_view path) const;

  // Routes one request and runs its handler under recovery: a handler's exception writes the
  // recovery record and yields the 500 answer. Exceptions from routing itself propagate.
  [[nodiscard]] Answer Route(const RequestHead& head) const;

 private:
  struct Entry {
    std::string method;
    std::string path;
    Handler handler;
    bool without_body = false;  // HEAD answered as GET
  };

  [[nodiscard]] Answer serveHandler(const Entry& route, const RequestHead& head,
                                    std::string_view path) const;

  output::Logger* logger_;
  std::vector<Entry> routes_;
};

}  // namespace app::http

#pragma once
// Routing of one request and the answers of the web layer: the route table, the options and
// error answers, and the recovery layer around the handler. Everything an answer carries is set
// here, so the server only writes it and logs it.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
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
  // The chain's error for the access line ("code=404, message=Not Found"), or empty.
  std::string error;
};

// OPTIONS with the target "*": a question about the server, not about a resource.
[[nodiscard]] bool IsServerOptions(const RequestHead& head);

// The path routing compares: the target's path as sent when its percent-escapes differ from the
// standard escaping of the decoded path, else the decoded path. An absolute-form target
// contributes its path; the query plays no part.
[[nodiscard]] std::string RoutingPath(std::string_view target);

// True when the target's query holds a parameter `name`, with any value or none.
[[nodiscard]] bool HasQueryParam(std::string_view target, std::string_view name);

// The answer of the error handler for `status` (404, 405, 500 and the rejects before routing):
// no body for HEAD, else {"message":"<reason>"}\n, indented when the query holds "pretty".
[[nodiscard]] Response ErrorResponse(boost::beast::http::status status, const RequestHead& head);

// The answer to a request rejected before routing (400, 431): HTTP/1.1, the JSON body, and
// "Connection: close", for the connection ends after it.
[[nodiscard]] Response RejectResponse(boost::beast::http::status status);

// A request refused before routing, with an access line: the error handler's answer for
// `status`, finished for `head`, and the chain's error ("code=401, message=Unauthorized").
[[nodiscard]] Answer RefusedAnswer(boost::beast::http::status status, const RequestHead& head);

// Sets what every answer carries: version, keep-alive, Date and, except for 204 and answers to
// HEAD, Content-Length.
void FinishResponse(Response& res, const RequestHead& head);

// The route table and the chain inside the access logger: recovery, then the handler.
class Router {
 public:
  // Returns the status document; throws on a fault.
  using Handler = std::function<std::string()>;

  // Comes with GET /metrics, whose failure lines go where `logger` writes.
  explicit Router(output::Logger& logger);

  // Registers a route; call before serving starts. The handler's body goes out as `content_type`.
  void Add(std::string method, std::string path, Handler handler,
           std::string_view content_type = "text/plain; charset=UTF-8");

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
    std::string_view content_type;
  };

  [[nodiscard]] Answer serveHandler(const Entry& route, const RequestHead& head) const;

  output::Logger& logger_;
  std::vector<Entry> routes_;
};

}  // namespace app::http

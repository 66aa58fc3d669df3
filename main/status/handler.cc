/*
 * Answers a request by taking the next snapshot, marshalling it and moving the text into a reply
 * whose other members keep their defaults.
 */
#include "main/status/handler.h"

#include <utility>

#include "main/http/fault.h"
#include "main/status/status.h"

namespace app::status {

http::Handler StatusHandler(SnapshotExchange& snapshots) {
  return [&snapshots](const http::Request&) {
    const auto status = snapshots.Next();
    auto document = MarshalStatus(*status);
    // By now Next() has stored the snapshot, so the following request is measured against it even
    // though this one fails.
    if (!document) throw http::Fault(document.error().message);
    http::Reply reply;
    reply.body = std::move(*document);
    return reply;
  };
}

}  // namespace app::status

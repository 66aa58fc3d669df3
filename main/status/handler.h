#pragma once
// GET /: a new snapshot against the previous one, answered as the status document.

#include "main/http/router.h"
#include "main/status/snapshot.h"

namespace app::status {

// The handler of GET / over `snapshots`, which must outlive it. A document that cannot be
// written (a figure that is not finite) is a fault, which the router answers with 500.
[[nodiscard]] http::Handler StatusHandler(SnapshotExchange& snapshots);

}  // namespace app::status

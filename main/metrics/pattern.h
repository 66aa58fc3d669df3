#pragma once
// The regular expressions of the collector flags. They are written as node exporter's are, in Go's
// syntax, which is RE2's; RE2 reads them with the same meaning (leftmost-first, `$` at the end of
// the text only, Perl classes such as \d) and matches in time linear in the name whatever the
// expression, so no expression an operator writes can stall a scrape or exhaust a stack.

#include <expected>
#include <string_view>

#include "internal/common/error.h"
#include "main/metrics/registry.h"

namespace app::metrics {

// What a filter does with the names its expression matches.
enum class OnMatch : bool { kDrop, kKeep };

// A filter from `expression`, matched anywhere in a name (anchors are the expression's own, as
// node exporter's are): a name the expression matches is dropped or kept, as `on_match` says, and
// every other name gets the opposite. The error is RE2's reason, such as "missing ): (".
[[nodiscard]] std::expected<NameFilter, common::Error> ExpressionFilter(std::string_view expression,
                                                                        OnMatch on_match);

}  // namespace app::metrics

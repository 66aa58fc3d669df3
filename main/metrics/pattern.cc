/*
 * Compiles an expression with RE2 into a filter that tells whether a name is kept, or returns
 * RE2's message as a parse error.
 */
#include "main/metrics/pattern.h"

#include <re2/re2.h>

#include <memory>
#include <string>

namespace app::metrics {

std::expected<NameFilter, common::Error> ExpressionFilter(std::string_view expression,
                                                          OnMatch on_match) {
  RE2::Options options;
  options.set_log_errors(false);  // the caller reports the error its own way
  auto re =
      std::make_shared<const RE2>(re2::StringPiece(expression.data(), expression.size()), options);
  if (!re->ok()) return std::unexpected(common::Error{common::ErrorKind::kParse, re->error()});
  const bool keep = on_match == OnMatch::kKeep;
  return NameFilter([re = std::move(re), keep](std::string_view name) {
    // The match may lie anywhere in the name: `cpu` also matches `node_cpu_seconds_total`. When
    // `keep` is false, names without a match pass.
    return RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), *re) == keep;
  });
}

}  // namespace app::metrics

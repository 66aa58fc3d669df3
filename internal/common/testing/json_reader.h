#pragma once
// Test-only: reads a JSON document with Boost.JSON, so tests and fuzz targets check what the
// service writes against a parser that is not ours. Strict RFC 8259: invalid UTF-8, raw control
// bytes, lone surrogate escapes and trailing bytes fail. The tree keeps what a check compares:
// members in document order (duplicates included) and each number as it was written.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::testing {

struct Json {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  std::string text;  // number: as written; string: decoded; bool: "true" or "false"
  std::vector<Json> items;
  std::vector<std::string> keys;  // members in document order: keys[i] names values[i]
  std::vector<Json> values;

  // The first member named `key`, or nullptr.
  const Json* Member(std::string_view key) const;
};

// nullopt when `doc` is not exactly one JSON value (white space around it is allowed).
std::optional<Json> ParseJson(std::string_view doc);

}  // namespace common::testing

/*
 * Builds a tree from parser events without recursion: an array or object waits on a stack from its
 * begin event to its end event, then moves into the container below it, or becomes the root when
 * the stack is empty. Scalars take that last step at once. Keys, strings and numbers share one
 * buffer for text that arrives in pieces, so each finishing handler must empty it before the next
 * token. The root is handed out only once the parser has accepted the whole input.
 */
#include "internal/common/testing/json_reader.h"

#include <cstddef>
#include <cstdint>
#include <utility>

// Boost.JSON's compiled part, built once into this library; Debian ships no libboost_json.
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/src.hpp>

namespace common::testing {

// The pointer reaches into `values`, so it is good only while this node lives and that vector is
// unchanged.
const Json* Json::Member(std::string_view key) const {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return &values[i];
  }
  return nullptr;
}

namespace {

namespace json = boost::json;

// Boost.JSON validates and decodes; this only assembles the tree. basic_parser rather than
// json::parse, because json::value drops duplicate keys and the written form of numbers.
class TreeBuilder {
 public:
  // The names Boost.JSON's basic_parser asks its handler for.
  // NOLINTBEGIN(readability-identifier-naming)
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  // NOLINTEND(readability-identifier-naming)

  std::optional<Json> Take() { return std::move(root_); }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return open(Json::Kind::kObject); }
  bool on_object_end(std::size_t, json::error_code&) { return close(); }
  bool on_array_begin(json::error_code&) { return open(Json::Kind::kArray); }
  bool on_array_end(std::size_t, json::error_code&) { return close(); }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    part_.append(s.data(), s.size());
    // The key goes in before its value exists: in {"a":1}, `keys` holds one entry and `values`
    // none until the number is attached at the same index.
    open_.back().keys.push_back(std::exchange(part_, {}));
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    return scalar(Json::Kind::kString, s);
  }
  bool on_number_part(json::string_view s, json::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t, json::string_view s, json::error_code&) {
    return scalar(Json::Kind::kNumber, s);
  }
  bool on_uint64(std::uint64_t, json::string_view s, json::error_code&) {
    return scalar(Json::Kind::kNumber, s);
  }
  // The converted double is ignored, since 1.50 would come back from it as 1.5.
  bool on_double(double, json::string_view s, json::error_code&) {
    return scalar(Json::Kind::kNumber, s);
  }
  bool on_bool(bool b, json::error_code&) {
    return scalar(Json::Kind::kBool, b ? "true" : "false");
  }
  bool on_null(json::error_code&) { return scalar(Json::Kind::kNull, ""); }
  bool on_comment_part(json::string_view, json::error_code&) { return false; }
  bool on_comment(json::string_view, json::error_code&) { return false; }

 private:
  bool open(Json::Kind kind) {
    open_.emplace_back();
    open_.back().kind = kind;
    return true;
  }
  bool close() {
    Json done = std::move(open_.back());
    // Popped before attaching, so that the innermost open container is now the parent.
    open_.pop_back();
    return attach(std::move(done));
  }
  bool scalar(Json::Kind kind, json::string_view last) {
    Json v;
    v.kind = kind;
    v.text = std::exchange(part_, {});
    v.text.append(last.data(), last.size());
    return attach(std::move(v));
  }
  bool attach(Json v) {
    if (open_.empty()) {
      root_ = std::move(v);
    } else if (open_.back().kind == Json::Kind::kArray) {
      open_.back().items.push_back(std::move(v));
    } else {
      open_.back().values.push_back(std::move(v));
    }
    return true;
  }

  std::vector<Json> open_;  // the arrays and objects not closed yet, innermost last
  std::string part_;        // a key, string or number split across calls
  std::optional<Json> root_;
};

}  // namespace

std::optional<Json> ParseJson(std::string_view doc) {
  // The default options refuse comments and trailing commas and cap nesting at 32 levels; a deeper
  // document gives nullopt.
  json::basic_parser<TreeBuilder> p{json::parse_options{}};
  json::error_code ec;
  // `false` says no more input follows, so a number at the very end is complete. Parsing stops
  // after one value without an error: "{}{}" uses 2 of 4 bytes, which the length check turns into
  // nullopt.
  const std::size_t used = p.write_some(false, doc.data(), doc.size(), ec);
  if (ec || used != doc.size() || !p.done()) return std::nullopt;
  return p.handler().Take();
}

}  // namespace common::testing

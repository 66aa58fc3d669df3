#include "main/metrics/text_format.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>
#include <system_error>

#include "internal/common/text.h"

namespace app::metrics {
namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

void skipBlanks(std::string_view& s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
}

// The run of non-blank bytes at the start of `s`.
std::string_view takeToken(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && !isBlank(s[n])) ++n;
  const std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

bool isNameByte(char c, bool first, bool colon) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':')) {
    return true;
  }
  return !first && c >= '0' && c <= '9';
}

// The longest name at the start of `s`: a metric name with `colon`, a label name without.
std::string_view takeName(std::string_view& s, bool colon) {
  std::size_t n = 0;
  while (n < s.size() && isNameByte(s[n], n == 0, colon)) ++n;
  const std::string_view name = s.substr(0, n);
  s.remove_prefix(n);
  return name;
}

bool isUtf8(std::string_view s) {
  while (!s.empty()) {
    char32_t cp;
    const std::size_t n = common::DecodeUtf8(s, cp);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

bool equalFolded(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return (x >= 'A' && x <= 'Z' ? x - 'A' + 'a' : x) == y; });
}

// A sample value as Go's strconv.ParseFloat reads it in decimal: an optional sign, digits with
// at most one point, an optional exponent; or Inf, Infinity (signed or not) and NaN (unsigned),
// in any case. A number too large for a double is refused, as ParseFloat refuses it; one too
// small becomes zero or a subnormal, as there.
std::optional<double> parseValue(std::string_view token) {
  std::string_view body = token;
  const bool has_sign = !body.empty() && (body.front() == '+' || body.front() == '-');
  const bool negative = has_sign && body.front() == '-';
  if (has_sign) body.remove_prefix(1);
  if (equalFolded(body, "inf") || equalFolded(body, "infinity")) {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (!has_sign && equalFolded(body, "nan")) return std::nan("");
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i;
    return i - start;
  };
  std::size_t mantissa = digits();
  if (i < body.size() && body[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    if (digits() == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  // strtod reads exactly this grammar in the C locale the service runs in, and tells an
  // overflow (HUGE_VAL) from an underflow (a tiny or zero result).
  const std::string copy(token);
  errno = 0;
  const double v = std::strtod(copy.c_str(), nullptr);
  if (errno == ERANGE && std::isinf(v)) return std::nullopt;
  return v;
}

std::optional<std::int64_t> parseTimestamp(std::string_view token) {
  if (token.starts_with('+')) token.remove_prefix(1);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
  if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
  return v;
}

// A label value up to its closing quote, unescaped; `s` starts after the opening quote and ends
// past the closing one.
std::optional<std::string> takeLabelValue(std::string_view& s, std::string& fault) {
  std::string value;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return value;
    }
    if (c != '\\') {
      value += c;
      continue;
    }
    const char next = i + 1 < s.size() ? s[i + 1] : '\0';
    if (next != '\\' && next != '"' && next != 'n') {
      fault = "a label value holds an escape other than \\\\, \\\" and \\n";
      return std::nullopt;
    }
    value += next == 'n' ? '\n' : next;
    ++i;
  }
  fault = "a label value has no closing quote";
  return std::nullopt;
}

std::optional<std::string> unescapeHelp(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    const char next = i + 1 < s.size() ? s[i + 1] : '\0';
    if (next != '\\' && next != 'n') return std::nullopt;
    out += next == 'n' ? '\n' : '\\';
    ++i;
  }
  return out;
}

bool isType(std::string_view t) {
  return t == "counter" || t == "gauge" || t == "histogram" || t == "summary" || t == "untyped";
}

// The name of the family a sample called `name` belongs to when `family` is the one being read:
// its own for its samples, including a histogram's _bucket, _sum and _count and a summary's _sum
// and _count; `name` itself otherwise.
std::string familyOf(std::string_view name, const TextFamily* family) {
  if (family != nullptr && name.starts_with(family->name)) {
    const std::string_view suffix = name.substr(family->name.size());
    const bool histogram = family->type == "histogram" &&
                           (suffix == "_bucket" || suffix == "_sum" || suffix == "_count");
    const bool summary = family->type == "summary" && (suffix == "_sum" || suffix == "_count");
    if (suffix.empty() || histogram || summary) return family->name;
  }
  return std::string(name);
}

bool hasLabel(const TextSample& sample, std::string_view name) {
  return std::any_of(sample.labels.begin(), sample.labels.end(),
                     [&](const auto& label) { return label.first == name; });
}

class Reader {
 public:
  explicit Reader(bool help_and_type_required) : required_(help_and_type_required) {}

  // Reads one line (without its line feed); false with fault_ set on a fault.
  bool Line(std::string_view line) {
    if (!isUtf8(line)) return fail("not UTF-8");
    skipBlanks(line);
    if (line.empty()) return true;
    if (line.front() == '#') return comment(line.substr(1));
    return sample(line);
  }

  // Checks what only the end can show; false with fault_ set on a fault.
  bool Finish() {
    if (!required_) return true;
    for (const TextFamily& f : families_) {
      if (!f.help || f.type.empty()) return fail(f.name + " lacks its HELP or TYPE line");
    }
    return true;
  }

  [[nodiscard]] const std::string& fault() const { return fault_; }
  std::vector<TextFamily> Take() && { return std::move(families_); }

 private:
  bool fail(std::string what) {
    fault_ = std::move(what);
    return false;
  }

  // The family named `name`, begun here unless it is the one being read; null on a fault.
  TextFamily* enter(std::string_view name) {
    if (!families_.empty() && families_.back().name == name) return &families_.back();
    if (!seen_.emplace(name).second) {
      fail(std::string(name) + " comes again after other families");
      return nullptr;
    }
    families_.push_back(TextFamily{std::string(name), std::nullopt, "", {}});
    return &families_.back();
  }

  bool comment(std::string_view rest) {
    skipBlanks(rest);
    const std::string_view keyword = takeToken(rest);
    if (keyword != "HELP" && keyword != "TYPE") return true;  // a plain comment
    skipBlanks(rest);
    const std::string_view name = takeName(rest, true);
    if (name.empty() || (!rest.empty() && !isBlank(rest.front()))) {
      return fail(std::string(keyword) + " without a metric name");
    }
    TextFamily* family = enter(name);
    if (family == nullptr) return false;
    skipBlanks(rest);
    if (keyword == "HELP") {
      if (family->help) return fail("a second HELP of " + family->name);
      family->help = unescapeHelp(rest);
      if (!family->help) return fail("HELP holds an escape other than \\\\ and \\n");
      return true;
    }
    if (!family->type.empty()) return fail("a second TYPE of " + family->name);
    // The type decides which names belong to the family, so it comes before them.
    if (!family->samples.empty()) return fail("TYPE of " + family->name + " after its samples");
    const std::string_view type = takeToken(rest);
    skipBlanks(rest);
    if (!isType(type) || !rest.empty()) return fail("TYPE is not one of the five types");
    family->type = type;
    return true;
  }

  bool sample(std::string_view rest) {
    TextSample s;
    s.name = takeName(rest, true);
    if (s.name.empty()) return fail("a sample without a metric name");
    skipBlanks(rest);
    if (rest.starts_with('{') && !labels(rest, s)) return false;
    skipBlanks(rest);
    const std::string_view token = takeToken(rest);
    const auto value = parseValue(token);
    if (!value) return fail("the value of " + s.name + " is not a number");
    s.value = *value;
    s.value_text = token;
    skipBlanks(rest);
    if (!rest.empty()) {
      s.timestamp_ms = parseTimestamp(takeToken(rest));
      if (!s.timestamp_ms) return fail("the timestamp of " + s.name + " is not an integer");
      skipBlanks(rest);
      if (!rest.empty()) return fail("more after the timestamp of " + s.name);
    }

    TextFamily* family = enter(familyOf(s.name, families_.empty() ? nullptr : &families_.back()));
    if (family == nullptr) return false;
    if (required_ && (!family->help || family->type.empty())) {
      return fail(s.name + " comes before its HELP or TYPE line");
    }
    if (family->type == "histogram" && s.name == family->name) {
      return fail(s.name + " is a histogram: its samples end in _bucket, _sum or _count");
    }
    if (family->type == "histogram" && s.name.ends_with("_bucket") && !hasLabel(s, "le")) {
      return fail(s.name + " has no le label");
    }
    if (family->type == "summary" && s.name == family->name && !hasLabel(s, "quantile")) {
      return fail(s.name + " has no quantile label");
    }
    if (!series_.insert(SeriesKey(s)).second) return fail("a series of " + s.name + " comes twice");
    family->samples.push_back(std::move(s));
    return true;
  }

  // The label set at the start of `rest` ("{" ... "}"); `rest` ends past it.
  bool labels(std::string_view& rest, TextSample& s) {
    rest.remove_prefix(1);
    for (;;) {
      skipBlanks(rest);
      if (rest.starts_with('}')) {
        rest.remove_prefix(1);
        return true;
      }
      const std::string_view name = takeName(rest, false);
      if (name.empty()) return fail("a label of " + s.name + " without a name");
      if (name.starts_with("__")) return fail("the label " + std::string(name) + " is reserved");
      if (hasLabel(s, name)) return fail("the label " + std::string(name) + " comes twice");
      skipBlanks(rest);
      if (!rest.starts_with('=')) return fail("the label " + std::string(name) + " has no value");
      rest.remove_prefix(1);
      skipBlanks(rest);
      if (!rest.starts_with('"')) return fail("the value of " + std::string(name) + " is unquoted");
      rest.remove_prefix(1);
      std::string fault;
      auto value = takeLabelValue(rest, fault);
      if (!value) return fail(fault);
      s.labels.emplace_back(name, std::move(*value));
      skipBlanks(rest);
      if (rest.starts_with(',')) {
        rest.remove_prefix(1);
      } else if (!rest.starts_with('}')) {
        return fail("the labels of " + s.name + " are not separated by commas");
      }
    }
  }

  const bool required_;
  std::vector<TextFamily> families_;
  std::set<std::string, std::less<>> seen_;
  std::set<std::string> series_;
  std::string fault_;
};

}  // namespace

bool IsMetricName(std::string_view name) {
  std::string_view rest = name;
  return !name.empty() && takeName(rest, true).size() == name.size();
}

bool IsLabelName(std::string_view name) {
  std::string_view rest = name;
  return !name.empty() && takeName(rest, false).size() == name.size();
}

std::string SeriesKey(const TextSample& sample) {
  auto labels = sample.labels;
  std::sort(labels.begin(), labels.end());
  std::string key = sample.name;
  for (const auto& [name, value] : labels) {
    key += '\0';
    key += name;
    key += '\0';
    key += value;
  }
  return key;
}

std::expected<std::vector<TextFamily>, common::Error> ParseText(std::string_view text,
                                                                bool help_and_type_required) {
  Reader reader(help_and_type_required);
  std::size_t number = 0;
  const auto fault = [&] {
    return std::unexpected(common::Error{common::ErrorKind::kParse,
                                         "line " + std::to_string(number) + ": " + reader.fault()});
  };
  while (!text.empty()) {
    ++number;
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      return std::unexpected(
          common::Error{common::ErrorKind::kParse,
                        "line " + std::to_string(number) + ": no line feed at its end"});
    }
    if (!reader.Line(text.substr(0, end))) return fault();
    text.remove_prefix(end + 1);
  }
  if (!reader.Finish()) return fault();
  return std::move(reader).Take();
}

}  // namespace app::metrics

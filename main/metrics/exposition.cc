#include "main/metrics/exposition.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "internal/common/escaping.h"
#include "internal/common/text.h"

namespace app::metrics {
namespace {

// The writers below put text at `w`, which has room for it, and return the end. They build a
// series in place, without the checks and copies of appending piece by piece.

char* put(char* w, std::string_view s) {
  std::memcpy(w, s.data(), s.size());
  return w + s.size();
}

constexpr std::size_t kEscapedPerByte = common::kPrometheusMaxBytesPerByte;

// Room a value takes at most: the longest shortest double, or 20 digits and a sign.
constexpr std::size_t kMaxValueBytes = 32;

char* putDouble(char* w, double v) {
  if (std::isnan(v)) return put(w, "NaN");
  if (std::isinf(v)) return put(w, v > 0 ? "+Inf" : "-Inf");
  // Thousandths as an exact decimal: "35.331" reads back as the double nearest to 35331 / 1000,
  // which is what v is when the division below gives v back. Below 2^43 the count of thousandths
  // is exact in a double.
  if (std::fabs(v) < 0x1p43) {
    const auto thousandths = std::llround(v * 1000);
    if (static_cast<double>(thousandths) / 1000 == v) {
      if (thousandths < 0) *w++ = '-';
      const auto magnitude = static_cast<std::uint64_t>(std::llabs(thousandths));
      w = std::to_chars(w, w + 20, magnitude / 1000).ptr;
      if (auto fraction = static_cast<unsigned>(magnitude % 1000); fraction != 0) {
        *w++ = '.';
        char digits[3] = {static_cast<char>('0' + fraction / 100),
                          static_cast<char>('0' + fraction / 10 % 10),
                          static_cast<char>('0' + fraction % 10)};
        int n = 3;
        while (n > 1 && digits[n - 1] == '0') --n;  // fraction != 0: one digit at least stays
        w = put(w, std::string_view(digits, static_cast<std::size_t>(n)));
      }
      return w;
    }
  }
  return std::to_chars(w, w + kMaxValueBytes, v).ptr;
}

char* putValue(char* w, Value value) {
  switch (value.kind()) {
    case Value::Kind::kDouble:
      return putDouble(w, value.AsDouble());
    case Value::Kind::kUnsigned:
      return std::to_chars(w, w + kMaxValueBytes, value.AsUnsigned()).ptr;
    case Value::Kind::kSigned:
      break;
  }
  return std::to_chars(w, w + kMaxValueBytes, value.AsSigned()).ptr;
}

}  // namespace

std::string_view TypeName(Type type) {
  switch (type) {
    case Type::kCounter:
      return "counter";
    case Type::kGauge:
      return "gauge";
    case Type::kUntyped:
      break;
    case Type::kHistogram:
      return "histogram";
    case Type::kSummary:
      return "summary";
  }
  return "untyped";
}

void AppendDouble(std::string& out, double v) {
  char buf[kMaxValueBytes];
  out.append(buf, putDouble(buf, v));
}

Exposition::Exposition() {
  out_.reserve(65536);  // a default scrape of a 15-CPU host is some 40 kB
  written_.reserve(256);
}

void Exposition::Begin(const Family& family) {
  pending_ = family;
  header_due_ = true;
}

void Exposition::writeHeader() {
  header_due_ = false;
  const std::string_view name = pending_.name;
  const std::string_view type = TypeName(pending_.type);
  written_.push_back({out_.size() + 7, name.size(), pending_.type});
  const std::size_t at = out_.size();
  const std::size_t room = 2 * name.size() + kEscapedPerByte * pending_.help.size() + type.size() + 17;
  out_.resize_and_overwrite(at + room, [&](char* p, std::size_t) {
    char* w = put(p + at, "# HELP ");
    w = put(w, name);
    *w++ = ' ';
    w = common::PutHelpText(w, pending_.help);
    w = put(w, "\n# TYPE ");
    w = put(w, name);
    *w++ = ' ';
    w = put(w, type);
    *w++ = '\n';
    return static_cast<std::size_t>(w - p);
  });
}

void Exposition::AddSuffixed(std::string_view suffix, std::span<const Label> labels, Value value) {
  if (header_due_) writeHeader();
  // name{l1="v1",l2="v2"} value\n, written in place into room enough for the worst escaping.
  std::size_t room = pending_.name.size() + suffix.size() + 3 + kMaxValueBytes;
  for (const Label& l : labels) room += l.name.size() + 4 + kEscapedPerByte * l.value.size();
  const std::size_t at = out_.size();
  out_.resize_and_overwrite(at + room, [&](char* p, std::size_t) {
    char* w = put(p + at, pending_.name);
    if (!suffix.empty()) w = put(w, suffix);
    if (!labels.empty()) {
      char sep = '{';
      for (const Label& l : labels) {
        *w++ = sep;
        sep = ',';
        w = put(w, l.name);
        w = put(w, "=\"");
        w = common::PutLabelValue(w, l.value);
        *w++ = '"';
      }
      *w++ = '}';
    }
    *w++ = ' ';
    w = putValue(w, value);
    *w++ = '\n';
    return static_cast<std::size_t>(w - p);
  });
}

std::vector<Exposition::Written> Exposition::Families() const {
  std::vector<Written> out;
  out.reserve(written_.size());
  for (const Record& r : written_) {
    out.push_back({std::string_view(out_).substr(r.name_at, r.name_size), r.type});
  }
  return out;
}

Exposition::Mark Exposition::Here() const {
  return {out_.size(), written_.size()};
}

void Exposition::Rollback(Mark mark) {
  out_.resize(mark.bytes);
  written_.resize(mark.families);
  header_due_ = false;
}

}  // namespace app::metrics

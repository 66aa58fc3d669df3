#include "main/metrics/exposition.h"

#include <charconv>
#include <cmath>

#include "internal/common/text.h"

namespace app::metrics {
namespace {

// Backslash and line feed escaped, and double quotes too where `quotes` (label values, not HELP
// text); bytes that are not UTF-8 become U+FFFD.
void appendEscaped(std::string& out, std::string_view text, bool quotes) {
  // The common case, copied as it stands. (A quote in HELP text is copied anyway.)
  if (PlainLabelValue(text)) {
    out += text;
    return;
  }
  char32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"' && quotes) {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else if (const std::size_t n = common::DecodeUtf8(text.substr(i), cp); n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
    } else {
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    ++i;
  }
}

void appendSigned(std::string& out, std::int64_t v) {
  if (v < 0) {
    out += '-';
    // Negated in unsigned arithmetic, where the most negative value has a magnitude too.
    common::AppendDecimal(out, 0 - static_cast<std::uint64_t>(v));
  } else {
    common::AppendDecimal(out, static_cast<std::uint64_t>(v));
  }
}

}  // namespace

bool PlainLabelValue(std::string_view s) {
  for (const char c : s) {
    if (c == '\\' || c == '"' || c == '\n' || static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::string_view TypeName(Type type) {
  switch (type) {
    case Type::kCounter:
      return "counter";
    case Type::kGauge:
      return "gauge";
    case Type::kUntyped:
      break;
  }
  return "untyped";
}

void AppendLabelValue(std::string& out, std::string_view value) {
  appendEscaped(out, value, true);
}

void AppendHelp(std::string& out, std::string_view help) {
  appendEscaped(out, help, false);
}

void AppendDouble(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Thousandths as an exact decimal: "35.331" reads back as the double nearest to 35331 / 1000,
  // which is what v is when the division below gives v back. Below 2^43 the count of thousandths
  // is exact in a double.
  if (std::fabs(v) < 0x1p43) {
    const auto thousandths = std::llround(v * 1000);
    if (static_cast<double>(thousandths) / 1000 == v) {
      if (thousandths < 0) out += '-';
      const std::uint64_t magnitude = static_cast<std::uint64_t>(std::llabs(thousandths));
      common::AppendDecimal(out, magnitude / 1000);
      if (auto fraction = static_cast<unsigned>(magnitude % 1000); fraction != 0) {
        out += '.';
        int digits = 3;
        while (fraction % 10 == 0) {
          fraction /= 10;
          --digits;
        }
        common::AppendDecimal(out, fraction, digits);
      }
      return;
    }
  }
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

Exposition::Exposition() {
  out_.reserve(32768);
  written_.reserve(256);
}

void Exposition::Begin(const Family& family) {
  pending_ = family;
  header_due_ = true;
}

void Exposition::writeHeader() {
  header_due_ = false;
  out_ += "# HELP ";
  written_.push_back({out_.size(), pending_.name.size(), pending_.type});
  out_ += pending_.name;
  out_ += ' ';
  AppendHelp(out_, pending_.help);
  out_ += "\n# TYPE ";
  out_ += pending_.name;
  out_ += ' ';
  out_ += TypeName(pending_.type);
  out_ += '\n';
}

void Exposition::Add(std::span<const Label> labels, Value value) {
  if (header_due_) writeHeader();
  out_ += pending_.name;
  if (!labels.empty()) {
    char sep = '{';
    for (const Label& l : labels) {
      out_ += sep;
      sep = ',';
      out_ += l.name;
      out_ += "=\"";
      AppendLabelValue(out_, l.value);
      out_ += '"';
    }
    out_ += '}';
  }
  out_ += ' ';
  switch (value.kind()) {
    case Value::Kind::kDouble:
      AppendDouble(out_, value.AsDouble());
      break;
    case Value::Kind::kUnsigned:
      common::AppendDecimal(out_, value.AsUnsigned());
      break;
    case Value::Kind::kSigned:
      appendSigned(out_, value.AsSigned());
      break;
  }
  out_ += '\n';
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

#pragma once
// The Prometheus text format 0.0.4 as a scrape writes it. A family is a name, a HELP text, a type
// and its series; collectors hand their families to one Exposition, the only writer of the text.
// It writes a family's HELP and TYPE lines before its first series (a family without series
// leaves no lines, as node exporter's do) and escapes label values and HELP text with the
// format's escaping (internal/common/escaping.h).

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app::metrics {

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// Histograms and summaries come only from text files, whose samples are written as they came.
enum class Type : std::uint8_t { kCounter, kGauge, kUntyped, kHistogram, kSummary };

// "counter", "gauge", "untyped", "histogram" or "summary", as the TYPE line spells it.
[[nodiscard]] std::string_view TypeName(Type type);

// A family as a collector declares it. The name must be a valid metric name; the HELP text may
// hold anything (it is escaped).
struct Family {
  std::string_view name;
  Type type;
  std::string_view help;
};

// One label of a series: the name as it stands, the value escaped when written.
struct Label {
  std::string_view name;
  std::string_view value;
};

// A sample's value: a double, or an integer written exactly (a uint64 counter beyond 2^53 keeps
// every digit, which a double would round).
class Value {
 public:
  enum class Kind : std::uint8_t { kDouble, kUnsigned, kSigned };
  // Implicit, so that collectors write Add({...}, 1) or Add({...}, seconds).
  constexpr Value(double v) : d_(v) {}
  template <std::integral T>
  constexpr Value(T v) {
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::kSigned;
      s_ = v;
    } else {
      kind_ = Kind::kUnsigned;
      u_ = v;
    }
  }
  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] double AsDouble() const { return d_; }
  [[nodiscard]] std::uint64_t AsUnsigned() const { return u_; }
  [[nodiscard]] std::int64_t AsSigned() const { return s_; }

 private:
  Kind kind_ = Kind::kDouble;
  union {
    double d_ = 0;
    std::uint64_t u_;
    std::int64_t s_;
  };
};

// The text of one scrape, built family by family.
class Exposition {
 public:
  Exposition();

  // Starts a family; the series added until the next Begin belong to it. Its strings must stay
  // valid until then. A family is begun once per scrape: the caller sees to that.
  void Begin(const Family& family);

  // A series of the family begun last, its labels in the order given.
  void Add(std::initializer_list<Label> labels, Value value) {
    Add(std::span<const Label>(labels.begin(), labels.size()), value);
  }
  void Add(std::span<const Label> labels, Value value) { AddSuffixed({}, labels, value); }

  // A series of the family begun last, named the family's name and `suffix`: a histogram's
  // _bucket, _sum and _count, a summary's _sum and _count. The suffix must keep the name valid.
  void AddSuffixed(std::string_view suffix, std::span<const Label> labels, Value value);

  // A family whose only series has no labels: Begin and Add in one.
  void Single(const Family& family, Value value) {
    Begin(family);
    Add({}, value);
  }

  // The families written so far, in order, with their types: what the scrape already holds.
  struct Written {
    std::string_view name;
    Type type;
  };
  [[nodiscard]] std::vector<Written> Families() const;

  // A point to return to, and the return: what was written after the mark goes, so a collector
  // that fails halfway leaves nothing of itself.
  struct Mark {
    std::size_t bytes;
    std::size_t families;
  };
  [[nodiscard]] Mark Here() const;
  void Rollback(Mark mark);

  [[nodiscard]] const std::string& Text() const { return out_; }
  [[nodiscard]] std::string Take() && { return std::move(out_); }

 private:
  struct Record {
    std::size_t name_at;  // the name's offset in out_
    std::size_t name_size;
    Type type;
  };

  void writeHeader();

  std::string out_;
  std::vector<Record> written_;
  Family pending_{};
  bool header_due_ = false;
};

// A sample value: the shortest text that reads back as the same double, with the format's own
// spellings of the specials (NaN, +Inf, -Inf); whole numbers and the hundredths and thousandths
// the kernel counts in (ticks, milliseconds) are written as plain decimals without the general
// conversion.
void AppendDouble(std::string& out, double v);

}  // namespace app::metrics

// The network counters reader on an arbitrary net/dev. Whatever the bytes: no crash, the summed
// form is one "all" record holding the wrapping sums of the per-interface form, an error comes
// with the same records either way and reads "<op>: parsing "<field>": <reason>". For plain ASCII
// files a model gives the records (and the failing field) exactly, up to the first line whose
// handling is a free choice (fewer than 13 columns).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "fuzz/reader_model.h"
#include "net/net.h"

namespace {

// The entry point writes the input as net/dev and reads it twice, once per interface and once
// summed. For any bytes the two results are checked against each other. Plain-text input is also
// parsed by model(), which stops at the first bad field or at a line it leaves undecided. The
// records it gathered up to that point are compared one by one with the start of the reader's
// list, and the error is compared only when the model is complete.
constexpr std::size_t kColumns[] = {0, 1, 2, 3, 4, 8, 9, 10, 11, 12};

// The order is that of kColumns and of the pointer table in model(), receive side first.
std::vector<std::uint64_t> counters(const net::IOCountersStat& r) {
  return {r.BytesRecv, r.PacketsRecv, r.Errin,  r.Dropin,  r.Fifoin,
          r.BytesSent, r.PacketsSent, r.Errout, r.Dropout, r.Fifoout};
}

struct Model {
  std::vector<net::IOCountersStat> records;
  bool complete = true;  // false: a line with too few columns ended the model early
  bool failed = false;
  std::string field;
  // The reasons the reader may give for the field. Both can be true, since a field may hold a
  // stray character and also too many digits.
  bool syntax_possible = false, range_possible = false;
};

Model model(std::string_view file) {
  Model m;
  const auto lines = fuzz::TerminatedLines(file);
  if (lines.size() < 2) m.complete = false;  // a file without both header lines: free choice
  // The first two lines are headers and are never parsed.
  for (std::size_t i = 2; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    // The last colon ends the name, so "eth0:1: 5 ..." belongs to interface "eth0:1".
    const std::size_t colon = line.rfind(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = fuzz::TrimAscii(line.substr(0, colon));
    if (name.empty()) continue;
    const auto fields = fuzz::FieldsAscii(line.substr(colon + 1));
    // The highest index in kColumns is 12, so 13 fields are needed before any is read. Records
    // from earlier lines stay in the model.
    if (fields.size() < 13) {
      m.complete = false;
      return m;
    }
    net::IOCountersStat r;
    r.Name = std::string(name);
    std::uint64_t* const out[] = {&r.BytesRecv, &r.PacketsRecv, &r.Errin,  &r.Dropin,  &r.Fifoin,
                                  &r.BytesSent, &r.PacketsSent, &r.Errout, &r.Dropout, &r.Fifoout};
    // Fields are tried in column order, so the first bad one is the one reported. Columns 5 to 7
    // are not looked at, and garbage there is no failure.
    for (std::size_t c = 0; c < std::size(kColumns); ++c) {
      const std::string_view f = fields[kColumns[c]];
      if (fuzz::ParseDecimalU64(f, *out[c]) != fuzz::UintFault::kNone) {
        m.failed = true;
        m.field = std::string(f);
        // "12x" allows only a syntax error, as its digits fit. Twenty nines allow only a range
        // error. Twenty nines and an "x" allow both, depending on which problem a parser meets
        // first.
        m.syntax_possible = !fuzz::AllDigits(f);
        std::uint64_t ignored = 0;
        std::string digits;
        for (char ch : f) {
          if (ch >= '0' && ch <= '9') digits += ch;
        }
        m.range_possible =
            fuzz::ParseDecimalU64(digits, ignored) == fuzz::UintFault::kRange || fuzz::AllDigits(f);
        return m;
      }
    }
    // Reached only when all ten columns parsed, so a failing line leaves no partial record.
    m.records.push_back(std::move(r));
  }
  return m;
}

void checkSameRecord(const net::IOCountersStat& got, const net::IOCountersStat& want) {
  fuzz::Check(got.Name == want.Name, "interface name", got.Name + "  want  " + want.Name);
  fuzz::Check(counters(got) == counters(want), "interface counters", got.Name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::ProcDir::Get().Write("net/dev", data, size);
  const std::string path = fuzz::ProcDir::Get().Path() + "/net/dev";
  const auto per = net::IOCountersByFileWithContext({}, true, path);
  const auto all = net::IOCountersByFileWithContext({}, false, path);

  for (const auto& r : per.value) {
    fuzz::Check(!r.Name.empty(), "empty interface name");
    fuzz::Check(!fuzz::IsAsciiSpace(r.Name.front()) && !fuzz::IsAsciiSpace(r.Name.back()),
                "interface name not trimmed", r.Name);
  }
  fuzz::Check(per.error.has_value() == all.error.has_value(), "error depends on pernic");
  if (per.error && all.error) {
    fuzz::Check(per.error->message == all.error->message, "error text depends on pernic");
    fuzz::Check(fuzz::IsParseErrorText(per.error->message), "parse error text", per.error->message);
    // On an error the summed form holds the per-interface records read so far, not a total. The
    // sizes are compared first because the loop indexes one list by the other's length.
    fuzz::Check(all.value.size() == per.value.size(), "records before the error");
    for (std::size_t i = 0; i < per.value.size(); ++i) checkSameRecord(all.value[i], per.value[i]);
  } else {
    // With no interfaces the record named "all" is still expected, with zero sums.
    fuzz::Check(all.value.size() == 1 && all.value[0].Name == "all", "one record named all");
    const auto& a = all.value[0];
    std::uint64_t sums[8] = {};
    for (const auto& r : per.value) {
      // This order must match the one in got below, as the two are compared by index. The sums
      // wrap like the reader's: 2^64-1 plus 2 gives 1.
      const std::uint64_t v[8] = {r.BytesSent, r.BytesRecv, r.PacketsSent, r.PacketsRecv,
                                  r.Errin,     r.Errout,    r.Dropin,      r.Dropout};
      for (int i = 0; i < 8; ++i) sums[i] += v[i];
    }
    const std::uint64_t got[8] = {a.BytesSent, a.BytesRecv, a.PacketsSent, a.PacketsRecv,
                                  a.Errin,     a.Errout,    a.Dropin,      a.Dropout};
    for (int i = 0; i < 8; ++i) fuzz::Check(got[i] == sums[i], "all holds the sums");
  }

  const std::string_view file = fuzz::AsView(data, size);
  if (!fuzz::IsPlainText(file)) return 0;
  const Model want = model(file);
  const std::size_t known = want.records.size();
  // The reader may return more than the model knows, because it can go on past the line where the
  // model stopped.
  fuzz::Check(per.value.size() >= known, "interfaces missing");
  for (std::size_t i = 0; i < std::min(known, per.value.size()); ++i) {
    checkSameRecord(per.value[i], want.records[i]);
  }
  // An incomplete model says nothing about later lines, so neither an error nor extra interfaces
  // can be judged.
  if (!want.complete) return 0;
  fuzz::Check(per.error.has_value() == want.failed, "parse failure expected or unexpected",
              per.error ? per.error->message : want.field);
  fuzz::Check(per.value.size() == known, "number of interfaces");
  if (want.failed) {
    if (!per.error) fuzz::Fail("no parse failure", want.field);
    const std::string& msg = per.error->message;
    const bool syntax = msg.ends_with(": invalid syntax");
    // A message without the syntax ending is taken as a range error and must be one the field
    // allows.
    fuzz::Check(syntax ? want.syntax_possible : want.range_possible, "parse error reason", msg);
    if (fuzz::IsPrintableAscii(want.field)) {
      fuzz::Check(msg.find(": parsing " + fuzz::QuotePlain(want.field) + ": ") != std::string::npos,
                  "parse error names the field", msg + "  want field " + want.field);
    }
  }
  return 0;
}

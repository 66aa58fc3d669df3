// The load reader on an arbitrary loadavg, with a sysinfo stand-in that answers fixed loads (or
// fails). Whatever the bytes: no crash, and the result is either the file's three values or the
// stand-in's. For plain ASCII files the choice is fixed: three plain decimal fields give their
// values, fewer fields or a field that is no number at all give the stand-in's loads, and with
// the stand-in failing too its error.

#include <sys/sysinfo.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "fuzz/reader_model.h"
#include "load/load.h"

namespace {

// 7, 0 and 1/65536 as the kernel's fixed-point loads: no file can be mistaken for them by chance
// of a plain "0 0 0".
constexpr double kFallback[3] = {7.0, 0.0, 1.0 / 65536};

int fakeSysinfo(struct sysinfo* info) {
  info->loads[0] = 7UL * 65536;
  info->loads[1] = 0;
  info->loads[2] = 1;
  return 0;
}

int failingSysinfo(struct sysinfo*) {
  errno = EIO;
  return -1;
}

bool plainDecimal(std::string_view f) {
  const std::size_t dot = f.find('.');
  if (dot == std::string_view::npos) return fuzz::AllDigits(f) && f.size() <= 30;
  return fuzz::AllDigits(f.substr(0, dot)) && fuzz::AllDigits(f.substr(dot + 1)) && f.size() <= 30;
}

// No reading of any float syntax (decimal, hex, inf, nan, with or without sign) can accept it.
bool clearlyNotNumber(std::string_view f) {
  for (char c : f) {
    const bool may = (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || c == '_' ||
                     std::string_view("aAbBcCdDeEfFiInNtTyYxXpP").find(c) != std::string_view::npos;
    if (!may) return true;
  }
  return false;
}

bool same(double a, double b) {
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::ProcDir::Get().Write("loadavg", data, size);
  const auto got = load::AvgWithContext({}, fakeSysinfo);
  fuzz::Check(got.has_value(), "load failed although sysinfo answered",
              got ? "" : got.error().message);
  const bool fell_back = same(got->Load1, kFallback[0]) && same(got->Load5, kFallback[1]) &&
                         same(got->Load15, kFallback[2]);
  const auto failing = load::AvgWithContext({}, failingSysinfo);
  if (failing) {
    fuzz::Check(same(failing->Load1, got->Load1) && same(failing->Load5, got->Load5) &&
                    same(failing->Load15, got->Load15),
                "file values depend on sysinfo");
  } else {
    fuzz::Check(failing.error().message == "input/output error", "sysinfo's error passed on",
                failing.error().message);
  }

  const std::string_view file = fuzz::AsView(data, size);
  if (!fuzz::IsPlainText(file)) return 0;
  const auto fields = fuzz::FieldsAscii(file);
  bool all_plain = fields.size() >= 3;
  bool any_bad = fields.size() < 3;
  for (std::size_t i = 0; i < std::min<std::size_t>(3, fields.size()); ++i) {
    all_plain = all_plain && plainDecimal(fields[i]);
    any_bad = any_bad || clearlyNotNumber(fields[i]);
  }
  if (all_plain) {
    const std::string f[3] = {std::string(fields[0]), std::string(fields[1]),
                              std::string(fields[2])};
    fuzz::Check(same(got->Load1, std::strtod(f[0].c_str(), nullptr)) &&
                    same(got->Load5, std::strtod(f[1].c_str(), nullptr)) &&
                    same(got->Load15, std::strtod(f[2].c_str(), nullptr)),
                "plain loads read wrong", file);
    fuzz::Check(failing.has_value(), "good file failed when sysinfo failed");
  } else if (any_bad) {
    fuzz::Check(fell_back, "bad file did not fall back to sysinfo", file);
    fuzz::Check(!failing, "bad file and failing sysinfo gave values");
  }
  return 0;
}

// os: the distribution as os-release names it, under HOST_ROOT (etc/os-release, else
// usr/lib/os-release).

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <cstddef>
#include <string>
#include <string_view>

#include "internal/common/env.h"
#include "internal/common/text.h"
#include "main/metrics/registry.h"
#include "main/metrics/sources.h"

namespace app::metrics::collectors {
namespace {

constexpr Family kInfo{"node_os_info", Type::kGauge,
                       "The distribution's os-release fields as labels, always 1."};
constexpr Family kVersion{"node_os_version", Type::kGauge,
                          "The distribution's version as a number (VERSION_ID's leading digits)."};

// The os-release keys that become labels, and the label names.
constexpr std::pair<std::string_view, std::string_view> kKeys[] = {
    {"BUILD_ID", "build_id"},
    {"ID", "id"},
    {"ID_LIKE", "id_like"},
    {"IMAGE_ID", "image_id"},
    {"IMAGE_VERSION", "image_version"},
    {"NAME", "name"},
    {"PRETTY_NAME", "pretty_name"},
    {"VARIANT", "variant"},
    {"VARIANT_ID", "variant_id"},
    {"VERSION", "version"},
    {"VERSION_CODENAME", "version_codename"},
    {"VERSION_ID", "version_id"},
};
constexpr std::size_t kId = 1, kIdLike = 2, kName = 5, kVersionId = 11;

// A value as the shell would read it: in double quotes with \" \\ \$ \` unescaped, in single
// quotes as it stands, or bare.
std::string unquote(std::string_view v) {
  std::string out;
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return std::string(v.substr(1, v.size() - 2));
  const bool quoted = v.size() >= 2 && v.front() == '"' && v.back() == '"';
  if (quoted) v = v.substr(1, v.size() - 2);
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size() &&
        std::string_view("\"\\$`").find(v[i + 1]) != std::string_view::npos) {
      ++i;
    }
    out += v[i];
  }
  return out;
}

// VERSION_ID's leading "digits[.digits]" as a number, as node exporter reads it.
std::optional<double> leadingVersion(std::string_view v) {
  std::size_t n = 0;
  while (n < v.size() && v[n] >= '0' && v[n] <= '9') ++n;
  if (n == 0) return std::nullopt;
  if (n < v.size() && v[n] == '.') {
    ++n;
    while (n < v.size() && v[n] >= '0' && v[n] <= '9') ++n;
  }
  std::string_view number = v.substr(0, n);
  if (number.ends_with('.')) number.remove_suffix(1);
  const auto parsed = common::parseFloat(number);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// The fields of `text`, an os-release file.
std::array<std::string, std::size(kKeys)> parseRelease(std::string_view text) {
  std::array<std::string, std::size(kKeys)> values;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    const std::string_view line = common::TrimSpace(text.substr(0, eol));
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (line.empty() || line.front() == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    for (std::size_t i = 0; i < std::size(kKeys); ++i) {
      if (kKeys[i].first == key) values[i] = unquote(line.substr(eq + 1));
    }
  }
  return values;
}

// The last file read and its fields: an os-release changes with an upgrade, not from scrape to
// scrape, so one stat tells whether to read it again.
struct Release {
  std::string path;
  struct stat st {};
  std::array<std::string, std::size(kKeys)> values;
};

bool same(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

std::expected<void, common::Error> Os(Context& ctx) {
  static std::mutex mu;
  static Release& last = *new Release;
  std::array<std::string, std::size(kKeys)> values;
  std::string path = common::HostRootPath("etc/os-release");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    path = common::HostRootPath("usr/lib/os-release");
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
  }
  {
    std::lock_guard lock(mu);
    if (last.path == path && same(last.st, st)) values = last.values;
  }
  if (values[kId].empty() && values[kName].empty()) {
    const auto text = ReadAttribute(path);
    if (!text) {
      if (IsAbsent(text.error())) return {};
      return std::unexpected(text.error());
    }
    values = parseRelease(*text);
    std::lock_guard lock(mu);
    last = {path, st, values};
  }
  std::array<Label, std::size(kKeys)> labels;
  for (std::size_t i = 0; i < std::size(kKeys); ++i) labels[i] = {kKeys[i].second, values[i]};
  ctx.out.Begin(kInfo);
  ctx.out.Add(labels, 1);
  if (const auto version = leadingVersion(values[kVersionId])) {
    ctx.out.Begin(kVersion);
    ctx.out.Add({{"id", values[kId]}, {"id_like", values[kIdLike]}, {"name", values[kName]}},
                *version);
  }
  return {};
}

}  // namespace app::metrics::collectors

// The filesystem collector on an arbitrary mountinfo, with a stand-in statfs. Whatever the bytes:
// no crash, and what it writes reads back as the text format with the mounts' names as label
// values, one series per mount. For plain ASCII files a model gives the mounts written, their
// octal escapes decoded, and their read-only flags.

#include <sys/vfs.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/exposition_check.h"
#include "fuzz/fuzz_util.h"
#include "fuzz/reader_model.h"
#include "main/metrics/collectors/filesystem.h"

namespace {

int fixedStatfs(const char*, struct statfs* st) {
  *st = {};
  st->f_bsize = 4096;
  st->f_blocks = 100;
  return 0;
}

// \ooo with a first digit 0-3 is one byte; anything else stands as it is.
std::string decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto octal = [&](std::size_t k, char hi) { return s[k] >= '0' && s[k] <= hi; };
    if (s[i] == '\\' && i + 3 < s.size() && octal(i + 1, '3') && octal(i + 2, '7') &&
        octal(i + 3, '7')) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 3)), nullptr, 8));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool readOnly(std::string_view options) {
  for (const std::string_view o : fuzz::Split(options, ',', std::string_view::npos)) {
    if (o == "ro") return true;
  }
  return false;
}

struct Mount {
  std::string labels;  // device, fstype, mountpoint
  std::string readonly;
};

std::vector<Mount> model(std::string_view file, const app::metrics::Settings& settings) {
  std::vector<Mount> out;
  for (const std::string_view line : fuzz::TerminatedLines(file)) {
    const auto f = fuzz::FieldsAscii(line);
    std::size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    // Six fields, a "-" after them, and a type and a device after that.
    if (f.size() < 6 || dash + 3 > f.size()) continue;
    const std::string mountpoint = decode(f[4]), fstype = decode(f[dash + 1]),
                      device = decode(f[dash + 2]);
    const std::string_view super = dash + 3 < f.size() ? f[dash + 3] : std::string_view();
    if (!settings.filesystem_mount_points(mountpoint) || !settings.filesystem_fs_types(fstype)) {
      continue;
    }
    // As the label values are written: bytes that are not UTF-8 replaced, so names alike
    // once written are one series.
    const std::string labels = fuzz::ReplaceInvalidUtf8(device) + '\0' +
                               fuzz::ReplaceInvalidUtf8(fstype) + '\0' +
                               fuzz::ReplaceInvalidUtf8(mountpoint);
    bool seen = false;
    for (const Mount& m : out) seen = seen || m.labels == labels;
    if (seen) continue;
    // The table is the process's own here (no PID 1 in the directory): the super block's flag.
    out.push_back({labels, readOnly(super) ? "1" : "0"});
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& dir = fuzz::ProcDir::Get();
  static const bool made = std::filesystem::create_directories(dir.Path() + "/self") || true;
  (void)made;
  dir.Write("self/mountinfo", data, size);
  const app::metrics::Settings settings;
  app::metrics::Exposition out;
  app::metrics::Context ctx{out, settings, -1};
  const auto done = app::metrics::collectors::CollectFilesystem(ctx, fixedStatfs);
  fuzz::Check(done.has_value(), "a readable mount table failed", done ? "" : done.error().message);
  const auto samples = fuzz::CheckExposition(out.Text());

  std::vector<Mount> got;
  for (const auto& s : samples) {
    if (s.name != "node_filesystem_readonly") continue;
    fuzz::Check(s.labels.size() == 3 && s.labels[0].first == "device" &&
                    s.labels[1].first == "fstype" && s.labels[2].first == "mountpoint",
                "readonly labels");
    got.push_back({s.labels[0].second + '\0' + s.labels[1].second + '\0' + s.labels[2].second,
                   s.value});
  }
  const std::string_view file = fuzz::AsView(data, size);
  if (!fuzz::IsPlainText(file)) return 0;
  const auto want = model(file, settings);
  fuzz::Check(got.size() == want.size(), "number of mounts");
  for (std::size_t i = 0; i < got.size(); ++i) {
    fuzz::Check(got[i].labels == want[i].labels, "mount labels", got[i].labels);
    fuzz::Check(got[i].readonly == want[i].readonly, "read-only flag", got[i].labels);
  }
  return 0;
}

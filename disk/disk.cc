/*
 * Two independent jobs share this code: turning one statfs result into a usage record, and turning
 * mountinfo lines into mount records. For usage, the path is checked and copied, the call is made
 * through a function pointer that tests can replace, and a pure function does the arithmetic. For
 * mounts, the reader pulls lines until one has enough fields, then decodes and hands out that one.
 * A failed call comes back as an error value, and a malformed line is passed over.
 */
#include "disk/disk.h"

#include <cerrno>
#include <string>

#include "disk/disk_internal.h"
#include "internal/common/text.h"

namespace disk {
namespace {

struct FsType {
  long Magic;
  std::string_view Name;
};

// Magic numbers of the common Linux file systems (see statfs(2)); nothing depends on the names.
// NOLINTNEXTLINE(readability-identifier-naming): the table's established name
constexpr FsType fsTypeMap[] = {
    {0xEF53, "ext2/ext3"},   {0x9123683E, "btrfs"},     {0x58465342, "xfs"},
    {0x01021994, "tmpfs"},   {0x794C7630, "overlayfs"}, {0x2FC12FC1, "zfs"},
    {0x6969, "nfs"},         {0xFF534D42, "cifs"},      {0x4D44, "msdos"},
    {0x5346544E, "ntfs"},    {0x9FA0, "proc"},          {0x62656572, "sysfs"},
    {0x1373, "devfs"},       {0x858458F6, "ramfs"},     {0x73717368, "squashfs"},
    {0xF2F52010, "f2fs"},    {0x3153464A, "jfs"},       {0x52654973, "reiserfs"},
    {0x65735546, "fuse"},    {0x9660, "isofs"},         {0x27E0EB, "cgroup"},
    {0x63677270, "cgroup2"}, {0xCA451A4E, "bcachefs"},  {0x2011BAB0, "exfat"},
};

// statfs(2) of `path`, retried on EINTR. A path holding a NUL byte fails at once with EINVAL.
std::expected<struct statfs, common::Error> callStatfs(std::string_view path,
                                                       StatfsFunc statfs_func) {
  // c_str() would end at the NUL, so "/\0tmp" would silently report on "/" instead.
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(common::ErrnoError(EINVAL));
  }
  const std::string c_path(path);
  struct statfs fs {};
  int rc = 0;
  do {
    rc = statfs_func(c_path.c_str(), &fs);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(common::ErrnoError(errno));
  return fs;
}

// mountinfo writes blank, tab, line feed and backslash in its fields as \040, \011, \012 and
// \134.
std::string unescapeOctal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // All three digits must follow the backslash, and a first digit of at most 3 keeps the value
    // within a byte: \040 gives 4 * 8 = 32, a blank, and \377 gives 255. Anything else is copied
    // as it stands.
    if (s[i] == '\\' && i + 3 < s.size()) {
      const char a = s[i + 1], b = s[i + 2], c = s[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
        // With the loop's own step this passes the whole escape, so a decoded backslash never
        // starts another one.
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace

std::string_view fsTypeName(long magic) {
  for (const auto& t : fsTypeMap) {
    if (t.Magic == magic) return t.Name;
  }
  return {};
}

UsageStat usageFromStatfs(const struct statfs& fs, std::string_view path) {
  UsageStat u;
  u.Path = path;
  u.Fstype = fsTypeName(static_cast<long>(fs.f_type));
  // Counted in f_bsize units; unsigned arithmetic wraps rather than failing.
  const auto bsize = static_cast<std::uint64_t>(fs.f_bsize);
  const auto blocks = static_cast<std::uint64_t>(fs.f_blocks);
  const auto bfree = static_cast<std::uint64_t>(fs.f_bfree);
  const auto bavail = static_cast<std::uint64_t>(fs.f_bavail);
  const auto files = static_cast<std::uint64_t>(fs.f_files);
  const auto ffree = static_cast<std::uint64_t>(fs.f_ffree);
  u.Total = blocks * bsize;
  u.Free = bavail * bsize;
  u.InodesTotal = files;
  u.InodesFree = ffree;
  // Some file systems report more free inodes than inodes; nothing sensible follows from that.
  if (ffree > files) return u;
  // Past the check above this cannot wrap. A record returned there has its totals and free counts
  // set, while the used counts and both percentages stay 0.
  u.InodesUsed = files - ffree;
  u.Used = (blocks - bfree) * bsize;
  u.InodesUsedPercent = u.InodesTotal == 0 ? 0
                                           : static_cast<double>(u.InodesUsed) /
                                                 static_cast<double>(u.InodesTotal) * 100;
  const double used = static_cast<double>(u.Used);
  // The share is taken of Used + Free, not Total, which leaves out blocks reserved from users: 60
  // used and 30 available give 60 / 90, about 66.7, not 60. Adding as doubles avoids integer wrap.
  const double sum = used + static_cast<double>(u.Free);
  u.UsedPercent = sum == 0 ? 0 : used / sum * 100;
  return u;
}

std::expected<UsageStat, common::Error> UsageWithContext(std::stop_token, std::string_view path,
                                                         StatfsFunc statfs_func) {
  const auto fs = callStatfs(path, statfs_func);
  if (!fs) return std::unexpected(fs.error());
  return usageFromStatfs(*fs, path);
}

// Writes to `mount` only for a line it accepts, so the caller's record is unchanged when this
// returns false.
bool MountinfoReader::Next(MountStat& mount) {
  std::string_view line;
  while (lines_.Next(line)) {
    common::Fields fields(line);
    std::string_view f;
    std::string_view mount_point;
    std::string_view options;
    std::string_view after[3];  // fstype, source, superoptions
    std::size_t index = 0;
    std::size_t after_dash = 0;
    bool dash = false;
    while (fields.Next(f)) {
      if (dash) {
        if (after_dash < std::size(after)) after[after_dash] = f;
        ++after_dash;
      } else if (index == 4) {
        mount_point = f;
      } else if (index == 5) {
        // The sixth field is taken as options even when it is "-", so a line lacking options finds
        // no separator here.
        options = f;
      } else if (index > 5 && f == "-") {
        // The number of optional fields varies, so the separator is searched for rather than
        // expected at a fixed index.
        dash = true;
      }
      ++index;
    }
    // File system type and source are required; super options may be missing and then come out
    // empty.
    if (after_dash < 2) continue;
    // Decoding follows splitting, so a decoded blank stays inside its field.
    mount.MountPoint = unescapeOctal(mount_point);
    mount.Options = unescapeOctal(options);
    mount.Fstype = unescapeOctal(after[0]);
    mount.Device = unescapeOctal(after[1]);
    mount.SuperOptions = unescapeOctal(after[2]);
    return true;
  }
  return false;
}

std::expected<UsageStat, common::Error> Usage(std::string_view path) {
  return UsageWithContext({}, path);
}

}  // namespace disk

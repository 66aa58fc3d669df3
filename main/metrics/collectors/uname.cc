// uname: the kernel's names for itself and the machine, the labels dashboards list hosts by.

#include <sys/utsname.h>

#include <cerrno>

#include "main/metrics/registry.h"

namespace app::metrics::collectors {
namespace {

constexpr Family kInfo{"node_uname_info", Type::kGauge,
                       "The kernel's uname fields as labels, always 1."};

}  // namespace

std::expected<void, common::Error> Uname(Context& ctx) {
  struct utsname u {};
  if (::uname(&u) != 0) return std::unexpected(common::ErrnoError(errno));
  ctx.out.Begin(kInfo);
  ctx.out.Add({{"domainname", u.domainname},
               {"machine", u.machine},
               {"nodename", u.nodename},
               {"release", u.release},
               {"sysname", u.sysname},
               {"version", u.version}},
              1);
  return {};
}

}  // namespace app::metrics::collectors

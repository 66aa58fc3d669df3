#include "main/output/trace.h"

#include <dirent.h>
#include <elfutils/libdwfl.h>
#include <execinfo.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <vector>

namespace app::output {
namespace {

// Reads a small /proc file whole; empty when it cannot be read.
std::string readSmallFile(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[64];
  ssize_t n;
  while (text.size() < 256 && (n = ::read(fd, buf, sizeof buf)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// "threads: 41 \"hostpulse\" (this one), 42 \"hostpulse\"\n", the caller first, kept to `budget`
// bytes; names are read only for the threads that fit.
std::string threadList(std::size_t budget) {
  std::vector<long> ids;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* ent = ::readdir(dir)) {
      char* end = nullptr;
      const long id = std::strtol(ent->d_name, &end, 10);
      if (end != ent->d_name && *end == '\0') ids.push_back(id);
    }
    ::closedir(dir);
  }
  if (ids.empty()) return "threads: unreadable\n";
  const long self = ::syscall(SYS_gettid);
  std::sort(ids.begin(), ids.end(),
            [self](long a, long b) { return (a == self) != (b == self) ? a == self : a < b; });

  std::string out = "threads:";
  std::size_t shown = 0;
  for (const long id : ids) {
    std::string item = (shown == 0 ? " " : ", ") + std::to_string(id) + " \"" +
                       readSmallFile("/proc/self/task/" + std::to_string(id) + "/comm") + "\"";
    if (id == self) item += " (this one)";
    if (out.size() + item.size() + 20 > budget) break;
    out += item;
    ++shown;
  }
  if (shown < ids.size()) {
    // Too little room for even one name gives just the count.
    out += shown == 0 ? " " + std::to_string(ids.size())
                      : ", and " + std::to_string(ids.size() - shown) + " more";
  }
  out += '\n';
  return out;
}

constexpr int kMaxFrames = 256;

// Separate debug files are never read: their DWARF is what made symbol state cost tens of MiB.
int noDebugFile(Dwfl_Module*, void**, const char*, Dwarf_Addr, const char*, const char*,
                GElf_Word, char**) {
  return -1;
}

const Dwfl_Callbacks kCallbacks = {
    .find_elf = dwfl_linux_proc_find_elf,
    .find_debuginfo = noDebugFile,
    .section_address = nullptr,
    .debuginfo_path = nullptr,
};

// Function names from the symbol tables of the modules mapped now (.symtab, or .dynsym where the
// module is stripped), for one trace. Everything is read afresh and let go at the end, so no
// memory or descriptor stays with the process between faults, whichever thread traced.
class Symbols {
 public:
  Symbols() : dwfl_(dwfl_begin(&kCallbacks)) {
    if (!dwfl_) return;
    dwfl_report_begin(dwfl_.get());
    const bool reported = dwfl_linux_proc_report(dwfl_.get(), ::getpid()) == 0;
    dwfl_report_end(dwfl_.get(), nullptr, nullptr);
    if (!reported) dwfl_.reset();
  }

  // "<function> in <module>", or "0x<offset> in <module>" (for addr2line) without a name, or the
  // bare address outside every module.
  void Describe(std::uintptr_t pc, std::string& out) {
    Dwfl_Module* module = dwfl_ ? dwfl_addrmodule(dwfl_.get(), pc) : nullptr;
    if (module == nullptr) {
      appendHex(out, pc);
      return;
    }
    Dwarf_Addr start = 0;
    const char* path =
        dwfl_module_info(module, nullptr, &start, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (const char* name = dwfl_module_addrname(module, pc)) {
      int status = 0;
      const std::unique_ptr<char, decltype(&std::free)> plain(
          abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
      out += status == 0 && plain ? plain.get() : name;
    } else {
      appendHex(out, pc - start);
    }
    out += " in ";
    out += path != nullptr ? path : "??";
  }

 private:
  static void appendHex(std::string& out, std::uintptr_t value) {
    char buf[2 * sizeof value];
    const auto end = std::to_chars(buf, buf + sizeof buf, value, 16).ptr;
    out += "0x";
    out.append(buf, end);
  }

  struct End {
    void operator()(Dwfl* d) const { dwfl_end(d); }
  };
  std::unique_ptr<Dwfl, End> dwfl_;
};

}  // namespace

std::string CaptureTrace(std::size_t limit) {
  std::string out;
  if (limit == 0) return out;
  void* frames[kMaxFrames];
  const int n = ::backtrace(frames, kMaxFrames);
  {
    Symbols symbols;
    for (int i = 0; i < n && out.size() < limit; ++i) {
      // A return address points past its call, maybe into the next function: step back one byte.
      const auto pc = reinterpret_cast<std::uintptr_t>(frames[i]) - (i > 0 ? 1 : 0);
      out += '#';
      out += std::to_string(i);
      out += ' ';
      symbols.Describe(pc, out);
      out += '\n';
    }
  }
  // What the symbol tables took is free again; give it back to the system instead of leaving it
  // in this thread's arena, where every worker that ever traced would keep its own copy.
  ::malloc_trim(0);
  if (out.size() > limit) out.resize(limit);
  return out;
}

std::string CaptureTaskTrace(std::size_t limit) {
  // The list first and at most a quarter of the room, so a deep trace cannot push it out.
  std::string out = threadList(limit / 4);
  if (out.size() >= limit) {
    out.resize(limit);
    return out;
  }
  out += CaptureTrace(limit - out.size());
  return out;
}

std::string RecoveryMessage(std::string_view error_text) {
  std::string out = "[PANIC RECOVER] ";
  out += error_text;
  out += ' ';
  out += CaptureTaskTrace(4096);
  out += '\n';
  return out;
}

std::string PanicServingMessage(std::string_view peer, std::string_view error_text) {
  std::string out = "http: panic serving ";
  out += peer;
  out += ": ";
  out += error_text;
  out += '\n';
  out += CaptureTrace(65536);
  return out;
}

}  // namespace app::output

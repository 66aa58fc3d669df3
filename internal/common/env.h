#pragma once
// Locating host files: the proc directory is /proc unless HOST_PROC names another one; likewise
// sysfs (/sys, HOST_SYS) and the host's root (/, HOST_ROOT), which GET /metrics reads as well.

#include <initializer_list>
#include <string>
#include <string_view>

namespace common {

// The value of environment variable `key` (or `fallback` when it is unset or empty), joined with
// `combine_with` and cleaned lexically. With no elements the value is returned unchanged.
// The environment is read at every call.
[[nodiscard]] std::string GetEnv(std::string_view key, std::string_view fallback,
                                 std::initializer_list<std::string_view> combine_with = {});

// GetEnv("HOST_PROC", "/proc", combine_with).
[[nodiscard]] std::string HostProc(std::initializer_list<std::string_view> combine_with = {});

// GetEnv("HOST_SYS", "/sys", combine_with).
[[nodiscard]] std::string HostSys(std::initializer_list<std::string_view> combine_with = {});

// GetEnv("HOST_ROOT", "/", combine_with).
[[nodiscard]] std::string HostRoot(std::initializer_list<std::string_view> combine_with = {});

// HostProc({element}) from a cache of the calling thread, keyed by the value of HOST_PROC: the
// environment is still read at every call, the joining and cleaning happen once per value. The
// reference stays valid until this thread's next call.
[[nodiscard]] const std::string& HostProcPath(std::string_view element);

// HostSys({element}) and HostRoot({element}), cached the same way.
[[nodiscard]] const std::string& HostSysPath(std::string_view element);
[[nodiscard]] const std::string& HostRootPath(std::string_view element);

}  // namespace common

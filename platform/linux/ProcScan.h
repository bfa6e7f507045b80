// What the proc file system tells about other processes: which run, and which
// hold a device. Private to platform/linux and its tests.
//
// Contract
// - Nothing here opens a device: a process's descriptors are compared by
//   readlink() and stat() of their /proc links, which resolve to the node
//   without opening it.
// - Processes we may not look into, and processes that end while we look,
//   are skipped without an error: the answers say what the system lets us see.
// - procRoot is where proc is mounted; tests pass a tree of their own.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace fw::platform::posix {

inline constexpr std::string_view kProcRoot = "/proc";

// The command name of a process (at most 15 characters, as the kernel keeps
// it); empty when it cannot be read.
std::string ProcessName(const std::string& procRoot, pid_t pid);

// True when a process with this command name runs.
bool ProcessNamed(const std::string& procRoot, std::string_view name);

// The processes other than `self` that hold the device node `node` (as stat()
// described it): those with a descriptor of it open, and those that keep a
// flock on it (seen in <procRoot>/locks even where their descriptors are
// hidden from us). Each as "name (PID n)", in the order of their numbers.
std::vector<std::string> DeviceHolders(const std::string& procRoot, const struct stat& node,
                                       pid_t self);

}  // namespace fw::platform::posix

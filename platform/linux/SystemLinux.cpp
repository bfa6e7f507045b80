/*
 * Gathers what can be told about the running machine: a readable system and kernel description,
 * and the user, home and host names. A lookup that fails raises no error; its field keeps its
 * initial value or is filled from a fallback. The functions share no state and can be called in
 * any order.
 */
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/System.h"

namespace fw::platform {

namespace {

// PRETTY_NAME of os-release, its quotes and escapes undone.
std::string OsReleaseName() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      constexpr std::string_view kKey = "PRETTY_NAME=";
      if (!line.starts_with(kKey)) continue;
      std::string value = line.substr(kKey.size());
      // The size check keeps a lone quote from matching itself as both ends.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
          value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      std::string out;
      for (std::size_t i = 0; i < value.size(); ++i) {
        // The backslash is dropped and the character after it kept as it is; a backslash at the
        // very end stays.
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        out += value[i];
      }
      return out;
    }
    // A file that opened but has no such line ends the search: the second path serves only when
    // the first cannot be opened.
    if (in.is_open()) break;
  }
  return {};
}

}  // namespace

System ThisSystem() noexcept {
  return System::Linux;
}

SystemDescription DescribeSystem() {
  SystemDescription d;
  d.system = OsReleaseName();
  utsname u{};
  // The node name is the machine's: left out.
  if (::uname(&u) == 0) {
    d.kernel = std::string(u.sysname) + " " + u.release + " " + u.machine;
    if (d.system.empty()) d.system = u.sysname;
  }
  return d;
}

PrivateNames PrivateNamesOfUser() {
  PrivateNames names;
  std::array<char, 16384> buf{};
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    if (found->pw_name != nullptr) names.user = found->pw_name;
    if (found->pw_dir != nullptr) names.home = found->pw_dir;
  }
  // The home the programs were given wins: it is the one their paths carry.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') names.home = home;
  if (names.user.empty()) {
    if (const char* user = std::getenv("USER"); user != nullptr) names.user = user;
  }
  std::array<char, 256> host{};
  // One byte of the zeroed buffer is held back, so even a truncated name stays terminated.
  if (::gethostname(host.data(), host.size() - 1) == 0) names.host = host.data();
  return names;
}

}  // namespace fw::platform

// Which system the program runs on, as the back end linked into it says,
// and what a report for someone who helps may say of it.
//
// Contract
// - ThisSystem: advice names the system's own tools (the kernel's log and
//   udev on Linux, the Device Manager on Windows) and devices by the names
//   its users know, so the texts that give it ask here.
// - DescribeSystem reads what the system tells of itself and never the
//   machine's name; a fact it cannot read is empty. It opens no device.
// - PrivateNamesOfUser tells what a report must leave out; a name the
//   system does not tell is empty.
#pragma once

#include <string>

namespace fw::platform {

enum class System { Linux, Windows };

System ThisSystem() noexcept;

struct SystemDescription {
  // The system's name and version: "Debian GNU/Linux 12 (bookworm)",
  // "Windows 10.0 (Build 19045)".
  std::string system;
  // The kernel and the processor: "Linux 6.1.0-18-amd64 x86_64"; on
  // Windows the processor, and the version of the layer it runs on where
  // it is not Windows itself ("Wine 8.0").
  std::string kernel;
};

SystemDescription DescribeSystem();

// The names that would tell who and where: the user's home folder, login
// name and the machine's name.
struct PrivateNames {
  std::string home;
  std::string user;
  std::string host;
};

PrivateNames PrivateNamesOfUser();

}  // namespace fw::platform

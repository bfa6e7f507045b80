// The names of the system's own tools, services and commands that advice
// gives, as the back end linked into the program hands them. The core's
// texts put them in German sentences (the kernel's log and udev on Linux,
// the Device Manager on Windows), so that no text of the core names one
// system's tools itself.
//
// Contract
// - Each name is as the system's users see or type it; empty where the
//   system has no such thing.
// - ThisSystemTerms gives the same terms for the whole process.
#pragma once

#include <string>

#include "platform/System.h"

namespace fw::platform {

struct SystemTerms {
  System system = System::Linux;
  // Shows what the kernel says of devices as they come and go.
  std::string kernelLogCommand;
  // The system's device rules, by their name ("udev"), a rule's line that
  // gives a group a device, with {group} for the group, and the group that
  // serial devices are usually given to.
  std::string deviceRules;
  std::string groupRule;
  std::string serialGroup;
  // The user every device is open to.
  std::string administrator;
  // A braille-display service that claims USB serial adapters, and the
  // command that removes it.
  std::string brailleService;
  std::string brailleServiceRemoval;
  // A service that probes new serial devices for modems, and a rule's line
  // that keeps it off a device.
  std::string modemProbe;
  std::string modemProbeIgnoreRule;
  // Where a user sees the ports and whether their drivers run, and its
  // section that lists the ports.
  std::string deviceManager;
  std::string portsSection;
  // What the system puts before a port's name in the path it opens; users
  // name the port without it.
  std::string devicePathPrefix;
};

const SystemTerms& ThisSystemTerms() noexcept;

}  // namespace fw::platform

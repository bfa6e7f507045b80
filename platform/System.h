// Which system the program runs on, and the names of its own tools that
// advice gives, as the back end linked into the program says. The core's
// texts put them in German sentences (the kernel's log and udev on Linux,
// the Device Manager on Windows), so no text of the core names one
// system's tools, services or commands itself; nothing else depends on it.
#pragma once

#include <string>

namespace fw::platform {

enum class System { Linux, Windows };

System ThisSystem() noexcept;

// What advice names of a system, each as its users see or type it; empty
// where the system has no such thing.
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

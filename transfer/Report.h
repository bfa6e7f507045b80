// The report a user saves to ask someone for help: the program's version,
// the system, each port with its driver and adapter, and the last records
// of the transfer log, as plain text.
//
// It says nothing private but file names: the home folder stands as "~",
// and the login name and the machine's name are left out of every path.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/SerialDevice.h"
#include "platform/System.h"
#include "transfer/TransferLog.h"

namespace fw::transfer {

struct ReportPort {
  std::string name;    // "COM1", "/dev/ttyUSB0"
  std::string device;  // the device it leads to
  // From the system's listing; nothing for COM1 and COM2.
  std::optional<platform::PortInfo> listed;
};

struct ReportFacts {
  std::string program;  // "funkwart 1.2.0"
  platform::SystemDescription system;
  std::vector<ReportPort> ports;
  std::string logFile;  // where the records come from; empty: no log
  platform::PrivateNames privateNames;
  std::chrono::system_clock::time_point made;
};

// The last records a report shows, newest last.
inline constexpr std::size_t kReportRecords = 30;

// The report's text, in UTF-8 with "\n" line ends, of `facts` and the last
// kReportRecords of `records` (oldest first).
std::string BuildReport(const ReportFacts& facts, const std::vector<LogRecord>& records);

// `text` with the home folder as "~" and the login and machine names left
// out where they name a part of a path.
std::string WithoutPrivateNames(std::string text, const platform::PrivateNames& names);

}  // namespace fw::transfer

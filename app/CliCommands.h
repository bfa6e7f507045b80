// The commands of the command line once their arguments are read: the port
// list, the two transfers, the check of a restore and the comparison of two
// backups.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "app/CommandLine.h"
#include "app/PortChoices.h"
#include "transfer/StatusTexts.h"
#include "transfer/TransmitterTypes.h"

namespace fw::app {

enum class Direction { Backup, Restore, Verify };

struct TransferCommand {
  Direction direction = Direction::Backup;
  transfer::TransmitterType type = transfer::kDefaultType;
  transfer::SaveScope scope = transfer::SaveScope::OneModel;
  // Verify: take the scope's size rather than the file's.
  bool scopeGiven = false;
  std::optional<std::string> port;  // as given; nothing: the one in conf.ini
  std::string file;
  // Restore: send a file of no backup size of the type; every transfer: go
  // on over an adapter that cannot carry the type's line.
  bool force = false;
  bool quiet = false;
  std::chrono::seconds wait{60};  // backup, verify: for the first byte
};

// The port a command uses: the one named, or as the window would choose it
// at start from conf.ini, and a note where that needs explaining.
struct ResolvedPort {
  PortChoice choice;
  std::optional<transfer::StatusText> note;
};

// `argument`: COM1 or COM2 in any case, a listed device by its name, its
// short name ("ttyUSB0") or its stable identity; anything else is handed to
// the opener as it is, which says why it does not open. Without one, what
// conf.ini beside `executablePath` (or in the user's folder) holds.
ResolvedPort ResolvePort(const std::optional<std::string>& argument,
                         platform::SerialDeviceOpener& devices, const std::string& executablePath);

// COM1, COM2 and every listed device, a line each: port, device, label,
// identity, chip and its verdicts at 4000 and 4800 baud, separated by tabs.
int RunPorts(const CommandLineContext& context);

// The copies of every backup, newest first, a line each: date and time
// (UTC), type, what it was, size, the start of its SHA-256 and its path,
// separated by tabs.
int RunHistory(const CommandLineContext& context);

int RunTransfer(const TransferCommand& command, const CommandLineContext& context);

// The report for someone who helps, into `file` or, for "-", onto standard
// output: 0 written, 1 when the file cannot be written.
int RunReport(const std::string& file, const CommandLineContext& context);

struct CableTestCommand {
  // Sets the line speed; nothing: the type in conf.ini, as the window starts.
  std::optional<transfer::TransmitterType> type;
  std::optional<std::string> port;  // as given; nothing: the one in conf.ini
  bool quiet = false;
};

// The cable test on a bridged cable: 0 when it passed, 1 for a fault found.
int RunCableTestCommand(const CableTestCommand& command, const CommandLineContext& context);

// Two backups byte for byte, the report as the last line: 0 equal, 1 not,
// 2 when a file cannot be read.
int RunCompare(const std::string& first, const std::string& second,
               const CommandLineContext& context);

}  // namespace fw::app

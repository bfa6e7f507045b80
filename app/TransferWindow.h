// The window as the transfers' front end: its handlers choose the file with
// the system's dialogs, read the type and scope from the lists, and hand
// the rest to the transfer core, which talks back through the status line,
// the progress bar, the window's boxes and Escape.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Window.h"
#include "transfer/CableTest.h"
#include "transfer/Transfer.h"

namespace fw::app {

struct WindowTransferContext {
  platform::Window& window;
  platform::WindowSystem& windows;
  // Shows a text in the status line (member, then data exchange), with its
  // long form as the field's tooltip.
  std::function<void(const transfer::StatusText&)> setStatus;
  // The port object in use at the moment of asking: the lists can replace it
  // while a file dialog is open, so a transfer asks once its file is chosen.
  transfer::PortSource currentPort;
  transfer::TransferLimits limits{};
  // Where the folder the dialogs used last is kept; nothing: not kept.
  std::optional<std::string> statePath;
  bool makeStateFolder = false;
  // Where the transfers keep their copies; nothing: nowhere.
  transfer::History* history = nullptr;
  // The chip of the port selected at the moment of asking, as listed.
  std::function<platform::ChipIds()> currentAdapter{};
  // Where they write their records, and the port's facts for them.
  transfer::LogHook record{};
};

// "Daten empf.": the save dialog, then the backup of the selected type and scope.
transfer::TransferResult ReceiveFromWindow(WindowTransferContext& ctx);
// "Daten senden": the open dialog, then the restore at the selected type,
// and after a restore that ended well the offer to check it. The check's
// result where it ran, else the restore's.
transfer::TransferResult SendFromWindow(WindowTransferContext& ctx);

// "Kabeltest…": the cable test at the selected type's speed, its result in
// the status line and, where it ran, in a box.
transfer::CableTestResult CableTestFromWindow(WindowTransferContext& ctx);

// What the help box says of the copies of every backup: where they are;
// empty where the system names no folder for them.
std::string HelpNote();

// The help box of the program, for every window back end: its name and
// version, then `note` as a paragraph of its own (none when empty), with
// the program's icon.
platform::HelpBox ProgramHelp(std::string_view note);
// The same with HelpNote() as its note.
platform::HelpBox ProgramHelp();

// The file dialogs' filters for a type: its own pair, for opening then "All".
std::vector<platform::FileFilter> SaveFilters(transfer::TransmitterType t);
std::vector<platform::FileFilter> OpenFilters(transfer::TransmitterType t);

}  // namespace fw::app

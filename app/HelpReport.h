// The report a user saves to ask someone for help, as the command line
// ("funkwart report") and the window ("Bericht speichern…") make it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/FileSystem.h"
#include "platform/SerialDevice.h"
#include "platform/Window.h"
#include "transfer/Report.h"
#include "transfer/StatusTexts.h"

namespace fw::app {

// The facts of this program, system and its ports now, and the log's
// records from the user's data folder. Lists the ports; opens none.
transfer::ReportFacts GatherReportFacts(platform::SerialDeviceOpener& devices);

// The report's text from what GatherReportFacts finds.
std::string MakeReport(platform::SerialDeviceOpener& devices);

// Saves `text` at `path` as a backup is saved: whole or not at all, a link
// followed to the file it names. None, or why not.
platform::FileError SaveReport(const std::string& path, std::string_view text);

// What the window's "Bericht speichern…" needs of it.
struct ReportWindowContext {
  platform::Window& window;
  platform::WindowSystem& windows;
  platform::SerialDeviceOpener& devices;
  std::function<void(const transfer::StatusText&)> setStatus;
  std::string initialFolder;  // where the save dialog starts; empty: the system's choice
};

// The save dialog, then the report there; the status line says where it
// went or why not. Returns the file's path, or empty when none was saved.
std::string SaveReportFromWindow(ReportWindowContext& ctx);

}  // namespace fw::app

// Process seam: facts about the running program and others that the
// platform reports. Nothing here fails: an answer the platform cannot give
// is the empty or cautious one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fw::platform {

// Full path of the running executable; empty if the platform cannot tell.
std::string ExecutablePath();

// The folder where the user's programs keep their settings (on Linux
// $XDG_CONFIG_HOME, else ~/.config); empty if the platform cannot tell.
std::string UserConfigFolder();

// The folder where the user's programs keep their data (on Linux
// $XDG_DATA_HOME, else ~/.local/share; on Windows the local application
// data, %LOCALAPPDATA%); empty if the platform cannot tell.
std::string UserDataFolder();

// The name of this program's own folder in UserConfigFolder() and
// UserDataFolder(), spelled as
// the system's programs spell theirs ("funkwart" on Linux, "Funkwart" on
// Windows).
std::string SettingsFolderName();

// The calling process's number, as names of temporary files carry it.
std::uint32_t CurrentProcessNumber();

// False only when no process with this number runs (one that exists but
// belongs to someone else runs).
bool ProcessRuns(std::uint32_t number);

// What asks a running command to stop from outside: Ctrl-C, the end of the
// terminal's session, a request to terminate.
enum class StopRequest { None, Interrupt, HangUp, Terminate };

// From now on these requests are only recorded, so that a command can end
// itself in order (a transfer cancels as Escape does); a second request of
// the same kind ends the process at once, as it would have without this.
// For the command line only: the window has its own way to end.
void RecordStopRequests();

// The first request recorded since RecordStopRequests, or None. Cheap, and
// safe to ask from any thread.
StopRequest RecordedStopRequest() noexcept;

// True where standard error goes to a terminal (a console on Windows), so
// that a progress bar can be redrawn in place.
bool StandardErrorIsTerminal();

// The arguments after the program's name, in UTF-8: on Windows from the
// command line as typed (argv there is in the ANSI code page, which cannot
// hold every file name), elsewhere argv as it is.
std::vector<std::string> ProgramArguments(int argc, char** argv);

// Text the program writes to a console is UTF-8 from now on (Windows
// consoles take their code page otherwise); nothing where terminals take
// bytes as they are.
void UseUtf8Console();

}  // namespace fw::platform

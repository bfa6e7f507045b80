// The real executable on an X server: how long from creating its process
// until its main window is mapped, what it costs while idle and during a
// transfer, and its peak memory. The windows are seen by a small X client
// that watches the root window for mapped children, and the program is
// driven as a user drives it, by keys through the X server (xdotool), so
// nothing in the program is instrumented.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/Measure.h"

struct xcb_connection_t;

namespace fw::bench {

class RealProgram {
 public:
  // Copies `executable` into `dir` (conf.ini is written beside it) and
  // connects to the X server of $DISPLAY. Nothing, with the reason, when
  // there is no X server.
  static std::unique_ptr<RealProgram> Prepare(const std::string& executable, const std::string& dir,
                                              std::string* error);
  ~RealProgram();
  RealProgram(const RealProgram&) = delete;
  RealProgram& operator=(const RealProgram&) = delete;

  // Starts the program with COM1 and COM2 at the given paths and `args`,
  // and waits until a window whose title starts with `caption` is mapped:
  // the seconds from the process's creation. Nothing if another window (an
  // error box) comes first or none comes in time.
  std::optional<double> Launch(const std::string& com1, const std::string& com2,
                               const std::string& caption, std::string* error,
                               const std::vector<std::string>& args = {});
  pid_t Pid() const { return m_pid; }
  // Ends the running instance (SIGTERM, then SIGKILL after a while).
  void End();

  // Port and type the next start selects (its conf.ini); false if not written.
  bool StoreSelection(int port, int type);
  // Forgets the stored selection: the next start uses the defaults.
  void ForgetSelection();

  // The main window of the running instance, once Launch has seen it.
  std::uint32_t MainWindow() const { return m_main; }
  // Until another window of the program's own is mapped: a file dialog or a
  // box, never a popup such as a completer list or a tooltip. Its id.
  std::optional<std::uint32_t> WaitForDialog(Clock::duration timeout);
  // Until `window` is unmapped.
  bool WaitUnmapped(std::uint32_t window, Clock::duration timeout);
  // Gives `window` the keyboard focus, then presses the keys (xdotool's key
  // names) or types the text, as a user would.
  bool PressKeys(std::uint32_t window, const std::vector<std::string>& keys);
  bool TypeText(std::uint32_t window, const std::string& text);

  // CPU time of the running instance, every thread, ended ones included.
  std::optional<double> CpuSeconds() const;

 private:
  RealProgram(xcb_connection_t* x, std::uint32_t root, std::string exe, std::string log);
  std::string TitleOf(std::uint32_t window);
  // The next X event (an xcb_generic_event_t), or nullptr once `deadline`
  // has passed.
  struct FreeEvent {
    void operator()(void* e) const;
  };
  using Event = std::unique_ptr<void, FreeEvent>;
  Event NextEvent(Clock::time_point deadline);
  bool Xdotool(std::uint32_t window, const std::vector<std::string>& words);

  xcb_connection_t* m_x;
  std::uint32_t m_root;
  std::uint32_t m_netWmName = 0;
  std::string m_exe;
  std::string m_log;
  pid_t m_pid = -1;
  std::uint32_t m_main = 0;
};

}  // namespace fw::bench

// The real executable on an X server: how long from creating its process
// until its main window is mapped, what it costs while idle, and its peak
// memory. The window is seen by a small X client that watches the root
// window for mapped children, so nothing in the program is instrumented.
#pragma once

#include <sys/types.h>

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

 private:
  RealProgram(xcb_connection_t* x, std::uint32_t root, std::string exe, std::string log);
  std::string TitleOf(std::uint32_t window);

  xcb_connection_t* m_x;
  std::uint32_t m_root;
  std::uint32_t m_netWmName = 0;
  std::string m_exe;
  std::string m_log;
  pid_t m_pid = -1;
};

}  // namespace fw::bench

/*
 * Runs a copy of an executable under an X server and observes it from outside. One xcb connection
 * watches the root window, and its event stream is shared by the start-up timing and by the waits
 * for windows to appear or go. Each wait consumes the events it passes over, so the waits must be
 * called in the order in which the windows change. Input goes through a separate xdotool process,
 * and at most one launched instance is tracked at a time, by its process id.
 */
#include "bench/RealProgram.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>
#include <vector>

#include "app/Settings.h"

extern char** environ;

namespace fw::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::uint8_t TypeOf(const void* event) {
  // The top bit only marks events sent by another client, so it is masked off before types are
  // compared.
  return static_cast<const xcb_generic_event_t*>(event)->response_type & 0x7F;
}

template <class T>
const T* As(const void* event) {
  return static_cast<const T*>(event);
}

}  // namespace

std::unique_ptr<RealProgram> RealProgram::Prepare(const std::string& executable,
                                                  const std::string& dir, std::string* error) {
  auto fail = [&](std::string why) {
    if (error) *error = std::move(why);
    return nullptr;
  };
  if (std::getenv("DISPLAY") == nullptr) return fail("no X server (DISPLAY is not set)");
  std::error_code ec;
  fs::create_directories(dir, ec);
  const fs::path copy = fs::path(dir) / fs::path(executable).filename();
  fs::copy_file(executable, copy, fs::copy_options::overwrite_existing, ec);
  // An error from creating the folder is overwritten by the copy's result, so it shows here only
  // if the copy fails as well.
  if (ec) return fail(executable + ": " + ec.message());

  xcb_connection_t* x = xcb_connect(nullptr, nullptr);
  if (x == nullptr || xcb_connection_has_error(x) != 0) {
    // xcb hands back a connection object even when connecting failed, and that object still has to
    // be released.
    if (x != nullptr) xcb_disconnect(x);
    return fail("cannot connect to the X server");
  }
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x)).data;
  // Mapped children of the root are the top-level windows (no window
  // manager reparents them under Xvfb).
  const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_change_window_attributes(x, screen->root, XCB_CW_EVENT_MASK, &mask);

  // From here the object owns the connection, and its destructor closes it.
  std::unique_ptr<RealProgram> p(
      new RealProgram(x, screen->root, copy.string(), copy.string() + ".log"));
  const char name[] = "_NET_WM_NAME";
  if (xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(
          x, xcb_intern_atom(x, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr)) {
    p->m_netWmName = r->atom;
    std::free(r);
  }
  xcb_flush(x);
  return p;
}

RealProgram::RealProgram(xcb_connection_t* x, std::uint32_t root, std::string exe, std::string log)
    : m_x(x), m_root(root), m_exe(std::move(exe)), m_log(std::move(log)) {}

RealProgram::~RealProgram() {
  // The child is ended first, so that no instance outlives the object that tracks it.
  End();
  xcb_disconnect(m_x);
}

std::string RealProgram::TitleOf(std::uint32_t window) {
  // The UTF-8 title is preferred, and the older WM_NAME is the fallback when it is missing or
  // empty. An atom of 0 means the intern request got no reply.
  for (const std::uint32_t atom : {m_netWmName, static_cast<std::uint32_t>(XCB_ATOM_WM_NAME)}) {
    if (atom == 0) continue;
    // The length counts 4-byte units, so at most 1024 bytes of the title are fetched.
    xcb_get_property_reply_t* r = xcb_get_property_reply(
        m_x, xcb_get_property(m_x, 0, window, atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 256), nullptr);
    if (r == nullptr) continue;
    const int len = xcb_get_property_value_length(r);
    std::string title(static_cast<const char*>(xcb_get_property_value(r)),
                      static_cast<std::size_t>(len > 0 ? len : 0));
    std::free(r);
    if (!title.empty()) return title;
  }
  return {};
}

std::optional<double> RealProgram::Launch(const std::string& com1, const std::string& com2,
                                          const std::string& caption, std::string* error,
                                          const std::vector<std::string>& args) {
  End();
  // Whatever mapped before is of no interest.
  while (xcb_generic_event_t* e = xcb_poll_for_event(m_x)) std::free(e);

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string var(*e);
    // Inherited values are dropped so that the ones appended below are the only ones the child can
    // find.
    if (var.rfind("FUNKWART_COM", 0) == 0 || var.rfind("QT_QPA_PLATFORM=", 0) == 0) continue;
    env.push_back(var);
  }
  env.push_back("FUNKWART_COM1=" + com1);
  env.push_back("FUNKWART_COM2=" + com2);
  env.push_back("QT_QPA_PLATFORM=xcb");
  // The pointers are taken only once env is complete: a later push_back could move the strings and
  // leave them dangling.
  std::vector<char*> envp;
  for (std::string& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string exe = m_exe;
  std::vector<std::string> words = args;
  std::vector<char*> argv{exe.data()};
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, m_log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // This must follow the open of descriptor 1, so that stderr joins stdout in the log file.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const Clock::time_point start = Clock::now();
  const int rc = posix_spawn(&m_pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // A failed spawn may leave the id unspecified, and End and CpuSeconds rely on a positive value
    // meaning a child.
    m_pid = -1;
    if (error) *error = "cannot start " + exe + ": " + std::strerror(rc);
    return std::nullopt;
  }

  const Clock::time_point deadline = start + 10s;
  while (Event e = NextEvent(deadline)) {
    if (TypeOf(e.get()) != XCB_MAP_NOTIFY) continue;
    // Stamped before the title is fetched, so that round trip to the server is not counted as
    // start-up time.
    const Clock::time_point seen = Clock::now();
    const xcb_window_t window = As<xcb_map_notify_event_t>(e.get())->window;
    const std::string title = TitleOf(window);
    if (title.rfind(caption, 0) == 0) {
      m_main = window;
      return Seconds(seen - start);
    }
    // A window without a title is passed over, while any other title ends the wait. The process
    // keeps running after such a failure until End is called.
    if (!title.empty()) {
      if (error) *error = "\"" + title + "\" was shown first";
      return std::nullopt;
    }
  }
  if (error) *error = "no window within 10 s";
  return std::nullopt;
}

void RealProgram::FreeEvent::operator()(void* e) const {
  std::free(e);
}

RealProgram::Event RealProgram::NextEvent(Clock::time_point deadline) {
  const int fd = xcb_get_file_descriptor(m_x);
  for (;;) {
    // Xcb's own queue comes first: waiting for a reply, as TitleOf does, can read events off the
    // socket, and poll() would then sleep although one is already here.
    if (xcb_generic_event_t* e = xcb_poll_for_event(m_x)) return Event(e);
    // Rounding up keeps a remainder of 0.3 ms at 1 ms, so the wait does not give up early. The
    // poll below sleeps at most 200 ms at a time: with 1500 ms left it wakes after 200 and checks
    // the queue, deadline and connection again.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || xcb_connection_has_error(m_x) != 0) return nullptr;
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 200)));
  }
}

std::optional<std::uint32_t> RealProgram::WaitForDialog(Clock::duration timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  while (Event e = NextEvent(deadline)) {
    if (TypeOf(e.get()) != XCB_MAP_NOTIFY) continue;
    const auto* map = As<xcb_map_notify_event_t>(e.get());
    // Popups (a completer's list, a tooltip) bypass the window manager;
    // dialogs and boxes do not.
    if (map->override_redirect == 0 && map->window != m_main) return map->window;
  }
  return std::nullopt;
}

bool RealProgram::WaitUnmapped(std::uint32_t window, Clock::duration timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  while (Event e = NextEvent(deadline)) {
    const std::uint8_t type = TypeOf(e.get());
    if (type == XCB_UNMAP_NOTIFY && As<xcb_unmap_notify_event_t>(e.get())->window == window) {
      return true;
    }
    // A destroyed window counts as gone too.
    if (type == XCB_DESTROY_NOTIFY && As<xcb_destroy_notify_event_t>(e.get())->window == window) {
      return true;
    }
  }
  return false;
}

// Blocks until xdotool has exited. A false result covers a failed spawn, a death by signal and a
// nonzero exit status alike.
bool RealProgram::Xdotool(std::uint32_t window, const std::vector<std::string>& words) {
  // Focus first: without a window manager the X server sends key events to
  // the focused window, and xdotool's requests reach the server in order.
  std::vector<std::string> args{"xdotool", "windowfocus", std::to_string(window)};
  args.insert(args.end(), words.begin(), words.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "xdotool", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool RealProgram::PressKeys(std::uint32_t window, const std::vector<std::string>& keys) {
  std::vector<std::string> words{"key", "--delay", "30"};
  words.insert(words.end(), keys.begin(), keys.end());
  return Xdotool(window, words);
}

bool RealProgram::TypeText(std::uint32_t window, const std::string& text) {
  return Xdotool(window, {"type", "--delay", "10", text});
}

bool RealProgram::StoreSelection(int port, int type) {
  // In the program's own format, where it looks for it.
  const std::optional<std::string> path = app::BuildSettingsPath(m_exe);
  if (!path) return false;
  app::WriteSettings(path, port, type);
  // Reading the file back is the check that the selection was written.
  const app::StoredSelection stored = app::ReadSettings(path);
  return stored.port == port && stored.type == type;
}

void RealProgram::ForgetSelection() {
  if (const std::optional<std::string> path = app::BuildSettingsPath(m_exe)) {
    std::error_code ec;
    fs::remove(*path, ec);
  }
}

std::optional<double> RealProgram::CpuSeconds() const {
  // Without this check an id of 0 would select the calling process's own CPU clock.
  if (m_pid <= 0) return std::nullopt;
  clockid_t clock{};
  timespec ts{};
  if (clock_getcpuclockid(m_pid, &clock) != 0 || clock_gettime(clock, &ts) != 0) {
    return std::nullopt;
  }
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void RealProgram::End() {
  m_main = 0;
  // Essential before kill(): an id of -1 would signal every process this user may signal.
  if (m_pid <= 0) return;
  ::kill(m_pid, SIGTERM);
  // Up to 60 checks 50 ms apart give the program about 3 s to close by itself. The waitpid also
  // reaps it, so no zombie remains.
  for (int i = 0; i < 60; ++i) {
    if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
      m_pid = -1;
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
  ::kill(m_pid, SIGKILL);
  ::waitpid(m_pid, nullptr, 0);
  // Cleared so that a second End, or the destructor, cannot signal an id the system has since
  // given to another process.
  m_pid = -1;
}

}  // namespace fw::bench

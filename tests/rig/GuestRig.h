// The guest's side of the rig: requests to the host over the console, and
// the main window on the fake window system with the real serial back end.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/ToolboxDlg.h"
#include "platform/SerialDevice.h"
#include "platform/fake/FakeWindow.h"
#include "res/MainDialog.h"
#include "res/resource.h"

namespace fw::rig {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// The host's answer: "@ok <id> key=value ..." or "@no <id> reason".
struct Reply {
  bool ok = false;
  std::string text;  // everything after the id
  std::map<std::string, std::string> values;

  long long Number(const std::string& key) const {
    const auto it = values.find(key);
    return it == values.end() ? -1 : std::atoll(it->second.c_str());
  }
};

// Requests to the host, one line each on the console ("@rig <id> ..."), and
// its answers on the console's input. The console is the guest's ttyS0, the
// kernel's own; the ports under test are never used for this.
class HostLink {
 public:
  static HostLink& Get() {
    static HostLink link;
    return link;
  }

  Reply Ask(const std::string& request, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    const int id = ++m_lastId;
    std::printf("@rig %d %s\n", id, request.c_str());
    std::fflush(stdout);
    const std::string ok = "@ok " + std::to_string(id);
    const std::string no = "@no " + std::to_string(id);
    const auto until = Clock::now() + timeout;
    for (;;) {
      for (std::size_t eol; (eol = m_input.find('\n')) != std::string::npos;) {
        std::string line = m_input.substr(0, eol);
        m_input.erase(0, eol + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (Starts(line, ok) || Starts(line, no)) return Parse(line, Starts(line, ok));
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) break;
      pollfd p{STDIN_FILENO, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[512];
      const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n <= 0) break;
      m_input.append(buffer, static_cast<std::size_t>(n));
    }
    ADD_FAILURE() << "the host did not answer: " << request;
    return {};
  }

 private:
  static bool Starts(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix &&
           (s.size() == prefix.size() || s[prefix.size()] == ' ');
  }
  static Reply Parse(const std::string& line, bool ok) {
    Reply r;
    r.ok = ok;
    const std::size_t space = line.find(' ', 4);
    r.text = space == std::string::npos ? std::string() : line.substr(space + 1);
    std::size_t pos = 0;
    while (pos < r.text.size()) {
      const std::size_t end = std::min(r.text.find(' ', pos), r.text.size());
      const std::string word = r.text.substr(pos, end - pos);
      if (const std::size_t eq = word.find('='); eq != std::string::npos) {
        r.values[word.substr(0, eq)] = word.substr(eq + 1);
      }
      pos = end + 1;
    }
    return r;
  }

  int m_lastId = 0;
  std::string m_input;
};

inline Reply AskHost(const std::string& request) {
  return HostLink::Get().Ask(request);
}

// CPU seconds this process has used, all threads.
inline double CpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The share of one core the process used over `span` (the caller's thread
// sleeps meanwhile).
inline double CpuShareOver(std::chrono::milliseconds span) {
  const double cpu0 = CpuSeconds();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(span);
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  return (CpuSeconds() - cpu0) / wall;
}

inline Bytes ReadFileBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void WriteFileBytes(const fs::path& p, const Bytes& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// The main window as the program runs it, on the fake window system, with
// the real serial back end and its port list; conf.ini in a folder of its own.
class GuestApp {
 public:
  explicit GuestApp(const std::string& name) : m_dir(fs::path("/tmp") / ("app-" + name)) {
    fs::remove_all(m_dir);
    fs::create_directories(m_dir / "bin");
    fs::create_directories(m_dir / "files");
    m_dlg = std::make_unique<app::CToolboxDlg>(app::DialogContext{
        m_windows, platform::SystemSerialDevices(), (m_dir / "bin" / "funkwart").string()});
    m_session =
        std::make_unique<platform::FakeDialogSession>(m_windows, res::MainDialogTemplate(), *m_dlg);
  }
  ~GuestApp() {
    m_session.reset();
    m_dlg.reset();
    std::error_code ec;
    fs::remove_all(m_dir, ec);
  }
  GuestApp(const GuestApp&) = delete;
  GuestApp& operator=(const GuestApp&) = delete;

  platform::FakeWindowSystem& Windows() { return m_windows; }
  platform::FakeWindow& Wnd() { return m_session->Window(); }
  app::CToolboxDlg& Dlg() { return *m_dlg; }
  fs::path File(const std::string& name) const { return m_dir / "files" / name; }

  void Select(int id, int index) {
    Wnd().ListSetCurSel(id, index);
    m_session->Send({platform::Message::Command, id, platform::Notify::SelChange});
  }
  // The list entry of a device ("/dev/ttyS1" is "ttyS1 – ..."); false if none.
  bool SelectPort(const std::string& device) {
    const std::string name = fs::path(device).filename().string() + " ";
    const std::vector<std::string> entries = Wnd().ListEntries(IDC_PORT);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].rfind(name, 0) == 0) {
        Select(IDC_PORT, static_cast<int>(i));
        return true;
      }
    }
    return false;
  }
  void SelectTypeAndScope(int type, int scope) {
    Select(IDC_TYPE, type);
    Wnd().ListSetCurSel(IDC_SCOPE, scope);
  }
  void Click(int id) {
    m_session->Send({platform::Message::Command, id, platform::Notify::Clicked});
  }
  // The user chooses the entry of the window's menu with this text; false
  // when there is none.
  bool ChooseMenu(std::string_view text) {
    const std::vector<std::string> entries = Wnd().MenuEntries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i] == text) return m_session->ChooseMenuEntry(i);
    }
    return false;
  }
  // What the system's watch of the device list posts when a device comes or goes.
  void DevicesChanged() {
    Wnd().PostDevicesChanged();
    m_session->DeliverPosted();
  }
  std::string Status() { return Wnd().ItemText(IDC_STATUS); }
  std::string Detail() { return Wnd().ItemToolTip(IDC_STATUS); }

 private:
  fs::path m_dir;
  platform::FakeWindowSystem m_windows;
  std::unique_ptr<app::CToolboxDlg> m_dlg;
  std::unique_ptr<platform::FakeDialogSession> m_session;
};

}  // namespace fw::rig

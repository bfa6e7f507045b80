/*
 * Puts simulated adapters, parsed from a text, beside the ports of another device opener. A port
 * name equal to an adapter's link is opened as a path by the POSIX back end; other names go to
 * that opener. The port list holds only adapters whose link exists, and a watch polls it on its
 * own thread and reports changes. Both the opener and the watched object are held by reference and
 * must outlive their users.
 */
#include "tools/demo/DemoAdapters.h"

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace fw::demo {

std::vector<DemoAdapter> ParseDemoAdapters(const std::string& spec) {
  std::vector<DemoAdapter> adapters;
  std::istringstream entries(spec);
  std::string entry;
  while (std::getline(entries, entry, ';')) {
    std::istringstream fields(entry);
    DemoAdapter a;
    // The last field is read to the end of the entry, so "a|b|c|d" gives the identity "c|d". An
    // entry with a missing or empty field is dropped and the rest still count.
    if (std::getline(fields, a.link, '|') && std::getline(fields, a.label, '|') &&
        std::getline(fields, a.identity) && !a.link.empty() && !a.label.empty() &&
        !a.identity.empty()) {
      adapters.push_back(a);
    }
  }
  return adapters;
}

DemoAdapters::DemoAdapters(std::vector<DemoAdapter> adapters, platform::SerialDeviceOpener& system)
    : m_adapters(std::move(adapters)), m_system(system) {}

platform::OpenResult DemoAdapters::Open(std::string_view portName) {
  for (const DemoAdapter& a : m_adapters) {
    if (a.link == portName) return m_posix.OpenPath(a.link);
  }
  return m_system.Open(portName);
}

std::string DemoAdapters::PathFor(std::string_view portName) const {
  for (const DemoAdapter& a : m_adapters) {
    if (a.link == portName) return a.link;
  }
  return m_system.PathFor(portName);
}

std::vector<platform::PortInfo> DemoAdapters::ListPorts() {
  std::vector<platform::PortInfo> ports;
  for (const DemoAdapter& a : m_adapters) {
    std::error_code ec;
    // With the error code a failed lookup counts as an absent adapter instead of throwing, which
    // on the watch thread would end the program.
    if (std::filesystem::exists(a.link, ec)) ports.push_back({a.link, a.label, a.identity, true});
  }
  return ports;
}

namespace {

class PollingWatch final : public platform::PortWatch {
 public:
  PollingWatch(DemoAdapters& devices, std::function<void()> changed)
      : m_thread([this, &devices, changed = std::move(changed)] {
          auto names = [&devices] {
            std::vector<std::string> out;
            for (const auto& p : devices.ListPorts()) out.push_back(p.name);
            return out;
          };
          std::vector<std::string> seen = names();
          std::unique_lock lock(m_lock);
          // Gives false after 250 ms without a stop, which means poll again, and true once m_stop
          // is set.
          while (!m_cv.wait_for(lock, std::chrono::milliseconds(250), [this] { return m_stop; })) {
            // Listing and the callback run unlocked, so neither holds up a destructor setting
            // m_stop.
            lock.unlock();
            std::vector<std::string> now = names();
            if (now != seen) changed();
            seen = std::move(now);
            lock.lock();
          }
        }) {}
  ~PollingWatch() override {
    {
      // Set under the lock, or the notification could fall between the thread's check and its
      // sleep. After the join no callback runs.
      std::lock_guard lock(m_lock);
      m_stop = true;
    }
    m_cv.notify_all();
    m_thread.join();
  }
  PollingWatch(const PollingWatch&) = delete;
  PollingWatch& operator=(const PollingWatch&) = delete;

 private:
  std::mutex m_lock;
  std::condition_variable m_cv;
  bool m_stop = false;
  std::thread m_thread;  // last: it starts once the rest is ready
};

}  // namespace

std::unique_ptr<platform::PortWatch> DemoAdapters::WatchPorts(std::function<void()> changed) {
  return std::make_unique<PollingWatch>(*this, std::move(changed));
}

}  // namespace fw::demo

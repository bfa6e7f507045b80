/*
 * Runs one port listing on its own thread and hands the result to Take, which joins that thread
 * first.
 */
#include "app/PortListReader.h"

#include <exception>
#include <utility>

namespace fw::app {

PortListReader::PortListReader(platform::SerialDeviceOpener& devices, std::function<void()> done)
    : m_thread([this, &devices, done = std::move(done)] {
        std::vector<platform::PortInfo> listed;
        try {
          listed = devices.ListPorts();
        } catch (const std::exception&) {
          // Out of memory while listing: COM1 and COM2 are still offered.
          listed.clear();
        }
        {
          const std::lock_guard lock(m_lock);
          m_listed = std::move(listed);
        }
        // Called after the lock is released and the list stored. It must not call Take itself, as
        // a thread cannot join itself.
        if (done) done();
      }) {}

PortListReader::~PortListReader() {
  if (m_thread.joinable()) m_thread.join();
}

std::vector<platform::PortInfo> PortListReader::Take() {
  if (m_thread.joinable()) m_thread.join();
  const std::lock_guard lock(m_lock);
  // Moves the list out, so a second Take returns an empty one.
  return std::move(m_listed);
}

}  // namespace fw::app

// Reads the system's serial devices on a thread of its own, so that the
// window can come on the screen while the list is being read: a listing
// walks every terminal device the system has and takes longer than the
// rest of the window's start together.
#pragma once

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/SerialDevice.h"

namespace fw::app {

class PortListReader {
 public:
  // Starts the reading; `done` is called from the reader's thread once the
  // list is there. The opener must outlive the reader.
  PortListReader(platform::SerialDeviceOpener& devices, std::function<void()> done);
  // Waits for the reading to end (a listing opens no device and cannot hang
  // on one) and drops the list.
  ~PortListReader();
  PortListReader(const PortListReader&) = delete;
  PortListReader& operator=(const PortListReader&) = delete;

  // The list, once the reading has ended; waits for that where it has not.
  std::vector<platform::PortInfo> Take();

 private:
  std::mutex m_lock;
  std::vector<platform::PortInfo> m_listed;
  std::thread m_thread;
};

}  // namespace fw::app

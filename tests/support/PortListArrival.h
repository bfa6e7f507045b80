// The main window reads the system's serial devices once it is on the
// screen and fills its port list when they are in. Tests that look at the
// list or the port object right after the start wait for that first.
#pragma once

#include <chrono>
#include <thread>

#include "platform/fake/FakeWindow.h"

namespace fw::testing {

// Delivers the window's news that the devices are in, once it has posted
// it (at most 10 s, for a machine that is very busy); false when none came.
inline bool DeliverPortList(platform::FakeDialogSession& session) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!session.Ended() && !session.Window().DevicesChangedPosted() &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return session.DeliverPosted();
}

}  // namespace fw::testing

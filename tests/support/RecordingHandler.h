// The dialog side of a window back end's tests: a handler that records what
// reaches it, in order, and never ends the dialog by itself; and how the
// tests compare and print the messages it records. Each back end says how
// it tells that its window is on the screen (`OnScreen`).
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/Window.h"
#include "res/resource.h"

namespace fw::platform {

// Found by argument-dependent lookup, so in the type's own namespace.
inline bool operator==(const WindowMessage& a, const WindowMessage& b) {
  return a.message == b.message && a.controlId == b.controlId && a.notify == b.notify;
}

inline void PrintTo(const WindowMessage& m, std::ostream* os) {
  static const char* const kMessages[] = {"Paint",   "QueryDragIcon",  "Command",    "Close",
                                          "Destroy", "DevicesChanged", "EndSession", "Shown"};
  static const char* const kNotify[] = {"None", "Clicked", "SelChange"};
  *os << kMessages[static_cast<int>(m.message)] << '(' << m.controlId << ", "
      << kNotify[static_cast<int>(m.notify)] << ')';
}

}  // namespace fw::platform

namespace fw::testing {

// `OnScreen` is a function object: bool(platform::Window&), whether the
// back end's window is visible.
template <class OnScreen>
class RecordingHandlerOn : public platform::DialogHandler {
 public:
  std::function<bool(platform::Window&)> onInit = [](platform::Window&) { return true; };
  std::function<bool(const platform::WindowMessage&, platform::Window&)> onMessage;

  void Attach(platform::Window* window) override {
    window_ = window;
    trace.push_back("attach");
  }
  bool OnInitDialog() override {
    trace.push_back("init");
    return onInit(*window_);
  }
  bool OnMessage(const platform::WindowMessage& m) override {
    if (depth_ != 0) ++nested;
    ++depth_;
    if (m.message == platform::Message::Paint) {
      ++paints;
    } else if (m.message == platform::Message::Shown) {
      ++shown;
      visibleAtShown = OnScreen{}(*window_);
    } else {
      messages.push_back(m);
    }
    if (m.message == platform::Message::Destroy) {
      trace.push_back("destroy");
      statusAtDestroy = window_->ItemText(IDC_STATUS);
      portsAtDestroy = window_->ListCount(IDC_PORT);
    }
    const bool handled = onMessage ? onMessage(m, *window_) : false;
    --depth_;
    return handled;
  }
  void Detach() override {
    trace.push_back("detach");
    window_ = nullptr;
  }

  std::vector<platform::WindowMessage> messages;  // everything but Paint and Shown
  std::vector<std::string> trace;
  int paints = 0;
  int shown = 0;
  bool visibleAtShown = false;
  int nested = 0;  // messages that arrived while another was being handled
  std::string statusAtDestroy;
  int portsAtDestroy = -1;

 private:
  platform::Window* window_ = nullptr;
  int depth_ = 0;
};

}  // namespace fw::testing

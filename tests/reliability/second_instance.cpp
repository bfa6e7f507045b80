// A second Funkwart for the exclusive-use test: the real application object,
// main window and port code, on the scripted window system instead of Qt,
// whose boxes would wait for a user. The window closes as soon as it has
// started (no user actions are scripted). Every error box it showed goes to
// standard output, one per line, as "caption: text" with line breaks as " | ".
//
// Usage: funkwart-second-instance <executable path; conf.ini goes beside it>
#include <iostream>
#include <string>

#include "app/ToolboxApp.h"
#include "platform/SerialDevice.h"
#include "platform/fake/FakeWindow.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " <executable path>\n";
    return 2;
  }
  fw::platform::FakeWindowSystem windows;
  const fw::app::DialogContext context{windows, fw::platform::SystemSerialDevices(), argv[1]};
  fw::app::theApp.Run(context);

  for (const fw::platform::FakeEvent& e : windows.Log()) {
    if (e.kind != fw::platform::FakeEvent::Kind::Box || e.box != fw::platform::BoxKind::Error) {
      continue;
    }
    std::string text = e.text;
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at)) {
      text.replace(at, 1, " | ");
    }
    std::cout << e.caption << ": " << text << "\n";
  }
  return windows.Faults().empty() ? 0 : 3;
}

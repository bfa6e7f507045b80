// A second Funkwart for the exclusive-use test: the real application object,
// main window and port code, on the scripted window system instead of Qt,
// whose boxes would wait for a user. The window closes as soon as it has
// started and filled its port list (no user actions are scripted). Its ports
// are COM1 and COM2 as the environment maps them; no device of the machine
// is listed. Every error box it showed goes to standard output, one per
// line, as "caption: text" with line breaks as " | ".
//
// Usage: funkwart-second-instance <executable path; conf.ini goes beside it>
#include <iostream>
#include <string>

#include "app/ToolboxApp.h"
#include "platform/fake/FakeWindow.h"
#include "res/resource.h"
#include "support/IsolatedDevices.h"
#include "support/PortListArrival.h"

namespace {

// A user who looks at the window until its port list is in, then closes it.
class ClosingOnceFilled final : public fw::platform::FakeWindowSystem {
 public:
  int RunModal(const fw::platform::DialogTemplate& tmpl,
               fw::platform::DialogHandler& handler) override {
    fw::platform::FakeDialogSession session(*this, tmpl, handler);
    fw::testing::DeliverPortList(session);
    if (!session.Ended()) session.Send({fw::platform::Message::Close});
    if (!session.Ended()) session.Window().EndDialog(fw::platform::kIdCancel);
    return session.Finish();
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " <executable path>\n";
    return 2;
  }
  ClosingOnceFilled windows;
  fw::testing::IsolatedDevices devices;
  const fw::app::DialogContext context{windows, devices, argv[1]};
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

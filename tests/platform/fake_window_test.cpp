// The scripted window system that dialog and transfer tests run on.
#include "platform/fake/FakeWindow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "res/MainDialog.h"
#include "res/resource.h"
#include "window_conformance.h"

namespace fw::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Logs what reaches it; reacts as the test says.
class ScriptedHandler : public DialogHandler {
 public:
  // Runs inside OnInitDialog, after "init" is traced and before the window is shown. Left empty,
  // it is skipped.
  std::function<void(Window&)> onInit;
  // Called for each message after its trace entry is written. It cannot change the answer:
  // OnMessage returns true whatever it does.
  std::function<void(const WindowMessage&, Window&)> onMessage;
  // Calls in the order they arrived. Nothing clears it, so a test that needs a clean trace takes a
  // new handler.
  std::vector<std::string> trace;

  // The callbacks get the window from here, so Attach must come before OnInitDialog and OnMessage,
  // both of which dereference the pointer unchecked.
  void Attach(Window* w) override {
    window = w;
    trace.push_back("attach");
  }
  bool OnInitDialog() override {
    trace.push_back("init");
    if (onInit) onInit(*window);
    return true;
  }
  bool OnMessage(const WindowMessage& m) override {
    switch (m.message) {
      case Message::Command:
        // The id is written in decimal after "command ", eight characters in all; the menu test
        // cuts that prefix off and reads the number back.
        trace.push_back("command " + std::to_string(m.controlId));
        break;
      case Message::Close:
        trace.push_back("close");
        break;
      case Message::Destroy:
        trace.push_back("destroy");
        break;
      case Message::DevicesChanged:
        trace.push_back("devices");
        break;
      case Message::EndSession:
        trace.push_back("end session");
        break;
      case Message::Shown:
        trace.push_back("shown");
        break;
      case Message::Paint:
      case Message::QueryDragIcon:
        // No expected trace contains "other", so one of these two messages would make the exact
        // trace comparisons fail.
        trace.push_back("other");
        break;
    }
    // The trace entry comes first, so a message whose callback ends the dialog still stands before
    // the "destroy" that follows from it, as in "command 1", "destroy".
    if (onMessage) onMessage(m, *window);
    return true;
  }
  void Detach() override { trace.push_back("detach"); }

  // Detach leaves the pointer set on purpose: the last misuse check calls the window through it
  // after the dialog has gone.
  Window* window = nullptr;
};

WindowMessage Click(int id) {
  return {Message::Command, id, Notify::Clicked};
}

// Each case fixes three things together: what RunModal returns, the full order of calls on the
// handler, and how many queued actions remain. The window is taken through "destroy" and "detach"
// whichever way the dialog ends.
TEST(FakeWindowSystem, RunModalPlaysUserActionsUntilTheDialogEnds) {
  struct Case {
    const char* what;
    std::vector<WindowMessage> actions;
    bool endOnClose;
    int result;
    std::vector<std::string> trace;
    // In the first case three clicks are queued and the second, OK, ends the dialog, so one is
    // left.
    std::size_t left;  // actions not played
  };
  const std::vector<Case> cases = {
      {"ends on OK; the rest stays queued",
       {Click(IDC_SEND), Click(kIdOk), Click(IDC_RECEIVE)},
       false,
       kIdOk,
       {"attach", "init", "shown", "command 1001", "command 1", "destroy", "detach"},
       1},
      {"queue runs dry: Close ends it",
       {Click(IDC_SEND)},
       true,
       kIdCancel,
       {"attach", "init", "shown", "command 1001", "close", "destroy", "detach"},
       0},
      {"not even Close ends it: Cancel",
       {},
       false,
       kIdCancel,
       {"attach", "init", "shown", "close", "destroy", "detach"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new window system and handler for each case keep queued actions, faults and trace entries
    // from reaching the next one.
    FakeWindowSystem windows;
    for (const WindowMessage& m : c.actions) windows.QueueUserAction(m);
    ScriptedHandler handler;
    handler.onMessage = [&c](const WindowMessage& m, Window& w) {
      if (m.message == Message::Command && m.controlId == kIdOk) w.EndDialog(kIdOk);
      // With endOnClose false nothing here calls EndDialog on Close, and RunModal must still come
      // back with kIdCancel instead of waiting.
      if (m.message == Message::Close && c.endOnClose) w.EndDialog(kIdCancel);
    };
    EXPECT_EQ(windows.RunModal(res::MainDialogTemplate(), handler), c.result);
    EXPECT_EQ(handler.trace, c.trace);
    EXPECT_EQ(windows.PendingUserActions(), c.left);
    EXPECT_THAT(windows.Faults(), IsEmpty());
  }
}

// Everything happens in onInit, before the window is shown. The boxes are answered and logged
// there all the same, and the test looks only at the answers and the log.
TEST(FakeWindowSystem, BoxAndFileDialogAnswersComeInTurn) {
  FakeWindowSystem windows;
  windows.QueueBoxAnswer(BoxResult::Cancel);
  windows.QueueBoxAnswer(BoxResult::Cancel);  // taken by the notice, which still says OK
  // Save and open answers wait in separate queues: the third save finds its own queue empty and
  // returns nullopt, while the path queued for the open dialog is still there for the call after
  // it.
  windows.QueueSaveAnswer("/tmp/a.m18");
  windows.QueueSaveAnswer(std::nullopt);
  windows.QueueOpenAnswer("/tmp/b.m22");
  // Used once the box queue is empty. The two queued answers go to the first question and the
  // notice, so "Noch einmal?" gets this one.
  windows.SetDefaultBoxAnswer(BoxResult::Cancel);

  std::vector<BoxResult> boxes;
  std::vector<std::optional<std::string>> files;
  ScriptedHandler handler;
  handler.onInit = [&](Window& w) {
    boxes.push_back(w.MessageBox("Weiter?", "Information", BoxKind::Question));
    boxes.push_back(w.MessageBox("Daten gespeichert.", "Information", BoxKind::Notice));
    windows.ErrorBox("COM1 kann nicht geöffnet werden.", "Error");  // takes no answer
    boxes.push_back(w.MessageBox("Noch einmal?", "Information", BoxKind::Question));
    const FileDialogRequest save{{{"MC18", "*.m18"}}, 1, "Modellxx.m18", false, {}};
    files.push_back(windows.SaveFileName(save));
    files.push_back(windows.SaveFileName(save));
    files.push_back(windows.SaveFileName(save));  // queue empty: cancelled
    files.push_back(windows.OpenFileName({{{"MC22", "*.m22"}, {"All", "*.*"}}, 1, "", true, {}}));
    // Ending the dialog during init means it is never shown, which is why the expected log has no
    // "shown" entry.
    w.EndDialog(kIdOk);
  };
  windows.RunModal(res::MainDialogTemplate(), handler);

  EXPECT_THAT(boxes, ElementsAre(BoxResult::Cancel, BoxResult::Ok, BoxResult::Cancel));
  EXPECT_THAT(files, ElementsAre("/tmp/a.m18", std::nullopt, std::nullopt, "/tmp/b.m22"));
  EXPECT_THAT(
      windows.DescribedLog(),
      ElementsAre("box Question Information: Weiter?", "box Notice Information: Daten gespeichert.",
                  "box Error Error: COM1 kann nicht geöffnet werden.",
                  "box Question Information: Noch einmal?", "save Modellxx.m18 [MC18 *.m18] 1",
                  "save Modellxx.m18 [MC18 *.m18] 1", "save Modellxx.m18 [MC18 *.m18] 1",
                  "open - [MC22 *.m22, All *.*] 1 must-exist"));
}

TEST(FakeWindowSystem, KeepsTheClassicListSemantics) {
  FakeWindowSystem windows;
  ScriptedHandler handler;
  // The session keeps the dialog open without a modal loop, so the checks can call the window
  // directly. It is declared after the window system and the handler it uses and is therefore
  // destroyed before them.
  FakeDialogSession session(windows, res::MainDialogTemplate(), handler);
  conformance::ClassicLists(session.Window());
  EXPECT_THAT(windows.Faults(), IsEmpty());
}

TEST(FakeWindowSystem, MenuEntriesAreChosenAsClicksOutsideATransfer) {
  FakeWindowSystem windows;
  ScriptedHandler handler;
  FakeDialogSession session(windows, res::MainDialogTemplate(), handler);
  FakeWindow& w = session.Window();
  conformance::MenuCommands(
      w, [&w] { return w.MenuEntries(); },
      [&session](std::size_t index) { session.ChooseMenuEntry(index); },
      [&handler] {
        // Rebuilt from the whole trace on each call, so the list holds all commands since the
        // session began: "command 1001" gives 1001, while "attach" or "shown" is passed over.
        std::vector<int> ids;
        for (const std::string& t : handler.trace) {
          if (t.starts_with("command ")) ids.push_back(std::stoi(t.substr(8)));
        }
        return ids;
      });
  // Indexes start at zero, so with two entries 0 and 1 are valid and 2 is refused with false,
  // without a fault.
  EXPECT_FALSE(session.ChooseMenuEntry(2)) << "no third entry";
  EXPECT_THAT(windows.Faults(), IsEmpty());
}

TEST(FakeWindowSystem, MergesDeviceChangesPostedFromOtherThreads) {
  FakeWindowSystem windows;
  ScriptedHandler handler;
  {
    // The inner block ends the session before the next post, which has to find the window already
    // gone.
    FakeDialogSession session(windows, res::MainDialogTemplate(), handler);
    conformance::PostedDevicesChanges(session.Window(), [&] {
      session.DeliverPosted();
      // Counts all "devices" entries so far, not just those from this delivery.
      return static_cast<int>(std::count(handler.trace.begin(), handler.trace.end(), "devices"));
    });
  }
  // A post after the window is gone is a misuse the fake reports.
  windows.CurrentWindow()->PostDevicesChanged();
  // Late posts have their own counter and do not appear among the faults, so both are checked.
  EXPECT_EQ(windows.CurrentWindow()->LatePosts(), 1);
  EXPECT_THAT(windows.Faults(), IsEmpty());
}

TEST(FakeWindowSystem, KeepsTheClassicProgressSemanticsAndLogsEveryCall) {
  FakeWindowSystem windows;
  ScriptedHandler handler;
  FakeDialogSession session(windows, res::MainDialogTemplate(), handler);
  FakeWindow& w = session.Window();
  conformance::ClassicProgress(w, [&w] {
    const FakeWindow::ProgressState p = w.Progress(IDC_PROGRESS);
    // The filled share of the bar: range 0..200 at position 50 gives 0.25. An empty range such as
    // 0..0 counts as 0.0, which avoids dividing by zero, and the cast keeps the division from
    // dropping the fraction.
    return p.high <= p.low ? 0.0 : static_cast<double>(p.pos - p.low) / (p.high - p.low);
  });
  // The log has the calls as made, not clamped.
  EXPECT_THAT(windows.DescribedLog(), ::testing::Contains("pos 1003 1000"));
  EXPECT_THAT(windows.DescribedLog(), ::testing::Contains("range 1003 0..0"));
}

TEST(FakeWindowSystem, StepByStepSession) {
  FakeWindowSystem windows;
  ScriptedHandler handler;
  handler.onInit = [](Window& w) { w.SetItemText(IDC_STATUS, "Funkwart Software."); };
  handler.onMessage = [](const WindowMessage& m, Window& w) {
    if (m.message == Message::Command && m.controlId == IDC_RECEIVE) {
      w.SetItemText(IDC_STATUS, "Übertragung vom Sender starten.");
    }
    if (m.message == Message::Command && m.controlId == kIdCancel) w.EndDialog(kIdCancel);
  };
  {
    // The constructor already takes the dialog through attach and init, so InitResult can be asked
    // at once and the text set in onInit is the first in the history.
    FakeDialogSession session(windows, res::MainDialogTemplate(), handler);
    EXPECT_TRUE(session.InitResult());
    EXPECT_TRUE(session.Send(Click(IDC_RECEIVE)));
    EXPECT_EQ(session.Window().ItemText(IDC_STATUS), "Übertragung vom Sender starten.");
    EXPECT_TRUE(session.Send(Click(kIdCancel)));
    EXPECT_TRUE(session.Ended());
    EXPECT_FALSE(session.Send(Click(IDC_SEND)));  // nothing reaches an ended dialog
    EXPECT_EQ(session.Finish(), kIdCancel);
    // The second call returns the stored result again; the trace below holds a single "destroy"
    // and "detach".
    EXPECT_EQ(session.Finish(), kIdCancel);  // only once
  }
  EXPECT_THAT(handler.trace, ElementsAre("attach", "init", "shown", "command 1000", "command 2",
                                         "destroy", "detach"));
  // The history of texts set on the control, oldest first, not just the current one.
  EXPECT_EQ(windows.TextsOf(IDC_STATUS),
            (std::vector<std::string>{"Funkwart Software.", "Übertragung vom Sender starten."}));
}

TEST(FakeWindowSystem, ScriptedCancelDuringATransfer) {
  FakeWindowSystem windows;
  // Two calls of ProcessEvents inside the transfer pass without a cancel and the third raises it.
  // The request then stays up until the transfer ends.
  windows.CancelTransferAfter(2);
  int hookCalls = 0;
  windows.OnProcessEvents([&hookCalls](FakeWindow&) { ++hookCalls; });
  ScriptedHandler handler;
  FakeDialogSession session(windows, res::MainDialogTemplate(), handler);
  Window& w = session.Window();

  // Not counted towards the two. If it were, the cancel would already show at the second call in
  // the loop.
  w.ProcessEvents();  // outside a transfer: never a cancel
  w.BeginTransfer();
  std::vector<bool> seen;
  for (int i = 0; i < 4; ++i) {
    w.ProcessEvents();
    seen.push_back(w.CancelRequested());
  }
  w.EndTransfer();
  EXPECT_THAT(seen, ElementsAre(false, false, true, true));
  // The hook runs for each ProcessEvents, in a transfer or not: one before it and four inside.
  EXPECT_EQ(hookCalls, 5);

  // The next transfer starts afresh.
  w.BeginTransfer();
  EXPECT_FALSE(w.CancelRequested());
  w.EndTransfer();
  EXPECT_THAT(windows.DescribedLog(), ElementsAre("shown", "begin transfer", "end transfer",
                                                  "begin transfer", "end transfer"));
  EXPECT_THAT(windows.Faults(), IsEmpty());
}

TEST(FakeWindowSystem, ReportsMisuseOfTheSeam) {
  struct Case {
    const char* what;
    std::function<void(FakeWindowSystem&, Window&)> act;
    // Parts of the expected fault texts, in the order reported. Number and order must match
    // exactly, so an extra fault fails the case.
    std::vector<const char*> faults;
  };
  const std::vector<Case> cases = {
      {"unknown control",
       [](FakeWindowSystem&, Window& w) { w.SetItemText(4711, "x"); },
       {"unknown control 4711"}},
      {"list call on a button",
       [](FakeWindowSystem&, Window& w) { w.ListAddString(IDC_SEND, "x"); },
       {"a button"}},
      {"progress call on a list",
       [](FakeWindowSystem&, Window& w) { w.ProgressSetPos(IDC_PORT, 1); },
       {"a list"}},
      {"transfer never ended",
       [](FakeWindowSystem&, Window& w) { w.BeginTransfer(); },
       {"ended inside a transfer"}},
      {"another thread",
       [](FakeWindowSystem& s, Window&) {
         // One call breaks two rules, wrong thread and window not yet shown, hence two faults. The
         // join makes sure both are recorded before the dialog ends and the faults are read.
         std::thread t([&s] { s.ErrorBox("x", "Error"); });
         t.join();
       },
       {"thread other than the user-interface thread", "before its window was shown"}},
      // A box from OnInitDialog would stand alone on the desktop, before
      // the window it speaks for.
      {"error box before the window is shown",
       [](FakeWindowSystem& s, Window&) { s.ErrorBox("x", "Error"); },
       {"error box before its window was shown"}},
      {"message box before the window is shown",
       [](FakeWindowSystem&, Window& w) { w.MessageBox("x", "Information", BoxKind::Notice); },
       {"a box before its window was shown"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeWindowSystem windows;
    ScriptedHandler handler;
    handler.onInit = [&](Window& w) {
      c.act(windows, w);
      // Ends the dialog while it is still in init. For the case that only begins a transfer, this
      // call is what brings out the fault.
      w.EndDialog(kIdOk);
    };
    windows.RunModal(res::MainDialogTemplate(), handler);
    std::vector<::testing::Matcher<const std::string&>> expected;
    for (const char* f : c.faults) expected.push_back(HasSubstr(f));
    EXPECT_THAT(windows.Faults(), ElementsAreArray(expected));
  }

  // Once the window is shown, boxes are what it is for.
  {
    FakeWindowSystem windows;
    ScriptedHandler handler;
    handler.onMessage = [&](const WindowMessage& m, Window& w) {
      // Without this filter the boxes would open again for the Close and Destroy messages that
      // follow, and the exact log below would not match.
      if (m.message != Message::Shown) return;
      windows.ErrorBox("x", "Error");
      w.MessageBox("y", "Information", BoxKind::Notice);
    };
    windows.RunModal(res::MainDialogTemplate(), handler);
    EXPECT_THAT(windows.DescribedLog(),
                ElementsAre("shown", "box Error Error: x", "box Notice Information: y"));
    EXPECT_THAT(windows.Faults(), IsEmpty());
  }

  // A window used after Detach is reported, not a crash.
  FakeWindowSystem windows;
  ScriptedHandler handler;
  windows.QueueUserAction(Click(kIdOk));
  handler.onMessage = [](const WindowMessage& m, Window& w) {
    if (m.message == Message::Command) w.EndDialog(kIdOk);
  };
  windows.RunModal(res::MainDialogTemplate(), handler);
  // RunModal has returned and Detach has run, so this call must leave exactly one fault and do
  // nothing worse.
  handler.window->SetItemText(IDC_STATUS, "zu spät");
  EXPECT_THAT(windows.Faults(), ElementsAre(HasSubstr("after the window was detached")));
}

}  // namespace
}  // namespace fw::platform

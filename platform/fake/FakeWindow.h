// A scripted window system for tests of dialog and transfer logic, without
// Qt. It keeps the controls' state, logs what a test wants to assert, and
// answers boxes and file dialogs from queues the test fills.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Window.h"

namespace fw::platform {

struct FakeEvent {
  enum class Kind {
    ItemText,       // id, text
    ProgressRange,  // id, low, high
    ProgressPos,    // id, low = the position as passed
    Box,            // text, caption, box (ErrorBox too, as BoxKind::Error)
    SaveDialog,     // request
    OpenDialog,     // request
    Help,
    BeginTransfer,
    EndTransfer,
    Shown,  // the window came on the screen (after OnInitDialog)
  };
  Kind kind = Kind::Help;
  int id = 0;
  int low = 0;
  int high = 0;
  std::string text;
  std::string caption;
  BoxKind box = BoxKind::Notice;
  FileDialogRequest request;
};

// One line per event, e.g. "text 1007 Daten gespeichert.", "pos 1003 5",
// "box Question Information: Bitte ...", "save Modellxx.m18 [MC18 *.m18] 1".
std::string Describe(const FakeEvent& event);
void PrintTo(const FakeEvent& event, std::ostream* os);

class FakeWindowSystem;

// The window of one run. It lives as long as its FakeWindowSystem, so that
// a handler using it after Detach is reported instead of crashing.
class FakeWindow : public Window {
 public:
  FakeWindow(FakeWindowSystem& system, const DialogTemplate& tmpl);

  int ListAddString(int id, std::string_view text) override;
  void ListDeleteString(int id, int index) override;
  void ListSetCurSel(int id, int index) override;
  int ListGetCurSel(int id) const override;
  int ListCount(int id) const override;
  std::string ListText(int id, int index) const override;
  void ProgressSetRange(int id, int low, int high) override;
  void ProgressSetPos(int id, int pos) override;
  void SetItemText(int id, std::string_view text) override;
  std::string ItemText(int id) const override;
  void SetItemToolTip(int id, std::string_view text) override;
  std::string ItemToolTip(int id) const;
  void SetIcon(IconHandle icon, bool big) override;
  void AddMenuCommand(int id, std::string_view text) override;
  bool IsIconic() const override { return m_iconic; }
  void PaintIconCentered(IconHandle icon) override;
  BoxResult MessageBox(std::string_view text, std::string_view caption, BoxKind kind) override;
  void EndDialog(int result) override;
  void BeginTransfer() override;
  void EndTransfer() override;
  void ProcessEvents() override;
  bool CancelRequested() const override { return m_cancelRequested; }
  void PostDevicesChanged() override;

  // ---- for the test ----
  // The bar as it would be drawn: the position clamped into the range.
  struct ProgressState {
    int low = 0;
    int high = 100;
    int pos = 0;
  };
  ProgressState Progress(int id) const;
  std::vector<std::string> ListEntries(int id) const;
  // The texts of the window's menu, in the order the user sees them.
  std::vector<std::string> MenuEntries() const;
  bool Ended() const { return m_ended; }
  int Result() const { return m_result; }
  bool InTransfer() const { return m_inTransfer; }
  // On the screen: OnInitDialog has returned and the dialog did not end in it.
  bool Shown() const { return m_shown; }
  void SetIconic(bool iconic) { m_iconic = iconic; }
  IconHandle BigIcon() const { return m_bigIcon; }
  IconHandle SmallIcon() const { return m_smallIcon; }
  IconHandle PaintedIcon() const { return m_paintedIcon; }
  // Escape or the close box during a transfer.
  void RequestCancel() { m_cancelRequested = true; }
  // A DevicesChanged message waits for delivery.
  bool DevicesChangedPosted() const { return m_devicesChangedPosted; }
  // Posts that came after the window was detached: each one a misuse.
  int LatePosts() const { return m_latePosts; }

 private:
  friend class FakeWindowSystem;
  friend class FakeDialogSession;

  struct Control {
    ControlKind kind = ControlKind::Edit;
    bool sorted = false;
    std::string text;
    std::string toolTip;
    std::vector<std::string> items;
    int selected = -1;
    ProgressState progress;
  };

  Control* Find(int id, ControlKind kind, const char* operation);
  const Control* Find(int id, ControlKind kind, const char* operation) const;
  Control* FindAny(int id, const char* operation);
  const Control* FindAny(int id, const char* operation) const;
  void Check(const char* operation) const;

  FakeWindowSystem& m_system;
  std::map<int, Control> m_controls;
  std::vector<std::pair<int, std::string>> m_menu;  // id and text of each entry
  bool m_attached = false;
  bool m_shown = false;
  bool m_ended = false;
  int m_result = kIdCancel;
  bool m_iconic = false;
  bool m_inTransfer = false;
  bool m_cancelRequested = false;
  int m_processEventsInTransfer = 0;
  IconHandle m_bigIcon = nullptr;
  IconHandle m_smallIcon = nullptr;
  IconHandle m_paintedIcon = nullptr;
  std::atomic<bool> m_devicesChangedPosted{false};
  std::atomic<bool> m_detached{false};
  std::atomic<int> m_latePosts{0};
};

// Drives one dialog step by step: Attach, OnInitDialog and (unless it ended
// the dialog) Shown on construction, then single messages, then Destroy and Detach in Finish (or on
// destruction).
class FakeDialogSession {
 public:
  FakeDialogSession(FakeWindowSystem& system, const DialogTemplate& tmpl, DialogHandler& handler);
  ~FakeDialogSession();
  FakeDialogSession(const FakeDialogSession&) = delete;
  FakeDialogSession& operator=(const FakeDialogSession&) = delete;

  bool InitResult() const { return m_initResult; }
  // Sends one message; false (and nothing sent) once the dialog has ended.
  bool Send(const WindowMessage& message);
  // Delivers a posted DevicesChanged message, as the event loop would; false
  // when none was waiting.
  bool DeliverPosted();
  // The user chooses the menu entry at `index`, as MenuEntries lists them:
  // false (and nothing sent) when there is none, or a transfer runs.
  bool ChooseMenuEntry(std::size_t index);
  FakeWindow& Window() { return *m_window; }
  bool Ended() const { return m_window->Ended(); }
  // Destroy, then Detach; the dialog's result. Only the first call acts.
  int Finish();

 private:
  FakeWindowSystem& m_system;
  DialogHandler& m_handler;
  FakeWindow* m_window;
  bool m_initResult = false;
  bool m_finished = false;
};

class FakeWindowSystem : public WindowSystem {
 public:
  FakeWindowSystem();
  ~FakeWindowSystem() override;

  // ---- WindowSystem ----
  // Attach, OnInitDialog, Shown, then the queued user actions one by one until the
  // dialog ends; a posted message is delivered before each action. Queue run dry: Close, and if
  // even that does not end it, the run ends with kIdCancel. Then Destroy and Detach.
  int RunModal(const DialogTemplate& tmpl, DialogHandler& handler) override;
  void ErrorBox(std::string_view text, std::string_view caption) override;
  std::optional<std::string> SaveFileName(const FileDialogRequest& request) override;
  std::optional<std::string> OpenFileName(const FileDialogRequest& request) override;
  IconHandle LoadIcon(int resourceId) override;
  void ShowHelp() override;

  // ---- the script ----
  void QueueUserAction(const WindowMessage& message) { m_actions.push_back(message); }
  // One answer per box shown through Window::MessageBox, question or not
  // (a box with OK alone returns OK whatever was queued); ErrorBox takes
  // none. An empty queue gives the default answer (OK unless set).
  void QueueBoxAnswer(BoxResult answer) { m_boxAnswers.push_back(answer); }
  void SetDefaultBoxAnswer(BoxResult answer) { m_defaultBoxAnswer = answer; }
  // nullopt: the user cancels the dialog. An empty queue cancels too.
  void QueueSaveAnswer(std::optional<std::string> path) {
    m_saveAnswers.push_back(std::move(path));
  }
  void QueueOpenAnswer(std::optional<std::string> path) {
    m_openAnswers.push_back(std::move(path));
  }
  // The user presses Escape during a transfer once ProcessEvents has been
  // called this many times within it (0: at the first call).
  void CancelTransferAfter(int processEventsCalls) { m_cancelAfter = processEventsCalls; }
  // No cancel during later transfers.
  void NoCancel() { m_cancelAfter.reset(); }
  // Runs at every ProcessEvents call, e.g. to feed a fake serial line.
  void OnProcessEvents(std::function<void(FakeWindow&)> hook) { m_processHook = std::move(hook); }

  // ---- what happened ----
  const std::vector<FakeEvent>& Log() const { return m_log; }
  std::vector<std::string> DescribedLog() const;
  // Texts set on one control, in order.
  std::vector<std::string> TextsOf(int id) const;
  void ClearLog() { m_log.clear(); }
  std::size_t PendingUserActions() const { return m_actions.size(); }
  std::size_t PendingBoxAnswers() const { return m_boxAnswers.size(); }
  // Answers for file dialogs that no dialog has taken yet.
  std::size_t PendingFileAnswers() const { return m_saveAnswers.size() + m_openAnswers.size(); }
  void ClearFileAnswers() {
    m_saveAnswers.clear();
    m_openAnswers.clear();
  }
  int ProcessEventsCalls() const { return m_processEventsCalls; }
  // Misuse of the seam: unknown control ids, a control of the wrong kind,
  // calls after Detach or from another thread. Empty when all was well.
  const std::vector<std::string>& Faults() const { return m_faults; }
  // The window of the last run started; nullptr before the first.
  FakeWindow* CurrentWindow() { return m_windows.empty() ? nullptr : m_windows.back().get(); }

 private:
  friend class FakeWindow;
  friend class FakeDialogSession;

  void Record(FakeEvent event) { m_log.push_back(std::move(event)); }
  void Fault(std::string what) { m_faults.push_back(std::move(what)); }
  void CheckThread(const char* operation);
  BoxResult NextBoxAnswer();

  std::thread::id m_uiThread;
  std::vector<std::unique_ptr<FakeWindow>> m_windows;  // every run's, kept to the end
  std::deque<WindowMessage> m_actions;
  std::deque<BoxResult> m_boxAnswers;
  BoxResult m_defaultBoxAnswer = BoxResult::Ok;
  std::deque<std::optional<std::string>> m_saveAnswers;
  std::deque<std::optional<std::string>> m_openAnswers;
  std::optional<int> m_cancelAfter;
  std::function<void(FakeWindow&)> m_processHook;
  std::vector<FakeEvent> m_log;
  std::vector<std::string> m_faults;
  int m_processEventsCalls = 0;
  int m_icon = 0;  // the address is the handle
};

}  // namespace fw::platform

// Window seam: the only way the program reaches the window system.
//
// Contract
// - Every call is made on the user-interface thread, but for
//   Window::PostDevicesChanged, which any thread may make.
// - A dialog is described by a DialogTemplate (positions and sizes in dialog
//   units) and run modally by WindowSystem::RunModal with a DialogHandler,
//   which receives the window's messages one at a time, each handled to its
//   end before the next. Only DevicesChanged and EndSession may come while a
//   handler waits inside ProcessEvents or a box; that handler's own run
//   goes on afterwards.
// - Shown comes once, after OnInitDialog, when the window is on the screen:
//   a box that OnInitDialog has to give waits for it, so that the box has
//   its window to stand over and the user sees which program speaks.
// - Texts are UTF-8 and are shown exactly as given.
// - Lists: appending to a sorted list keeps it sorted; deleting index 0 of an
//   empty list does nothing; GetCurSel gives -1 when nothing is selected.
// - Progress bars follow the classic semantics: positions low..high span the
//   bar, a position above high shows it full, below low empty, and a range
//   0..0 shows an empty bar (never a busy indicator).
// - SetItemText and ProgressSetPos show their change at once, also when the
//   caller runs a long loop inside a handler. Only a change a person could
//   see is drawn: the same text again draws nothing, and a bar is drawn
//   anew only when its filled length changes. A step forward that comes
//   within a screen frame of the bar's last drawing shows when that frame
//   is over: with the window's next call (a later position, ProcessEvents)
//   or when the event loop runs again. A step back, an empty and a full bar,
//   and the first position after ProgressSetRange show at once.
// - The window's menu: entries added with AddMenuCommand stand in the menu
//   the window system gives the window (on Windows the caption's system
//   menu, elsewhere the window's context menu), in the order added and after
//   the system's own. Choosing one sends Command with its id and Clicked, as
//   a button does, once the menu has closed; during a transfer it does nothing.
// - Boxes: a question box (OK and Cancel), a warning box (OK and Cancel,
//   Cancel the default), a yes-no box (Yes and No, No the default) and a
//   notice box (OK) belong to the window. The error box and the file dialogs
//   belong to the dialog that runs and are modal to it, so that nothing else
//   can be started or ended while one is open; with no dialog running they
//   stand alone.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fw::platform {

// ---- dialog templates ----

enum class ControlKind { DefPushButton, PushButton, GroupBox, Progress, Edit, ComboBox };

namespace style {
inline constexpr std::uint32_t kTabStop = 1u << 0;
inline constexpr std::uint32_t kReadOnly = 1u << 1;
inline constexpr std::uint32_t kBorder = 1u << 2;
inline constexpr std::uint32_t kAutoHScroll = 1u << 3;
inline constexpr std::uint32_t kDropDownList = 1u << 4;
inline constexpr std::uint32_t kSort = 1u << 5;
inline constexpr std::uint32_t kVScroll = 1u << 6;
inline constexpr std::uint32_t kSmooth = 1u << 7;
// window styles of the dialog itself
inline constexpr std::uint32_t kPopup = 1u << 16;
inline constexpr std::uint32_t kVisible = 1u << 17;
inline constexpr std::uint32_t kCaption = 1u << 18;
inline constexpr std::uint32_t kSysMenu = 1u << 19;
inline constexpr std::uint32_t kModalFrame = 1u << 20;
inline constexpr std::uint32_t kSetFont = 1u << 21;
inline constexpr std::uint32_t kExAppWindow = 1u << 24;  // own task-bar entry
}  // namespace style

struct ControlTemplate {
  int id;  // -1: a control nobody addresses (group box)
  ControlKind kind;
  std::string_view text;
  int x, y, cx, cy;  // dialog units; a combo box's cy is its opened list
  std::uint32_t style;
};

struct DialogTemplate {
  int id;
  std::string_view caption;
  std::string_view fontName;
  int pointSize;
  int cx, cy;  // dialog units
  std::uint32_t style;
  std::span<const ControlTemplate> controls;  // template order = tab order
};

// ---- messages ----

enum class Message {
  Paint,
  QueryDragIcon,
  Command,
  Close,
  Destroy,
  DevicesChanged,  // posted through Window::PostDevicesChanged
  EndSession,      // the process may be ended once this is handled
  Shown,           // the window is on the screen for the first time
};
enum class Notify { None, Clicked, SelChange };

struct WindowMessage {
  Message message;
  int controlId = 0;
  Notify notify = Notify::None;
};

inline constexpr int kIdOk = 1;
inline constexpr int kIdCancel = 2;
inline constexpr int kIdHelp = 57670;

// ---- boxes and file dialogs ----

enum class BoxKind {
  Question,  // OK and Cancel, information icon, owned by the window
  Warning,   // OK and Cancel with Cancel the default, warning icon, owned by the window
  Notice,    // OK, information icon, owned by the window
  Error,     // OK, stop icon, owned by the running dialog
  YesNo,     // Yes and No with No the default, warning icon, owned by the window
};

enum class BoxResult { Ok = 1, Cancel = 2, Yes = 6, No = 7 };

struct FileFilter {
  std::string description;
  std::string pattern;
};

struct FileDialogRequest {
  std::vector<FileFilter> filters;
  int filterIndex = 1;        // 1-based, as the classic dialog counts
  std::string initialName;    // pre-filled name (saving); empty when opening
  bool mustExist = false;     // opening: existing file in an existing folder
  std::string initialFolder;  // where the dialog starts; empty: where the system likes
};

using IconHandle = const void*;

// ---- the open dialog window ----

class Window {
 public:
  virtual ~Window() = default;

  virtual int ListAddString(int id, std::string_view text) = 0;  // appends (sorted list: in order)
  virtual void ListDeleteString(int id, int index) = 0;          // removes an entry if present
  virtual void ListSetCurSel(int id, int index) = 0;             // shows that entry as selected
  virtual int ListGetCurSel(int id) const = 0;                   // selected index or -1
  virtual int ListCount(int id) const = 0;                       // number of entries
  virtual std::string ListText(int id, int index) const = 0;     // text of one entry
  virtual void ProgressSetRange(int id, int low, int high) = 0;  // low..high span the bar
  virtual void ProgressSetPos(int id, int pos) = 0;              // shows pos (see above)
  virtual void SetItemText(int id, std::string_view text) = 0;   // shows text at once
  virtual std::string ItemText(int id) const = 0;                // current text of a control
  virtual void SetItemToolTip(int id, std::string_view text) = 0;  // empty: no tooltip
  virtual void SetIcon(IconHandle icon, bool big) = 0;             // caption and task-bar icon
  virtual void AddMenuCommand(int id, std::string_view text) = 0;  // an entry of the window's menu
  virtual bool IsIconic() const = 0;                               // minimised?
  virtual void PaintIconCentered(IconHandle icon) = 0;             // draws icon mid-client
  virtual BoxResult MessageBox(std::string_view text, std::string_view caption, BoxKind kind) = 0;
  virtual void EndDialog(int result) = 0;  // ends the modal run

  // A transfer runs inside a handler. Between BeginTransfer and EndTransfer
  // every click and key aimed at the window's controls is swallowed (nothing
  // replays afterwards), while Escape and the close box only set the cancel
  // request instead of ending the dialog.
  virtual void BeginTransfer() = 0;
  virtual void EndTransfer() = 0;
  // Lets the window repaint and answer the desktop's liveness check; a
  // transfer calls it at least every 100 ms.
  virtual void ProcessEvents() = 0;
  // Escape or the close box was used since BeginTransfer.
  virtual bool CancelRequested() const = 0;

  // Any thread: queues a DevicesChanged message for the handler, delivered
  // on the user-interface thread like input. Posts that meet one still
  // waiting merge into it. The caller stops posting before it has handled
  // Destroy.
  virtual void PostDevicesChanged() = 0;
};

// ---- the dialog's side ----

class DialogHandler {
 public:
  virtual ~DialogHandler() = default;
  // The window exists; its controls can be addressed from now on.
  virtual void Attach(Window* window) = 0;
  virtual bool OnInitDialog() = 0;
  // A message for the dialog. The back end sends Command kIdOk for the
  // default button and Enter, Command kIdCancel for Escape, Close for the
  // close box, Command kIdHelp for F1, Paint before it paints and Destroy
  // once after EndDialog while the controls still exist. The dialog does all
  // default handling itself (ending on OK and Cancel); false only means that
  // the window system's own painting applies.
  // EndSession: the session ends (logoff, shutdown) and the system ends the
  // process as soon as the window has answered, without waiting for a
  // running handler to stop. The back end sends it then, whatever runs,
  // also inside ProcessEvents or a box of a running handler, unless Destroy
  // has been sent. The handler keeps at once what it keeps at its end and
  // touches nothing a running handler uses; the dialog ends as "Beenden"
  // ends it where there is still time. Where the system leaves the program
  // time to end (a signal on Linux), the back end ends the dialog as
  // "Beenden" does and sends no EndSession.
  virtual bool OnMessage(const WindowMessage& message) = 0;
  // The window is gone; no control may be addressed any more.
  virtual void Detach() = 0;
};

// ---- the window system ----

// What the help command shows. The program names itself; a back end is
// handed this and only shows it. iconResource 0: the information icon.
struct HelpBox {
  std::string caption;
  std::string text;
  int iconResource = 0;
};

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  // Creates the window, runs it until EndDialog, sends Destroy, returns the result.
  virtual int RunModal(const DialogTemplate& tmpl, DialogHandler& handler) = 0;
  // An error box: text, caption, stop icon, OK; modal to the running dialog.
  virtual void ErrorBox(std::string_view text, std::string_view caption) = 0;
  // Save dialog: the chosen full path, or nothing when cancelled.
  virtual std::optional<std::string> SaveFileName(const FileDialogRequest& request) = 0;
  // Open dialog: the chosen full path, or nothing when cancelled.
  virtual std::optional<std::string> OpenFileName(const FileDialogRequest& request) = 0;
  // An icon resource; valid while the process runs.
  virtual IconHandle LoadIcon(int resourceId) = 0;
  // The help command: the HelpBox the back end was handed.
  virtual void ShowHelp() = 0;
};

}  // namespace fw::platform

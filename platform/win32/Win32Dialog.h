// One dialog built from a template: the dialog-manager window the user sees
// and the Window its handler talks to. Private to platform/win32 and its
// tests.
#pragma once

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ProgressState.h"
#include "platform/Window.h"

// After the seam: <windows.h> renames MessageBox and LoadIcon by macro, and
// the seam's methods keep their names.
#include <windows.h>
#undef MessageBox
#undef LoadIcon

namespace fw::platform::win32 {

// What LoadIcon hands out: one resource at the two sizes the window shows.
struct IconPair {
  HICON big = nullptr;
  HICON small = nullptr;
};

// The message the port watch posts from its thread.
inline constexpr UINT kDevicesChangedMessage = WM_APP + 1;
// Posted to itself at WM_INITDIALOG: the dialog manager shows the window
// before its modal loop takes the first posted message. An ended dialog
// sends nothing for it.
inline constexpr UINT kShownMessage = WM_APP + 2;

class Win32Dialog final : public Window {
 public:
  Win32Dialog(const DialogTemplate& tmpl, DialogHandler& handler);
  ~Win32Dialog() override;
  Win32Dialog(const Win32Dialog&) = delete;
  Win32Dialog& operator=(const Win32Dialog&) = delete;

  // Attach, OnInitDialog, the modal run, Destroy, Detach; the result.
  int Run();
  // The session ends (logoff, shutdown): a transfer is cancelled, open boxes
  // and file dialogs are closed as if cancelled, and once no handler runs
  // any more the dialog ends as "Beenden" ends it.
  void RequestEnd();

  HWND Hwnd() const { return m_hwnd; }
  HWND Control(int id) const;

  // Window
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
  void SetIcon(IconHandle icon, bool big) override;
  void AddMenuCommand(int id, std::string_view text) override;
  bool IsIconic() const override;
  void PaintIconCentered(IconHandle icon) override;
  BoxResult MessageBox(std::string_view text, std::string_view caption, BoxKind kind) override;
  void EndDialog(int result) override;
  void BeginTransfer() override;
  void EndTransfer() override;
  void ProcessEvents() override;
  bool CancelRequested() const override;
  void PostDevicesChanged() override;

 private:
  static constexpr UINT_PTR kProgressTimer = 1;  // a waiting position is due
  static constexpr UINT_PTR kEndTimer = 2;       // an end request tries again

  static INT_PTR CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  INT_PTR Handle(UINT msg, WPARAM wp, LPARAM lp);
  BOOL InitDialog(HWND hwnd);
  bool Send(const WindowMessage& message);
  void SendDestroy();
  void OnCommand(WPARAM wp, LPARAM lp);
  // A command of the system menu: true when it was one of ours.
  bool OnSysCommand(WPARAM wp);
  INT_PTR OnPaint();
  // Input aimed at this window or its controls, dropped during a transfer.
  bool IsOwnInput(const MSG& msg) const;
  bool IsCombo(int id) const;
  void SelectQuietly(HWND combo, int index);
  // The opened list as wide as its widest entry, never narrower than the box.
  void FitDroppedWidth(HWND combo);
  void ShowProgress(int id);
  void ShowDueProgress();
  void ArmProgressTimer(std::chrono::nanoseconds wait);
  // One step of an end request; comes back until no handler runs.
  void PursueEnd();

  const DialogTemplate& m_template;
  DialogHandler& m_handler;
  HWND m_hwnd = nullptr;
  HWND m_toolTip = nullptr;
  std::map<int, HWND> m_controls;
  std::map<int, ControlKind> m_kinds;
  std::map<int, ProgressState> m_progress;
  std::set<int> m_toolTips;  // controls that have one
  // The commands added to the system menu, by their place among them.
  std::vector<int> m_menuCommands;
  const IconPair* m_icon = nullptr;
  const IconPair* m_pendingIcon = nullptr;

  int m_depth = 0;       // messages being handled right now
  bool m_ended = false;  // EndDialog was called
  bool m_destroySent = false;
  int m_result = kIdCancel;
  bool m_inTransfer = false;
  bool m_cancelRequested = false;
  bool m_painting = false;  // inside WM_PAINT: the handler may draw
  bool m_paintedByHandler = false;
  bool m_progressTimer = false;
  bool m_endRequested = false;
  std::atomic<bool> m_devicesChangedPosted{false};
};

}  // namespace fw::platform::win32

// One dialog built from a template: the QDialog the user sees and the
// Window its handler talks to.
#pragma once

#include <QDialog>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "platform/ProgressState.h"
#include "platform/Window.h"
#include "platform/qt/WindowQt.h"

class QAction;
class QComboBox;
class QIcon;
class QProgressBar;
class QPushButton;
class QTimer;

namespace fw::platform {

class QtDialog final : public QDialog, public Window {
 public:
  QtDialog(const DialogTemplate& tmpl, DialogHandler& handler);
  ~QtDialog() override;
  QtDialog(const QtDialog&) = delete;
  QtDialog& operator=(const QtDialog&) = delete;

  // Attach, OnInitDialog, the modal run, Destroy, Detach; the result.
  int Run();
  // The program is told to end (a signal, the desktop's logout): a transfer
  // is cancelled, open boxes and file dialogs are closed as if cancelled,
  // and once no handler runs any more the dialog ends as "Beenden" ends it.
  void RequestEnd();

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

 protected:
  void reject() override;
  void closeEvent(QCloseEvent* event) override;
  // The window's menu: what AddMenuCommand added, where the pointer is.
  void contextMenuEvent(QContextMenuEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // What was posted from other threads, on the window's thread.
  void DeliverPosted();
  void Build(const DialogTemplate& tmpl);
  bool Send(const WindowMessage& message);
  void ShowProgress(int id);
  // Shows every waiting position whose frame is over.
  void ShowDueProgress();
  bool BelongsToThisWindow(const QObject* object) const;
  QComboBox* Combo(int id) const;
  void SelectQuietly(QComboBox* combo, int index);
  // One step of an end request; comes back until no handler runs.
  void PursueEnd();
  void FitComboText(QComboBox* combo);

  DialogHandler& m_handler;
  DialogBaseUnits m_base;
  std::map<int, QWidget*> m_controls;
  // Classic progress state: what the caller set, not what Qt stores.
  std::map<int, ProgressState> m_progress;
  std::set<int> m_sortedLists;
  // Tooltips the program set; a list's tooltip adds them to its cut-off text.
  std::map<QWidget*, QString> m_toolTips;
  std::vector<QAction*> m_menuActions;  // owned by the dialog
  QPushButton* m_defaultButton = nullptr;
  QWidget* m_firstTabStop = nullptr;
  QTimer* m_progressTimer = nullptr;

  int m_depth = 0;        // messages being handled right now
  int m_quietCombos = 0;  // > 0 while we change a list ourselves
  bool m_ended = false;   // EndDialog was called
  int m_result = kIdCancel;
  bool m_inTransfer = false;
  bool m_cancelRequested = false;
  bool m_painting = false;  // inside paintEvent, the handler may draw
  const QIcon* m_pendingIcon = nullptr;
  std::atomic<bool> m_devicesChangedPosted{false};
  // Posts from other threads come through this pipe, watched on the
  // window's thread: a hand-over the thread checkers can follow, where
  // Qt's own cross-thread queue goes through locks they cannot see.
  int m_postPipe[2] = {-1, -1};
  bool m_endRequested = false;
};

}  // namespace fw::platform

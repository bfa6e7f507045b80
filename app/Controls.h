// Thin control objects bound to a dialog's controls by data exchange. They
// hold no state of their own: every call goes to the window by control id.
#pragma once

#include <string>
#include <string_view>

#include "platform/Window.h"

namespace fw::app {

class CWndControl {
 public:
  void Attach(platform::Window* window, int id) {
    m_window = window;
    m_id = id;
  }
  void Detach() { m_window = nullptr; }
  bool IsAttached() const { return m_window != nullptr; }
  int GetDlgCtrlID() const { return m_id; }

 protected:
  platform::Window* m_window = nullptr;
  int m_id = 0;
};

class CComboBox : public CWndControl {
 public:
  static constexpr int kErr = -1;
  int AddString(std::string_view text) { return m_window->ListAddString(m_id, text); }
  void DeleteString(int index) { m_window->ListDeleteString(m_id, index); }
  void SetCurSel(int index) { m_window->ListSetCurSel(m_id, index); }
  int GetCurSel() const { return m_window->ListGetCurSel(m_id); }
  int GetCount() const { return m_window->ListCount(m_id); }
  std::string GetLBText(int index) const { return m_window->ListText(m_id, index); }
};

class CProgressCtrl : public CWndControl {
 public:
  void SetRange32(int low, int high) { m_window->ProgressSetRange(m_id, low, high); }
  void SetPos(int pos) { m_window->ProgressSetPos(m_id, pos); }
};

class CButton : public CWndControl {};

}  // namespace fw::app

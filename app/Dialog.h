// A modal dialog over the window seam: data exchange, a message map per
// dialog class, and the default handling of OK, Cancel, Close and Help.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <variant>

#include "app/Controls.h"
#include "platform/Window.h"

namespace fw::app {

class CDataExchange {
 public:
  CDataExchange(platform::Window* window, bool saveAndValidate)
      : m_window(window), m_bSaveAndValidate(saveAndValidate) {}
  platform::Window* m_window;
  bool m_bSaveAndValidate;  // true: controls -> members
};

// Attaches a control object to its control once.
void DDX_Control(CDataExchange* pDX, int id, CWndControl& control);
// Moves a control's text into a member or back, by the exchange's direction.
void DDX_Text(CDataExchange* pDX, int id, std::string& value);

// One row of a message map: which message (and control, notification) goes
// to which member function.
template <class D>
struct MessageMapEntry {
  platform::Message message;
  int id;
  platform::Notify notify;
  std::variant<void (D::*)(), platform::IconHandle (D::*)()> handler;
};

class CDialog : public platform::DialogHandler {
 public:
  CDialog(const platform::DialogTemplate& tmpl, platform::WindowSystem& windows);
  ~CDialog() override;
  CDialog(const CDialog&) = delete;
  CDialog& operator=(const CDialog&) = delete;

  // Shows the window and runs it until it ends; IDOK or IDCANCEL.
  int DoModal();
  // false: members -> controls; true: controls -> members.
  bool UpdateData(bool saveAndValidate = true);
  void EndDialog(int result);

  // platform::DialogHandler
  void Attach(platform::Window* window) override;
  bool OnMessage(const platform::WindowMessage& message) final;
  void Detach() override;

 protected:
  virtual void DoDataExchange(CDataExchange* pDX);
  bool OnInitDialog() override;
  virtual void OnOK();
  virtual void OnCancel();
  virtual void OnDestroy() {}
  // The class's own message map; true when the message was handled there.
  virtual bool DispatchOwn(const platform::WindowMessage& message);
  // The default handling of the message being dispatched.
  void Default();

  platform::Window* Wnd() const { return m_window; }
  platform::WindowSystem& Windows() const { return m_windows; }

  template <class D, std::size_t N>
  static bool Dispatch(D& dlg, const std::array<MessageMapEntry<D>, N>& map,
                       const platform::WindowMessage& m) {
    for (const MessageMapEntry<D>& e : map) {
      if (e.message != m.message) continue;
      if (m.message == platform::Message::Command && (e.id != m.controlId || e.notify != m.notify))
        continue;
      std::visit([&dlg](auto fn) { static_cast<void>((dlg.*fn)()); }, e.handler);
      return true;
    }
    return false;
  }

 private:
  const platform::DialogTemplate& m_template;
  platform::WindowSystem& m_windows;
  platform::Window* m_window = nullptr;
  const platform::WindowMessage* m_current = nullptr;  // message being dispatched
  bool m_defaultRequested = false;
};

}  // namespace fw::app

#include "app/Dialog.h"

#include "res/resource.h"

namespace fw::app {

using platform::Message;
using platform::Notify;
using platform::WindowMessage;

// Later exchanges find the control attached and leave it on its first window and id.
void DDX_Control(CDataExchange* pDX, int id, CWndControl& control) {
  if (!control.IsAttached()) control.Attach(pDX->m_window, id);
}

void DDX_Text(CDataExchange* pDX, int id, std::string& value) {
  if (pDX->m_bSaveAndValidate) {
    value = pDX->m_window->ItemText(id);
  } else {
    pDX->m_window->SetItemText(id, value);
  }
}

CDialog::CDialog(const platform::DialogTemplate& tmpl, platform::WindowSystem& windows)
    : m_template(tmpl), m_windows(windows) {}

CDialog::~CDialog() = default;

int CDialog::DoModal() {
  return m_windows.RunModal(m_template, *this);
}

bool CDialog::UpdateData(bool saveAndValidate) {
  if (m_window == nullptr) return false;
  CDataExchange dx(m_window, saveAndValidate);
  DoDataExchange(&dx);
  return true;
}

void CDialog::EndDialog(int result) {
  if (m_window != nullptr) m_window->EndDialog(result);
}

void CDialog::Attach(platform::Window* window) {
  m_window = window;
}
void CDialog::Detach() {
  m_window = nullptr;
}

void CDialog::DoDataExchange(CDataExchange*) {}

bool CDialog::OnInitDialog() {
  UpdateData(false);
  return true;
}

void CDialog::OnOK() {
  if (!UpdateData(true)) return;
  EndDialog(IDOK);
}

void CDialog::OnCancel() {
  EndDialog(IDCANCEL);
}

bool CDialog::DispatchOwn(const WindowMessage&) {
  return false;
}

bool CDialog::OnMessage(const WindowMessage& message) {
  // Messages nest, as when Close sends a Command from within Default. Without restoring both
  // members, the outer handler would go on with a pointer to a message that is gone.
  const WindowMessage* outer = m_current;
  const bool outerDefault = m_defaultRequested;
  m_current = &message;
  m_defaultRequested = false;
  bool handled = DispatchOwn(message);
  if (!handled) {
    Default();
  }
  // False only for a Paint that reached Default; an unmapped Command still counts as handled.
  handled = !m_defaultRequested || message.message != Message::Paint;
  m_current = outer;
  m_defaultRequested = outerDefault;
  return handled;
}

void CDialog::Default() {
  m_defaultRequested = true;
  if (m_current == nullptr) return;
  const WindowMessage& m = *m_current;
  switch (m.message) {
    case Message::Command:
      if (m.controlId == IDOK) {
        OnOK();
      } else if (m.controlId == IDCANCEL) {
        OnCancel();
      } else if (m.controlId == ID_HELP) {
        m_windows.ShowHelp();
      }
      break;
    case Message::Close:
      // A dialog treats its close box as Cancel.
      OnMessage({Message::Command, IDCANCEL, Notify::Clicked});
      break;
    case Message::Destroy:
    case Message::Paint:
    case Message::QueryDragIcon:
    case Message::DevicesChanged:
    case Message::EndSession:
    case Message::Shown:
      break;
  }
}

}  // namespace fw::app

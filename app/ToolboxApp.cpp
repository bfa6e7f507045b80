/*
 * Lends the context and the dialog's address for the modal run only; both pointers are null again
 * afterwards.
 */
#include "app/ToolboxApp.h"

namespace fw::app {

CToolboxApp theApp;

int CToolboxApp::Run(const DialogContext& context) {
  m_context = &context;
  const bool keepRunning = InitInstance();
  m_context = nullptr;
  return keepRunning ? 1 : 0;
}

bool CToolboxApp::InitInstance() {
  CToolboxDlg dlg(*m_context);
  m_pMainWnd = &dlg;
  dlg.DoModal();
  m_pMainWnd = nullptr;
  return false;
}

}  // namespace fw::app

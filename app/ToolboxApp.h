// The application object: runs the main window modally and ends the process
// with it.
#pragma once

#include "app/ToolboxDlg.h"

namespace fw::app {

class CToolboxApp {
 public:
  CToolboxApp() = default;
  virtual ~CToolboxApp() = default;
  CToolboxApp(const CToolboxApp&) = delete;
  CToolboxApp& operator=(const CToolboxApp&) = delete;

  // Runs the main window with what the platform provides; the process
  // ends when this returns.
  int Run(const DialogContext& context);

  // Shows the main window until it closes. Returns false: there is no
  // message loop of the application's own after the window.
  virtual bool InitInstance();

  CDialog* m_pMainWnd = nullptr;

 private:
  const DialogContext* m_context = nullptr;
};

// The one application object.
extern CToolboxApp theApp;

}  // namespace fw::app

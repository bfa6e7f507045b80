// Identifiers of the main dialog, its controls and the icon.
//
// Plain #define numbers: the resource compiler reads this file too, and it
// understands nothing else (a name it does not know becomes a resource
// name, not a number).
#pragma once

#define IDD_MAIN 102
#define IDR_MAINFRAME 128

#define IDC_RECEIVE 1000
#define IDC_SEND 1001
#define IDC_PROGRESS 1003
#define IDC_STATUS 1007
#define IDC_SCOPE 1016
#define IDC_PORT 1017
#define IDC_TYPE 1018

// Entries of the window's menu (the system menu on Windows).
#define IDM_CABLETEST 1100
#define IDM_SAVEREPORT 1101

// The window system's own OK and Cancel; <windows.h> may have defined them
// already, with the same numbers.
#ifndef IDOK
#define IDOK 1
#endif
#ifndef IDCANCEL
#define IDCANCEL 2
#endif
#define ID_HELP 57670

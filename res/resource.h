// Identifiers of the main dialog, its controls and the icon.
#pragma once

inline constexpr int IDD_MAIN = 102;
inline constexpr int IDR_MAINFRAME = 128;

inline constexpr int IDC_RECEIVE = 1000;
inline constexpr int IDC_SEND = 1001;
inline constexpr int IDC_PROGRESS = 1003;
inline constexpr int IDC_STATUS = 1007;
inline constexpr int IDC_SCOPE = 1016;
inline constexpr int IDC_PORT = 1017;
inline constexpr int IDC_TYPE = 1018;

inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int ID_HELP = 57670;

// The Win32 window's life under wine: Destroy once while the controls
// exist, the boxes and file dialogs it owns, and the end of the session,
// whose process the system ends as soon as the window has answered.
#include "Win32DialogHarness.h"
// After <windows.h>, which the harness brings.
#include <commdlg.h>
#include <dlgs.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/Win32Shared.h"

namespace fw::platform {
namespace {

using ::testing::ElementsAre;
using namespace win32_test;

// ---- life cycle ----

TEST(Win32DialogLifeCycle, DestroyOnceWhileControlsExistThenDetach) {
  RecordingHandler handler;
  handler.onInit = [](Window& w) {
    w.SetItemText(IDC_STATUS, "Funkwart Software.");
    return true;
  };
  handler.onMessage = [](const WindowMessage& m, Window& w) {
    if (m == Clicked(kIdCancel)) w.EndDialog(kIdCancel);
    return false;
  };
  const int result = RunMain(handler, [](Win32Dialog& d) {
    FocusOn(d.Hwnd(), d.Control(IDOK));
    Key(VK_ESCAPE);
    PumpUntil(d, [&d] { return !::IsWindowVisible(d.Hwnd()); });
  });
  EXPECT_EQ(result, kIdCancel);
  EXPECT_THAT(handler.trace, ElementsAre("attach", "init", "destroy", "detach"));
  EXPECT_EQ(handler.statusAtDestroy, "Funkwart Software.");

  RecordingHandler early;
  bool everShown = true;
  early.onInit = [](Window& w) {
    w.EndDialog(42);
    return true;
  };
  early.onMessage = [&](const WindowMessage& m, Window& w) {
    if (m.message == Message::Destroy) everShown = ::IsWindowVisible(DialogOf(w).Hwnd()) != FALSE;
    return false;
  };
  EXPECT_EQ(MakeWindows().RunModal(res::MainDialogTemplate(), early), 42);
  EXPECT_FALSE(everShown);
  EXPECT_THAT(early.trace, ElementsAre("attach", "init", "destroy", "detach"));
}

// ---- boxes and file dialogs ----

// Acts on the next box or file dialog of this thread once its own modal
// loop runs: `act` sees it and must end it.
std::function<void(HWND)> g_act;
BOOL CALLBACK FindBox(HWND hwnd, LPARAM out) {
  wchar_t cls[16] = {};
  ::GetClassNameW(hwnd, cls, 16);
  // The main window is #32770 too, but the box disables it.
  if (std::wstring_view(cls) == L"#32770" && ::IsWindowVisible(hwnd) && ::IsWindowEnabled(hwnd) &&
      ::GetWindow(hwnd, GW_OWNER) != nullptr) {
    *reinterpret_cast<HWND*>(out) = hwnd;
    return FALSE;
  }
  return TRUE;
}
void CALLBACK ActOnShown(HWND, UINT, UINT_PTR id, DWORD) {
  HWND found = nullptr;
  ::EnumThreadWindows(::GetCurrentThreadId(), &FindBox, reinterpret_cast<LPARAM>(&found));
  if (found == nullptr) return;  // not yet: the timer comes again
  ::KillTimer(nullptr, id);
  std::function<void(HWND)> act = std::move(g_act);
  g_act = nullptr;
  act(found);
}
void WhenShown(std::function<void(HWND)> act) {
  g_act = std::move(act);
  ::SetTimer(nullptr, 0, 20, &ActOnShown);
}

std::wstring ItemTextOf(HWND dialog, int id) {
  wchar_t text[512] = {};
  ::GetDlgItemTextW(dialog, id, text, 512);
  return text;
}

// Shown comes once, first, with the window visible; an error box from it
// stands over the window, not alone.
TEST(Win32DialogLifeCycle, ShownComesFirstWithTheWindowVisibleAndOwnsItsBox) {
  RecordingHandler handler;
  Win32WindowSystem windows = MakeWindows();
  bool visibleAtInit = true;
  std::vector<WindowMessage> before;  // what came before Shown
  handler.onInit = [&](Window& w) {
    visibleAtInit = ::IsWindowVisible(DialogOf(w).Hwnd()) != FALSE;
    // Posted during OnInitDialog, as the port watch may: still after Shown.
    w.PostDevicesChanged();
    return true;
  };
  HWND owner = nullptr;
  HWND main = nullptr;
  bool ownerVisible = false;
  handler.onMessage = [&](const WindowMessage& m, Window& w) {
    if (m.message != Message::Shown) return false;
    before = handler.messages;
    main = DialogOf(w).Hwnd();
    WhenShown([&](HWND box) {
      owner = ::GetWindow(box, GW_OWNER);
      ownerVisible = owner != nullptr && ::IsWindowVisible(owner) != FALSE;
      ::PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    });
    windows.ErrorBox("COM1: Gerät fehlt.", "Error");
    w.EndDialog(kIdCancel);
    return false;
  };
  EXPECT_EQ(windows.RunModal(res::MainDialogTemplate(), handler), kIdCancel);
  EXPECT_FALSE(visibleAtInit);
  EXPECT_EQ(handler.shown, 1);
  EXPECT_TRUE(handler.visibleAtShown);
  EXPECT_TRUE(before.empty());
  EXPECT_EQ(owner, main);
  EXPECT_TRUE(ownerVisible);
}

TEST(Win32Boxes, OwnedByTheRunningWindowWithTheClassicDefaults) {
  struct Case {
    BoxKind kind;
    BoxResult onEnter;  // what the default button answers
  };
  const Case cases[] = {
      {BoxKind::Question, BoxResult::Ok}, {BoxKind::Warning, BoxResult::Cancel},
      {BoxKind::Notice, BoxResult::Ok},   {BoxKind::Error, BoxResult::Ok},
      {BoxKind::YesNo, BoxResult::No},
  };
  RecordingHandler handler;
  RunMain(handler, [&](Win32Dialog& d) {
    for (const Case& c : cases) {
      SCOPED_TRACE(static_cast<int>(c.kind));
      HWND owner = nullptr;
      bool mainDisabled = false;
      std::wstring caption;
      WhenShown([&](HWND box) {
        owner = ::GetWindow(box, GW_OWNER);
        mainDisabled = !::IsWindowEnabled(d.Hwnd());
        wchar_t text[64] = {};
        ::GetWindowTextW(box, text, 64);
        caption = text;
        ::SetForegroundWindow(box);
        Key(VK_RETURN);
      });
      EXPECT_EQ(d.MessageBox("Übertragung abbrechen?", "Information", c.kind), c.onEnter);
      EXPECT_EQ(owner, d.Hwnd());
      EXPECT_TRUE(mainDisabled);
      EXPECT_EQ(caption, L"Information");
    }
  });
}

TEST(Win32Boxes, ErrorBoxHelpAndFileDialogsBelongToTheRunningWindow) {
  // A folder with spaces and non-ASCII letters. (Wine's own dialog takes no
  // path beyond the old limit of 260 characters, so a longer one cannot be
  // typed here.)
  wchar_t temp[MAX_PATH] = {};
  ::GetTempPathW(MAX_PATH, temp);
  const std::wstring folder = std::wstring(temp) + L"Sicherung Müller";
  ASSERT_TRUE(::CreateDirectoryW(folder.c_str(), nullptr) ||
              ::GetLastError() == ERROR_ALREADY_EXISTS);
  const std::wstring typed = folder + L"\\ohne Endung ä";
  // The open dialog is sent to the folder where a file was chosen last.
  const std::wstring startIn = folder;

  Win32WindowSystem windows = MakeWindows();
  RecordingHandler handler;
  std::vector<HWND> owners;
  std::wstring helpCaption, prefilled, filterShown, openFilter, openFolder;
  std::optional<std::string> saved, cancelled = "not asked";
  HWND main = nullptr;
  Window* window = nullptr;
  handler.onInit = [&](Window& w) {
    window = &w;
    main = DialogOf(w).Hwnd();
    ::SetTimer(main, 0x4711, 1, &RunBody);
    return true;
  };
  g_body = [&] {
    WhenShown([&](HWND box) {
      owners.push_back(::GetWindow(box, GW_OWNER));
      ::PostMessageW(box, WM_COMMAND, IDOK, 0);
    });
    windows.ErrorBox("Kann ComPort nicht öffnen!", "Error");
    WhenShown([&](HWND box) {
      owners.push_back(::GetWindow(box, GW_OWNER));
      wchar_t text[64] = {};
      ::GetWindowTextW(box, text, 64);
      helpCaption = text;
      ::PostMessageW(box, WM_COMMAND, IDOK, 0);
    });
    windows.ShowHelp();

    // The save dialog gives the name as typed: no extension added, no
    // question about a file that is there; the caller does both.
    WhenShown([&](HWND dialog) {
      owners.push_back(::GetWindow(dialog, GW_OWNER));
      prefilled = ItemTextOf(dialog, cmb13);
      filterShown = ItemTextOf(dialog, cmb1);
      ::SetDlgItemTextW(dialog, cmb13, typed.c_str());
      ::PostMessageW(dialog, WM_COMMAND, IDOK, 0);
    });
    saved = windows.SaveFileName({{{"MC18", "*.m18"}}, 1, "Modellxx.m18", false, {}});
    WhenShown([&](HWND dialog) {
      owners.push_back(::GetWindow(dialog, GW_OWNER));
      openFilter = ItemTextOf(dialog, cmb1);
      wchar_t path[MAX_PATH] = {};
      ::SendMessageW(dialog, CDM_GETFOLDERPATH, MAX_PATH, reinterpret_cast<LPARAM>(path));
      openFolder = path;
      ::PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
    });
    cancelled = windows.OpenFileName(
        {{{"MC22", "*.m22"}, {"All", "*.*"}}, 2, "", true, win32::Utf8FromWide(startIn)});
    window->EndDialog(1);
  };
  windows.RunModal(res::MainDialogTemplate(), handler);

  ASSERT_EQ(owners.size(), 4u);
  for (HWND owner : owners) EXPECT_EQ(owner, main);
  EXPECT_EQ(helpCaption, L"Info über Funkwart");
  EXPECT_EQ(prefilled, L"Modellxx.m18");
  EXPECT_EQ(filterShown, L"MC18");
  EXPECT_EQ(openFilter, L"All");
  EXPECT_EQ(openFolder, startIn);
  EXPECT_EQ(saved, win32::Utf8FromWide(typed));
  EXPECT_EQ(cancelled, std::nullopt);
}

// ---- the end of the session ----

// The system's part of a logoff: WM_QUERYENDSESSION, then WM_ENDSESSION
// with its answer, sent from another thread whatever the window is doing.
// Once WM_ENDSESSION has returned the process is ended; `kept` is read at
// that moment.
class SessionEnd {
 public:
  SessionEnd(HWND hwnd, const std::atomic<bool>& kept)
      : m_thread([this, hwnd, &kept] {
          constexpr auto kLogoff = static_cast<LPARAM>(ENDSESSION_LOGOFF);
          DWORD_PTR answer = FALSE;
          // Bounded: a window that does not answer fails the test, not hangs it.
          ::SendMessageTimeoutW(hwnd, WM_QUERYENDSESSION, 0, kLogoff, SMTO_NORMAL, 5000, &answer);
          queryAnswer = static_cast<LRESULT>(answer);
          ::SendMessageTimeoutW(hwnd, WM_ENDSESSION, answer, kLogoff, SMTO_NORMAL, 5000, nullptr);
          keptAtEnd = kept.load();
          ended = true;
        }) {}
  ~SessionEnd() { Join(); }
  void Join() {
    if (m_thread.joinable()) m_thread.join();
  }
  SessionEnd(const SessionEnd&) = delete;
  SessionEnd& operator=(const SessionEnd&) = delete;

  std::atomic<LRESULT> queryAnswer{FALSE};
  std::atomic<bool> keptAtEnd{false};
  std::atomic<bool> ended{false};

 private:
  std::thread m_thread;
};

// Logoff or shutdown: what the handler keeps at its end is kept before
// WM_ENDSESSION returns, through Destroy when the window could end at once
// and through EndSession while a transfer or a box holds it. Then the
// window ends as "Beenden" does: a transfer is cancelled and ends by
// itself, an open box answers as if cancelled.
TEST(Win32Ending, EndOfSessionKeepsWhatTheEndKeepsBeforeTheProcessGoes) {
  enum class While { Idle, Transfer, Box };
  for (While during : {While::Idle, While::Box, While::Transfer}) {
    SCOPED_TRACE(static_cast<int>(during));
    RecordingHandler handler;
    std::atomic<bool> kept{false};
    std::optional<SessionEnd> session;
    bool cancelSeen = false;
    bool endedDuringTransfer = false;
    BoxResult boxAnswer = BoxResult::Ok;
    HWND hwnd = nullptr;
    handler.onMessage = [&](const WindowMessage& m, Window& w) {
      if (m.message == Message::Destroy || m.message == Message::EndSession) kept = true;
      if (m == Clicked(kIdOk)) w.EndDialog(kIdOk);
      if (m != Clicked(IDC_RECEIVE)) return true;
      session.emplace(hwnd, kept);
      if (during == While::Box) {
        boxAnswer = w.MessageBox("OK drücken, und am Sender Übertragung beginnen.", "Information",
                                 BoxKind::Question);
      } else {
        // A backup waiting for the transmitter: it goes on until the
        // system is through with the window.
        w.BeginTransfer();
        endedDuringTransfer = PumpUntil(w, [&] { return session->ended.load(); });
        cancelSeen = w.CancelRequested();
        w.EndTransfer();
      }
      return true;
    };
    RunMain(handler, [&](Win32Dialog& d) {
      hwnd = d.Hwnd();
      if (during == While::Idle) {
        session.emplace(hwnd, kept);
        PumpUntil(d, [&] { return session->ended.load(); });
      } else {
        ::SendMessageW(hwnd, WM_COMMAND, MAKEWPARAM(IDC_RECEIVE, BN_CLICKED),
                       reinterpret_cast<LPARAM>(d.Control(IDC_RECEIVE)));
      }
      // Where the system would not end the process: the end goes on.
      PumpUntil(d, [&] {
        return std::find(handler.messages.begin(), handler.messages.end(), Clicked(kIdOk)) !=
               handler.messages.end();
      });
    });
    ASSERT_TRUE(session);
    session->Join();
    EXPECT_EQ(session->queryAnswer.load(), TRUE);
    EXPECT_TRUE(session->keptAtEnd) << "nothing kept when WM_ENDSESSION returned";
    const auto count = [&](Message what) {
      return std::count_if(handler.messages.begin(), handler.messages.end(),
                           [what](const WindowMessage& m) { return m.message == what; });
    };
    EXPECT_THAT(handler.messages, ::testing::Contains(Clicked(kIdOk)));
    EXPECT_EQ(count(Message::Destroy), 1);
    EXPECT_EQ(std::count(handler.trace.begin(), handler.trace.end(), "destroy"), 1);
    switch (during) {
      case While::Idle:
        // Destroy itself came in time: nothing else was needed.
        EXPECT_EQ(count(Message::EndSession), 0);
        break;
      case While::Box:
        EXPECT_EQ(boxAnswer, BoxResult::Cancel);
        break;
      case While::Transfer:
        EXPECT_TRUE(endedDuringTransfer);
        EXPECT_TRUE(cancelSeen);
        EXPECT_EQ(count(Message::EndSession), 1);
        EXPECT_GE(handler.nested, 1) << "EndSession came inside the transfer's handler";
        break;
    }
  }
}

}  // namespace
}  // namespace fw::platform

// What every Window must do the same way, checked on the Qt and Win32 back
// ends and, where it has no pixels to measure, on the fake alike, so that
// tests on the fake hold for the real window. Each runs on a window built
// from the main template with empty lists.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/Window.h"
#include "res/resource.h"

namespace fw::platform::conformance {

inline void ClassicLists(Window& w) {
  // Appending shows no selection yet; the sorted port list sorts on
  // insertion, without regard to case.
  EXPECT_EQ(w.ListAddString(IDC_PORT, "COM2"), 0);
  EXPECT_EQ(w.ListGetCurSel(IDC_PORT), -1);
  EXPECT_EQ(w.ListAddString(IDC_PORT, "com1"), 0);
  EXPECT_EQ(w.ListAddString(IDC_PORT, "COM3"), 2);
  EXPECT_EQ(w.ListText(IDC_PORT, 0), "com1");
  EXPECT_EQ(w.ListText(IDC_PORT, 1), "COM2");
  EXPECT_EQ(w.ListText(IDC_PORT, 3), "");
  // The unsorted type list keeps the order of appending.
  EXPECT_EQ(w.ListAddString(IDC_TYPE, "MC24"), 0);
  EXPECT_EQ(w.ListAddString(IDC_TYPE, "MC18, [7]"), 1);

  // The selection follows its entry when one is inserted before it.
  w.ListSetCurSel(IDC_PORT, 1);
  EXPECT_EQ(w.ListAddString(IDC_PORT, "COM0"), 0);
  EXPECT_EQ(w.ListGetCurSel(IDC_PORT), 2);
  EXPECT_EQ(w.ItemText(IDC_PORT), "COM2");

  // Deleting an earlier entry moves the selection up; deleting the selected
  // one leaves none selected.
  w.ListDeleteString(IDC_PORT, 0);
  EXPECT_EQ(w.ListGetCurSel(IDC_PORT), 1);
  w.ListDeleteString(IDC_PORT, 1);
  EXPECT_EQ(w.ListGetCurSel(IDC_PORT), -1);
  EXPECT_EQ(w.ItemText(IDC_PORT), "");
  EXPECT_EQ(w.ListCount(IDC_PORT), 2);

  // Out of range: the selection is cleared, a deletion ignored.
  w.ListSetCurSel(IDC_PORT, 0);
  w.ListSetCurSel(IDC_PORT, 5);
  EXPECT_EQ(w.ListGetCurSel(IDC_PORT), -1);
  w.ListDeleteString(IDC_SCOPE, 0);
  w.ListDeleteString(IDC_PORT, 7);
  EXPECT_EQ(w.ListCount(IDC_SCOPE), 0);
  EXPECT_EQ(w.ListCount(IDC_PORT), 2);

  // Texts are UTF-8 both ways.
  w.ListAddString(IDC_SCOPE, "ein Modell speichern – ä");
  EXPECT_EQ(w.ListText(IDC_SCOPE, 0), "ein Modell speichern – ä");
}

// An opened list shows its widest entry whole, however narrow the closed
// box (the port list is 55 dialog units wide), and narrows again when that
// entry goes. `opened(id)` opens the list, gives the width it leaves its
// entries' text (inside its frame and any scroll bar) and closes it again;
// `textWidth` is a text's width in the list's font.
inline void OpenedListShowsTheWidestEntry(
    Window& w, const std::function<int(int)>& opened,
    const std::function<int(int, std::string_view)>& textWidth) {
  w.ListAddString(IDC_PORT, "COM1");
  w.ListAddString(IDC_PORT, "COM2");
  const int plain = opened(IDC_PORT);
  const std::string_view longest = "COM10 \xE2\x80\x93 Prolific USB-to-Serial Comm Port";
  ASSERT_GT(textWidth(IDC_PORT, longest), plain) << "an entry the closed box cuts off";
  w.ListSetCurSel(IDC_PORT, 0);
  const int at = w.ListAddString(IDC_PORT, longest);
  EXPECT_GE(opened(IDC_PORT), textWidth(IDC_PORT, longest));
  // Also when the selection stays where it was.
  w.ListDeleteString(IDC_PORT, at);
  EXPECT_EQ(w.ListGetCurSel(IDC_PORT), 0);
  EXPECT_EQ(opened(IDC_PORT), plain);
}

// `shown` gives the filled fraction of the bar as the user would see it.
inline void ClassicProgress(Window& w, const std::function<double()>& shown) {
  struct Step {
    const char* what;
    std::function<void(Window&)> act;
    double fraction;
  };
  const auto range = [](int lo, int hi) {
    return [lo, hi](Window& win) { win.ProgressSetRange(IDC_PROGRESS, lo, hi); };
  };
  const auto pos = [](int p) { return [p](Window& win) { win.ProgressSetPos(IDC_PROGRESS, p); }; };
  const std::vector<Step> steps = {
      {"default range 0..100, position 0", [](Window&) {}, 0.0},
      {"position in range", pos(25), 0.25},
      {"range with high as the caller says", range(0, 257), 25.0 / 257},
      {"position above high shows full", pos(1000), 1.0},
      {"back to a position in range", pos(100), 100.0 / 257},
      {"below low shows empty", pos(-3), 0.0},
      {"low above 0", range(10, 20), 0.0},
      {"mid of 10..20", pos(15), 0.5},
      {"position clamped when the range shrinks", range(10, 12), 1.0},
      {"and stays clamped when it grows again", range(10, 14), 0.5},
      {"range 0..0 is an empty bar", range(0, 0), 0.0},
      {"still empty whatever the position", pos(5), 0.0},
      {"a real range again", range(0, 4), 0.0},
      {"high of 0..4", pos(4), 1.0},
      {"0 empties it", pos(0), 0.0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.act(w);
    EXPECT_NEAR(shown(), s.fraction, 1e-9);
  }
}

// Posts from other threads reach the handler as one message while it waits;
// `deliver` lets the window's loop run and gives how many DevicesChanged
// messages the handler has had so far.
inline void PostedDevicesChanges(Window& w, const std::function<int()>& deliver) {
  EXPECT_EQ(deliver(), 0);
  std::vector<std::thread> posters;
  for (int i = 0; i < 4; ++i) {
    posters.emplace_back([&w] {
      for (int k = 0; k < 50; ++k) w.PostDevicesChanged();
    });
  }
  for (std::thread& t : posters) t.join();
  EXPECT_EQ(deliver(), 1);
  EXPECT_EQ(deliver(), 1);
  w.PostDevicesChanged();
  EXPECT_EQ(deliver(), 2);
}

// Entries added to the window's menu stand in it in the order added, after
// what the window system puts there, and choosing one is a click of its id,
// except during a transfer. `entries` gives every text of the menu as the
// user sees it; `choose(index)` picks the entry at that place of it as the
// user does and lets the window's loop run; `commands` gives the ids of the
// commands the handler has had so far.
inline void MenuCommands(Window& w, const std::function<std::vector<std::string>()>& entries,
                         const std::function<void(std::size_t)>& choose,
                         const std::function<std::vector<int>()>& commands) {
  constexpr int kSecond = 1234;
  const std::size_t before = entries().size();
  w.AddMenuCommand(IDM_CABLETEST, "Kabeltest…");
  w.AddMenuCommand(kSecond, "Bericht speichern…");
  const std::vector<std::string> texts = entries();
  ASSERT_GE(texts.size(), before + 2);
  // Anything the window system puts between its own and ours (a
  // separator) comes before both of ours.
  const std::size_t cable = texts.size() - 2;
  EXPECT_EQ(texts[cable], "Kabeltest…");
  EXPECT_EQ(texts[cable + 1], "Bericht speichern…");
  ASSERT_TRUE(commands().empty());

  choose(cable + 1);
  EXPECT_EQ(commands(), std::vector<int>{kSecond});
  w.BeginTransfer();
  choose(cable);
  w.EndTransfer();
  EXPECT_EQ(commands(), std::vector<int>{kSecond}) << "chosen during a transfer";
  choose(cable);
  EXPECT_EQ(commands(), (std::vector<int>{kSecond, IDM_CABLETEST}));
}

}  // namespace fw::platform::conformance

// The Qt window back end, driven offscreen with the real main template.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFontMetrics>
#include <QGroupBox>
#include <QIcon>
#include <QImage>
#include <QKeyEvent>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>
#include <QTranslator>
#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/TransferWindow.h"
#include "platform/Window.h"
#include "platform/qt/WindowQt.h"
#include "res/MainDialog.h"
#include "res/Version.h"
#include "res/resource.h"
#include "support/RecordingHandler.h"
#include "window_conformance.h"

namespace fw::platform {

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs the main dialog template on real Qt widgets and checks what a user and a message handler
// would notice: layout, messages, painting, boxes, file dialogs and the end on a signal. Most
// tests go through RunMain, which queues a body for the dialog's modal loop while a
// RecordingHandler notes the messages. Boxes and file dialogs block their caller, so WhenShown has
// to queue the answer before the call that opens them; the answer then runs in the nested loop.
// SendKey acts at once, whereas PostKey and PostClick wait until events are processed, and the
// transfer tests depend on that difference.
const WindowMessage kCancel{Message::Command, kIdCancel, Notify::Clicked};
WindowMessage Clicked(int id) {
  return {Message::Command, id, Notify::Clicked};
}
WindowMessage SelChange(int id) {
  return {Message::Command, id, Notify::SelChange};
}

// Declared ahead because QtOnScreen below already needs it.
QDialog* DialogOf(Window& window);

// Tells the shared RecordingHandler how to ask this back end whether a window is on the screen. A
// window that is no QDialog counts as not shown instead of being dereferenced.
struct QtOnScreen {
  bool operator()(Window& w) const { return DialogOf(w) != nullptr && DialogOf(w)->isVisible(); }
};
using RecordingHandler = testing::RecordingHandlerOn<QtOnScreen>;

// Casts across from the toolkit-free interface to the Qt class, which works because the back end's
// window object is both. The result is null for a window of another kind.
QDialog* DialogOf(Window& window) {
  return dynamic_cast<QDialog*>(&window);
}

// Finds a control by its object name, which is the template id in decimal: id 1 is the widget
// named "1". The result is null when no child has that name, and also when the child is not a T,
// so callers that check the kind look it up as QWidget first.
template <class T = QWidget>
T* Control(QDialog* dialog, int id) {
  return dialog->findChild<T*>(QString::number(id));
}

// Runs the main dialog; `body` runs inside its modal loop, then the dialog
// is ended with `result` unless the body ended it.
int RunMain(RecordingHandler& handler, const std::function<void(QDialog*, Window&)>& body,
            int result = 7) {
  // RunModal blocks until the dialog ends, so the locals that the lambdas below refer to stay
  // alive for the whole run. Give each call a fresh handler, because the wrapper put into it
  // refers to this call's `window`.
  QtWindowSystem windows;
  Window* window = nullptr;
  // The test's own onInit is copied before the member is overwritten. The wrapper then notes the
  // window and passes on the copy's answer, so a test can fill lists in onInit and still use
  // RunMain.
  auto init = handler.onInit;
  handler.onInit = [&window, init](Window& w) {
    window = &w;
    return init(w);
  };
  // Queued before the modal loop exists, so it fires once the loop runs, after init has set
  // `window`.
  QTimer::singleShot(0, [&] {
    body(DialogOf(*window), *window);
    // EndDialog hides the window at once, so a hidden dialog means that the body, or a handler it
    // triggered, has already given the result. Ending it again here would mix up the two results.
    if (DialogOf(*window)->isVisible()) window->EndDialog(result);
  });
  return windows.RunModal(res::MainDialogTemplate(), handler);
}

// sendEvent returns after the key has been handled, so a test can look at the handler's messages
// on the next line. The target must still exist after the press, since the release goes to the
// same widget even if the press moved the focus or closed a box.
void SendKey(QWidget* target, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  QKeyEvent press(QEvent::KeyPress, key, modifiers);
  QApplication::sendEvent(target, &press);
  QKeyEvent release(QEvent::KeyRelease, key, modifiers);
  QApplication::sendEvent(target, &release);
}

// Queued the way the window system delivers input, so that it is handed out
// only when events are processed.
void PostClick(QWidget* target) {
  // The middle of the widget, in its own coordinates: a button of 88 by 23 pixels is hit at (44,
  // 11.5).
  const QPointF at(target->width() / 2.0, target->height() / 2.0);
  const QPointF global = target->mapToGlobal(at);
  // postEvent takes ownership of the event, which therefore has to come from new; Qt deletes it
  // after delivery.
  QCoreApplication::postEvent(
      target, new QMouseEvent(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton,
                              Qt::NoModifier));
  // On a release the button that changed is still the left one, but no button is held any more,
  // hence NoButton as the state.
  QCoreApplication::postEvent(
      target, new QMouseEvent(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton,
                              Qt::NoModifier));
}

// Posted events of equal priority are handed out in the order posted, so a key queued after a
// click arrives after it.
void PostKey(QWidget* target, int key) {
  QCoreApplication::postEvent(target, new QKeyEvent(QEvent::KeyPress, key, Qt::NoModifier));
  QCoreApplication::postEvent(target, new QKeyEvent(QEvent::KeyRelease, key, Qt::NoModifier));
}

// Gives the first visible top-level widget of type T, or null. The order of Qt's list is not
// defined, so this relies on no more than one T being open at a time. The main dialog is a
// top-level widget too, but it is neither a QMessageBox nor a QFileDialog and is passed over.
template <class T>
T* VisibleTopLevel() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* t = qobject_cast<T*>(w); t != nullptr && t->isVisible()) return t;
  }
  return nullptr;
}

// Acts on the next box or dialog of type T once its modal loop runs.
template <class T>
void WhenShown(std::function<void(T*)> act) {
  // The timer fires in the loop of the box that the caller opens next. `act` is copied because
  // this function has returned by then; whatever `act` refers to must outlive the box. The ASSERT
  // leaves just this lambda, so without a box the act is skipped and the test is marked failed.
  QTimer::singleShot(0, [act] {
    T* shown = VisibleTopLevel<T>();
    ASSERT_NE(shown, nullptr);
    act(shown);
  });
}

// What the classic rule gives, computed here on its own from the font.
int Round(int dlu, int base, int divisor) {
  // Computed in floating point, then rounded with halves away from zero: 210 units across at base
  // 7 are 210 * 7 / 4 = 367.5, so 368. Integer division would give 367. It is kept apart from
  // DialogUnitsToPixels so that the expected values do not come from the code under test.
  return static_cast<int>(std::lround(static_cast<double>(dlu) * base / divisor));
}

// ---- dialog units ----

TEST(DialogUnits, RoundToNearestPerValue) {
  // One length mapped both ways, across in quarters of the base width and down in eighths of the
  // base height. For 86 units at {7, 13} that is 150.5, so 151, and 139.75, so 140.
  struct Case {
    DialogBaseUnits base;
    int dlu;
    int x;
    int y;
  };
  // Halves round up; each value is mapped on its own.
  const Case cases[] = {
      {{7, 13}, 210, 368, 341}, {{7, 13}, 86, 151, 140}, {{7, 13}, 2, 4, 3}, {{7, 13}, 4, 7, 7},
      {{7, 13}, 15, 26, 24},    {{7, 13}, 0, 0, 0},      {{6, 12}, 1, 2, 2}, {{8, 16}, 3, 6, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dlu);
    EXPECT_EQ(DialogUnitsToPixelsX(c.dlu, c.base), c.x);
    EXPECT_EQ(DialogUnitsToPixelsY(c.dlu, c.base), c.y);
  }
  // Position and size are each converted by themselves: 155 gives 271.25, so 271; 70 gives 113.75,
  // so 114; the width 50 gives 87.5, so 88; the height 14 gives 22.75, so 23.
  EXPECT_EQ(DialogUnitsToPixels(QRect(155, 70, 50, 14), {7, 13}), QRect(271, 114, 88, 23));
}

TEST(DialogUnits, BaseUnitsFollowTheFontsMetrics) {
  QFont small(QStringLiteral("DejaVu Sans"), 8);
  QFont large(QStringLiteral("DejaVu Sans"), 16);
  const DialogBaseUnits a = DialogBaseUnitsOf(small);
  const DialogBaseUnits b = DialogBaseUnitsOf(large);
  EXPECT_EQ(a.y, QFontMetrics(small).height());
  // The average letter width, halved and rounded: twice the font, about
  // twice the units.
  const int letters = QFontMetrics(small).horizontalAdvance(
      QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  // Rounding to a whole unit moves the average by up to one half, and the 1/52 more is slack for
  // one pixel of the whole alphabet's width. With 350 pixels the average is 6.73, and a unit of 7
  // lies within the tolerance.
  EXPECT_NEAR(a.x, letters / 52.0, 0.5 + 1.0 / 52);
  // The smaller unit may be off by half from rounding, and doubling it makes that a whole unit.
  EXPECT_NEAR(b.x, 2 * a.x, 1);
  EXPECT_GT(b.y, a.y);
}

// ---- the built dialog ----

TEST(QtDialogBuild, MatchesTheMainTemplate) {
  const DialogTemplate& tmpl = res::MainDialogTemplate();
  RecordingHandler handler;
  RunMain(handler, [&](QDialog* dialog, Window&) {
    // Measured for the dialog as paint device, so that the metrics use the resolution at which the
    // dialog itself is drawn.
    QFontMetrics metrics(dialog->font(), dialog);
    // The classic average letter width in integer steps: the 52 letters' width by 26 gives twice
    // the average, and adding 1 before halving rounds it. 350 pixels give 13, then 14 / 2 = 7.
    // Dividing by 52 directly would cut 6.73 down to 6.
    const int bx = (metrics.horizontalAdvance(
                        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) /
                        26 +
                    1) /
                   2;
    const int by = metrics.height();
    const QSize size(Round(tmpl.cx, bx, 4), Round(tmpl.cy, by, 8));
    EXPECT_EQ(dialog->size(), size);
    // Equal minimum and maximum sizes are what keeps the user from resizing the window.
    EXPECT_EQ(dialog->minimumSize(), size);
    EXPECT_EQ(dialog->maximumSize(), size);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Funkwart v1.4"));
    EXPECT_EQ(dialog->parentWidget(), nullptr);

    const Qt::WindowFlags flags = dialog->windowFlags();
    // The window type takes up several bits that overlap with those of other types, so it is
    // masked out and compared whole; testing for a single bit would also accept other kinds of
    // window.
    EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Dialog);
    EXPECT_TRUE(flags & Qt::WindowTitleHint);
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);

    const QRect screen = dialog->screen()->availableGeometry();
    // Centring an odd size in an even space, or the reverse, can be off by a pixel in each
    // direction, hence the tolerance of two in all.
    EXPECT_LE((dialog->frameGeometry().center() - screen.center()).manhattanLength(), 2);

    for (const ControlTemplate& c : tmpl.controls) {
      SCOPED_TRACE(c.id);
      QWidget* w = Control(dialog, c.id);
      // A failed ASSERT leaves just this body. RunMain still ends the dialog afterwards, so the
      // test fails without hanging.
      ASSERT_NE(w, nullptr);
      EXPECT_EQ(w->parentWidget(), dialog);  // the group box owns nothing
      EXPECT_EQ(w->x(), Round(c.x, bx, 4));
      EXPECT_EQ(w->y(), Round(c.y, by, 8));
      EXPECT_EQ(w->width(), Round(c.cx, bx, 4));
      const QString text = QString::fromUtf8(c.text.data(), static_cast<qsizetype>(c.text.size()));
      switch (c.kind) {
        case ControlKind::DefPushButton:
        case ControlKind::PushButton: {
          auto* b = qobject_cast<QPushButton*>(w);
          ASSERT_NE(b, nullptr);
          EXPECT_EQ(b->text(), text);
          // Checked both ways, so that a plain push button which Qt made the default one fails as
          // well.
          EXPECT_EQ(b->isDefault(), c.kind == ControlKind::DefPushButton);
          EXPECT_EQ(w->height(), Round(c.cy, by, 8));
          break;
        }
        case ControlKind::GroupBox:
          ASSERT_NE(qobject_cast<QGroupBox*>(w), nullptr);
          EXPECT_EQ(qobject_cast<QGroupBox*>(w)->title(), text);
          EXPECT_EQ(w->focusPolicy(), Qt::NoFocus);
          break;
        case ControlKind::Progress: {
          auto* bar = qobject_cast<QProgressBar*>(w);
          ASSERT_NE(bar, nullptr);
          EXPECT_FALSE(bar->isTextVisible());
          // A new QProgressBar starts in its reset state with the value below the minimum.
          // Equality therefore shows that the position was set, not left at Qt's start value.
          EXPECT_EQ(bar->value(), bar->minimum());
          EXPECT_EQ(w->focusPolicy(), Qt::NoFocus);
          break;
        }
        case ControlKind::Edit: {
          auto* edit = qobject_cast<QLineEdit*>(w);
          ASSERT_NE(edit, nullptr);
          EXPECT_TRUE(edit->isReadOnly());
          EXPECT_TRUE(edit->hasFrame());
          EXPECT_EQ(edit->text(), QString());
          break;
        }
        case ControlKind::ComboBox: {
          auto* combo = qobject_cast<QComboBox*>(w);
          ASSERT_NE(combo, nullptr);
          EXPECT_FALSE(combo->isEditable());
          // Closed at the toolkit's height, not the opened list's.
          EXPECT_EQ(w->height(), combo->sizeHint().height());
          EXPECT_LT(w->height(), Round(c.cy, by, 8));
          break;
        }
      }
    }

    // Focus starts on the first control of the tab order, and Tab follows
    // the template order past the controls that are no tab stops.
    ASSERT_NE(dialog->focusWidget(), nullptr);
    EXPECT_EQ(dialog->focusWidget()->objectName(), QStringLiteral("1"));
    std::vector<int> order;
    // Seven presses go once round all tab stops, which is why the last entry expected is the
    // button that had the focus at the start. The focus widget is asked for anew each time because
    // each Tab moves it.
    for (int i = 0; i < 7; ++i) {
      SendKey(dialog->focusWidget(), Qt::Key_Tab);
      order.push_back(dialog->focusWidget()->objectName().toInt());
    }
    EXPECT_THAT(
        order, ElementsAre(IDC_RECEIVE, IDC_SEND, IDC_STATUS, IDC_SCOPE, IDC_PORT, IDC_TYPE, IDOK));
  });
}

// ---- messages to the handler ----

TEST(QtDialogMessages, KeysButtonsAndCloseBoxReachTheHandler) {
  // One way of acting on the dialog and the single message it must cause. The cases share one
  // dialog and run in order, so none of them may end it.
  struct Case {
    const char* what;
    int focus;  // control with the focus, or 0 to leave it
    std::function<void(QDialog*)> act;
    WindowMessage expected;
  };
  // Looks up the focus widget when the case runs, not when the table is built, because the focus
  // is set just before each act.
  const auto key = [](int k) { return [k](QDialog* d) { SendKey(d->focusWidget(), k); }; };
  const std::vector<Case> cases = {
      {"Escape", IDC_PORT, key(Qt::Key_Escape), kCancel},
      {"close box", 0, [](QDialog* d) { d->close(); }, {Message::Close}},
      {"Enter on the default button", IDOK, key(Qt::Key_Return), Clicked(kIdOk)},
      {"Enter on a list goes to the default button", IDC_SCOPE, key(Qt::Key_Return),
       Clicked(kIdOk)},
      {"keypad Enter on the status field", IDC_STATUS,
       [](QDialog* d) { SendKey(d->focusWidget(), Qt::Key_Enter, Qt::KeypadModifier); },
       Clicked(kIdOk)},
      {"Enter on another push button presses that one", IDC_SEND, key(Qt::Key_Return),
       Clicked(IDC_SEND)},
      {"F1", IDC_STATUS, key(Qt::Key_F1), {Message::Command, kIdHelp, Notify::None}},
      {"a click", 0, [](QDialog* d) { Control<QPushButton>(d, IDC_RECEIVE)->click(); },
       Clicked(IDC_RECEIVE)},
  };
  RecordingHandler handler;
  RunMain(handler, [&](QDialog* dialog, Window&) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      if (c.focus != 0) Control(dialog, c.focus)->setFocus();
      // Cleared after the focus has moved and before the act, so that the list holds what the act
      // caused and nothing else.
      handler.messages.clear();
      c.act(dialog);
      EXPECT_THAT(handler.messages, ElementsAre(c.expected));
      // The handler decides: the dialog does not end by itself.
      EXPECT_TRUE(dialog->isVisible());
    }
  });
  EXPECT_EQ(handler.nested, 0);
}

TEST(QtDialogMessages, OnlyTheUsersListChoicesNotify) {
  RecordingHandler handler;
  RunMain(handler, [&](QDialog* dialog, Window& w) {
    w.ListAddString(IDC_PORT, "COM2");  // sorted: ends up second
    w.ListAddString(IDC_PORT, "COM1");
    w.ListSetCurSel(IDC_PORT, 0);
    w.ListDeleteString(IDC_PORT, 0);
    w.ListAddString(IDC_PORT, "COM1");
    // COM1 was inserted again at 0, so index 1 is COM2. That leaves an entry above it for the Up
    // key, which must move the selection to 0 and, being the user's doing, notify.
    w.ListSetCurSel(IDC_PORT, 1);
    EXPECT_THAT(handler.messages, IsEmpty());

    QWidget* port = Control(dialog, IDC_PORT);
    port->setFocus();
    SendKey(port, Qt::Key_Up);
    EXPECT_THAT(handler.messages, ElementsAre(SelChange(IDC_PORT)));
    EXPECT_EQ(w.ListGetCurSel(IDC_PORT), 0);
  });
}

TEST(QtDialogLists, ClassicListSemantics) {
  RecordingHandler handler;
  RunMain(handler, [&](QDialog*, Window& w) { conformance::ClassicLists(w); });
  // None of these changes notified the handler.
  EXPECT_THAT(handler.messages, ElementsAre(WindowMessage{Message::Destroy}));
}

TEST(QtDialogLists, OpenedListShowsTheWidestEntry) {
  RecordingHandler handler;
  RunMain(handler, [&](QDialog* dialog, Window& w) {
    // Opens the list for real, since the popup gets its width when it is shown. The viewport is
    // what remains for the entries inside the frame and beside a scroll bar, so its width is read
    // before the popup is hidden again.
    const auto opened = [dialog](int id) {
      auto* combo = Control<QComboBox>(dialog, id);
      combo->showPopup();
      EXPECT_TRUE(combo->view()->isVisible());
      const int width = combo->view()->viewport()->width();
      combo->hidePopup();
      return width;
    };
    const auto textWidth = [dialog](int id, std::string_view text) {
      QAbstractItemView* view = Control<QComboBox>(dialog, id)->view();
      // Uses the font of the opened list's view, which a style may choose differently from that of
      // the closed box.
      return QFontMetrics(view->font())
          .horizontalAdvance(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
    };
    conformance::OpenedListShowsTheWidestEntry(w, opened, textWidth);
  });
}

// A list's own tooltip (the port's chip) stays when the selection changes,
// and follows the selected text where the closed list cuts that off.
TEST(QtDialogLists, AListsTooltipKeepsWhatTheProgramSetBesideACutOffText) {
  RecordingHandler handler;
  RunMain(handler, [&](QDialog* dialog, Window& w) {
    auto* combo = Control<QComboBox>(dialog, IDC_PORT);
    ASSERT_NE(combo, nullptr);
    // One literal: GCC 12's bounds check at -O3 misreads a string built by +.
    const std::string longText =
        "ttyUSB0 \xE2\x80\x93 FT232R USB UART with a name far too long for the closed list";
    w.ListAddString(IDC_PORT, "COM1");
    w.ListAddString(IDC_PORT, longText);
    // The short entry is selected first, so the tooltip is the program's alone. Selecting the long
    // entry puts its text and a blank line before that, clearing the program's part leaves the
    // long text, and going back to COM1 leaves nothing. The program's part must therefore be kept
    // apart from the composed tooltip.
    w.ListSetCurSel(IDC_PORT, 0);
    w.SetItemToolTip(IDC_PORT, "Chip: FTDI FT232R");
    EXPECT_EQ(combo->toolTip(), "Chip: FTDI FT232R");
    w.ListSetCurSel(IDC_PORT, 1);
    EXPECT_EQ(combo->toolTip(), QString::fromUtf8(longText) + "\n\nChip: FTDI FT232R");
    w.SetItemToolTip(IDC_PORT, "");
    EXPECT_EQ(combo->toolTip(), QString::fromUtf8(longText));
    w.ListSetCurSel(IDC_PORT, 0);
    EXPECT_EQ(combo->toolTip(), "");
  });
}

TEST(QtDialogMessages, DeviceChangesPostedFromOtherThreadsArriveMerged) {
  RecordingHandler handler;
  RunMain(handler, [&](QDialog*, Window& w) {
    // The count runs over the whole test, not per call. The 200 posts of the four threads must
    // raise it from 0 to 1, a further pass without a post must leave it at 1, and one more post
    // makes it 2.
    conformance::PostedDevicesChanges(w, [&handler] {
      QCoreApplication::processEvents();
      return static_cast<int>(std::count(handler.messages.begin(), handler.messages.end(),
                                         WindowMessage{Message::DevicesChanged}));
    });
  });
}

// The window's menu is its context menu: a right click on a control that
// has no menu of its own (the progress bar) opens it.
TEST(QtDialogMenu, EntriesStandInTheContextMenuAndAreClicksOutsideATransfer) {
  RecordingHandler handler;
  RunMain(handler, [&](QDialog* dialog, Window& w) {
    QWidget* bar = Control(dialog, IDC_PROGRESS);
    // The progress bar does not handle the event, so Qt passes it up to the dialog, which opens
    // the menu. Null means that no menu came up.
    const auto open = [bar]() -> QMenu* {
      const QPoint at(4, 4);
      QContextMenuEvent event(QContextMenuEvent::Mouse, at, bar->mapToGlobal(at));
      QApplication::sendEvent(bar, &event);
      return qobject_cast<QMenu*>(QApplication::activePopupWidget());
    };
    // Opens the menu just to read it and closes it again, so that the next call starts without a
    // popup left over.
    const auto entries = [&] {
      std::vector<std::string> texts;
      if (QMenu* menu = open()) {
        for (QAction* a : menu->actions()) texts.push_back(a->text().toStdString());
        menu->close();
      }
      QCoreApplication::processEvents();
      return texts;
    };
    const auto choose = [&](std::size_t index) {
      // During a transfer the check is that no command arrives; a menu that does not open at all
      // meets it too, so null is no failure here.
      if (QMenu* menu = open()) {
        // Down to the entry and Enter, as the keyboard chooses.
        menu->setActiveAction(menu->actions().at(static_cast<qsizetype>(index)));
        SendKey(menu, Qt::Key_Return);
        EXPECT_FALSE(menu->isVisible());
      }
      QCoreApplication::processEvents();
      // The second pass hands out whatever the first one has queued.
      QCoreApplication::processEvents();
    };
    const auto commands = [&] {
      std::vector<int> ids;
      // Keeps the commands alone, so other messages recorded meanwhile do not disturb the
      // comparison.
      for (const WindowMessage& m : handler.messages) {
        if (m.message == Message::Command) ids.push_back(m.controlId);
      }
      return ids;
    };
    conformance::MenuCommands(w, entries, choose, commands);
  });
  EXPECT_EQ(handler.nested, 0);
}

// ---- progress ----

TEST(QtDialogProgress, ClassicSemanticsOnTheRealBar) {
  RecordingHandler handler;
  RunMain(handler, [&](QDialog* dialog, Window& w) {
    auto* bar = Control<QProgressBar>(dialog, IDC_PROGRESS);
    // Turns the real bar's state into the filled fraction: 12 in a range of 10 to 14 gives 2 / 4 =
    // 0.5. Qt takes a range of 0 to 0 as its busy indicator, so for that case the bar must hold
    // some other, non-empty range with its value at the minimum. This also keeps the divisor from
    // being zero.
    conformance::ClassicProgress(w, [bar] {
      // Never Qt's busy indicator, and the value always inside the range:
      // Qt ignores values outside it.
      EXPECT_LT(bar->minimum(), bar->maximum());
      EXPECT_GE(bar->value(), bar->minimum());
      EXPECT_LE(bar->value(), bar->maximum());
      return static_cast<double>(bar->value() - bar->minimum()) / (bar->maximum() - bar->minimum());
    });
  });
}

// ---- showing changes at once ----

QImage Shown(QDialog* dialog, QWidget* part) {
  // The window's backing store as it is now, without a new paint.
  const QPixmap grab = dialog->screen()->grabWindow(dialog->winId());
  // Cuts out the control by its geometry, which is in the dialog's coordinates because the
  // controls are direct children. This needs one image pixel for each logical pixel.
  return grab.toImage().copy(part->geometry());
}

TEST(QtDialogPainting, TextAndProgressShowWithoutReturningToTheEventLoop) {
  RecordingHandler handler;
  handler.onMessage = [](const WindowMessage& m, Window& w) {
    if (m.message != Message::Command || m.controlId != IDC_RECEIVE) return false;
    QDialog* dialog = DialogOf(w);
    // As a transfer does: change, then go on without returning.
    QWidget* status = Control(dialog, IDC_STATUS);
    QWidget* bar = Control(dialog, IDC_PROGRESS);
    const QImage statusBefore = Shown(dialog, status);
    const QImage barBefore = Shown(dialog, bar);
    // One at a time: a repaint of one control also paints what else is
    // pending in the window.
    w.SetItemText(IDC_STATUS, "Bitte die Übertragung am Sender starten.");
    EXPECT_NE(Shown(dialog, status), statusBefore);
    // From an empty bar to 9 of 0 to 9 is completely full, so the picture must differ if it was
    // drawn at all.
    w.ProgressSetRange(IDC_PROGRESS, 0, 9);
    w.ProgressSetPos(IDC_PROGRESS, 9);
    EXPECT_NE(Shown(dialog, bar), barBefore);
    EXPECT_EQ(w.ItemText(IDC_STATUS), "Bitte die Übertragung am Sender starten.");
    return true;
  };
  RunMain(handler, [&](QDialog* dialog, Window&) {
    QCoreApplication::processEvents();  // painted once, as the user sees it
    // click() runs the handler before it returns, so all the changes and comparisons above happen
    // without a return to the event loop.
    Control<QPushButton>(dialog, IDC_RECEIVE)->click();
  });
  EXPECT_EQ(handler.nested, 0);
}

// What a plain Qt bar with the same range and value shows at the bar's
// place, over the same dialog: the look the bar must keep.
QImage PlainBarAt(QDialog* dialog, QProgressBar* bar) {
  // Takes range and value from the real bar, so a comparison with it is about the look and not
  // about whether the position is right.
  QProgressBar plain(dialog);
  plain.setGeometry(bar->geometry());
  plain.setTextVisible(false);
  plain.setRange(bar->minimum(), bar->maximum());
  plain.setValue(bar->value());
  // Hidden first so that nothing but the dialog's own background lies beneath the plain bar.
  bar->hide();
  plain.show();
  // Painted at once, because Shown reads the window as it is and would otherwise miss a paint that
  // is still pending.
  plain.repaint();
  const QImage shown = Shown(dialog, &plain);
  plain.hide();
  bar->show();
  // Brings the real bar back into the picture before returning. Callers put Shown and this
  // function into one EXPECT_EQ, whose operands may be evaluated in either order.
  bar->repaint();
  return shown;
}

// Counts the paint events that reach a widget. It returns false from the filter so that the widget
// still draws itself. Qt drops the filter when the counter is destroyed, so it can live on the
// stack of a handler.
class PaintCounter : public QObject {
 public:
  explicit PaintCounter(QWidget* watched) { watched->installEventFilter(this); }
  int paints = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return false;
  }
};

TEST(QtDialogPainting, TheBarLooksAsAPlainQtBarOverTheSameDialog) {
  RecordingHandler handler;
  RunMain(handler, [&](QDialog* dialog, Window& w) {
    QCoreApplication::processEvents();
    auto* bar = Control<QProgressBar>(dialog, IDC_PROGRESS);
    const int width = bar->width();
    // One step of the range for each pixel of the widget's width, so that the positions below test
    // the edges of the filled part as finely as they can show.
    w.ProgressSetRange(IDC_PROGRESS, 0, width);
    // Empty, the first pixel, partly filled, nearly full, full.
    for (int pos : {0, 1, width / 3, width - 2, width}) {
      SCOPED_TRACE(pos);
      w.ProgressSetPos(IDC_PROGRESS, pos);
      w.ProcessEvents();
      // A position may be held back until the next frame, as the following test relies on. The
      // forced repaint makes sure that the bar is drawn with its present value before the picture
      // is taken.
      bar->repaint();
      const QImage shown = Shown(dialog, bar);
      EXPECT_EQ(shown, PlainBarAt(dialog, bar));
    }
  });
}

TEST(QtDialogPainting, RepaintsOnlyWhatChangesAndAtMostOncePerFrame) {
  RecordingHandler handler;
  handler.onMessage = [](const WindowMessage& m, Window& w) {
    if (m.message != Message::Command || m.controlId != IDC_RECEIVE) return false;
    QDialog* dialog = DialogOf(w);
    auto* bar = Control<QProgressBar>(dialog, IDC_PROGRESS);
    PaintCounter barPaints(bar);
    PaintCounter statusPaints(Control(dialog, IDC_STATUS));

    // The same status text again changes nothing a person could see.
    w.SetItemText(IDC_STATUS, "Übertragung vom Sender starten.");
    // Noted after the first change so that the repeated text is measured by itself: the same text
    // must not add a single paint, while the first one must have caused at least one.
    const int statusAfterFirst = statusPaints.paints;
    EXPECT_GE(statusAfterFirst, 1);
    w.SetItemText(IDC_STATUS, "Übertragung vom Sender starten.");
    EXPECT_EQ(statusPaints.paints, statusAfterFirst);

    // A burst of positions, as a fast line brings them: at most one paint per
    // screen frame, counted over the burst's own duration.
    const int width = bar->width();
    // A hundred steps for each pixel of width, so nearly all steps change nothing visible. For a
    // bar 200 pixels wide the burst makes 10001 calls and covers about 100 pixels.
    const int high = 100 * width;
    w.ProgressSetRange(IDC_PROGRESS, 0, high);
    // Reset here because setting the range may itself have painted.
    barPaints.paints = 0;
    QElapsedTimer burst;
    burst.start();
    for (int pos = 0; pos <= high / 2; ++pos) w.ProgressSetPos(IDC_PROGRESS, pos);
    // A screen may report no usable rate; 60 stands in then and keeps the divisions below from
    // going wrong.
    const qreal rate = dialog->screen()->refreshRate() >= 1 ? dialog->screen()->refreshRate() : 60;
    // Nanoseconds times frames per second, by 1e9: a burst of 50 ms at 60 Hz lasts 3 frames and
    // may paint at most 4 times, the extra one being the paint at its start.
    const double frames = static_cast<double>(burst.nsecsElapsed()) * rate / 1e9;
    EXPECT_LE(barPaints.paints, static_cast<int>(frames) + 1) << "over " << frames << " frames";

    // A step that comes within a frame of the last one drawn shows once the
    // frame is over and the window processes events, still inside the handler.
    w.ProgressSetPos(IDC_PROGRESS, high * 3 / 4);
    // Waits about two frames, at 60 Hz 33 + 1 ms, so the step is surely due when events are
    // processed next.
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(2000 / rate) + 1));
    w.ProcessEvents();
    EXPECT_EQ(bar->value(), high * 3 / 4);
    EXPECT_EQ(Shown(dialog, bar), PlainBarAt(dialog, bar));
    return true;
  };
  RunMain(handler, [&](QDialog* dialog, Window&) {
    QCoreApplication::processEvents();
    Control<QPushButton>(dialog, IDC_RECEIVE)->click();
  });
  EXPECT_EQ(handler.nested, 0);
}

TEST(QtDialogPainting, PaintGoesToTheHandlerFirstButNeverInsideAnotherMessage) {
  RecordingHandler handler;
  // The window system object is gone at the end of this line, yet the handle is used later. It
  // holds because the icon does not belong to that object.
  IconHandle icon = QtWindowSystem(IDR_MAINFRAME).LoadIcon(IDR_MAINFRAME);
  bool drawIcon = false;
  handler.onMessage = [&](const WindowMessage& m, Window& w) {
    // Returning true tells the back end that the handler has done the painting. While drawIcon is
    // off the message is declined, which gives the plain picture for comparison.
    if (m.message == Message::Paint && drawIcon) {
      w.PaintIconCentered(icon);
      return true;
    }
    if (m.message == Message::Command && m.controlId == IDC_SEND) {
      // repaint() draws at once, here in the middle of a Command. The window must be painted
      // without a Paint message, or the handler would be entered a second time, so the count stays
      // as it was.
      const int before = handler.paints;
      DialogOf(w)->repaint();
      EXPECT_EQ(handler.paints, before);
    }
    return false;
  };
  RunMain(handler, [&](QDialog* dialog, Window&) {
    QCoreApplication::processEvents();  // shown and exposed
    EXPECT_GT(handler.paints, 0);
    const int before = handler.paints;
    dialog->repaint();
    EXPECT_EQ(handler.paints, before + 1);
    Control<QPushButton>(dialog, IDC_SEND)->click();

    // Drawn mid-client: only the middle of the window changes.
    const QImage plain = dialog->grab().toImage();
    drawIcon = true;
    const QImage withIcon = dialog->grab().toImage();
    const int size = dialog->style()->pixelMetric(QStyle::PM_LargeIconSize);
    // Half of the free space, rounded up on the left and top: for a width of 369 and an icon of 32
    // it is 338 / 2 = 169, leaving 168 on the right.
    const QRect middle((dialog->width() - size + 1) / 2, (dialog->height() - size + 1) / 2, size,
                       size);
    EXPECT_NE(withIcon.copy(middle), plain.copy(middle));
    QImage outside = withIcon;
    QImage plainOutside = plain;
    // Blanks the middle in both pictures, so that comparing them whole then speaks for everything
    // around the icon.
    for (QImage* img : {&outside, &plainOutside}) {
      for (int y = middle.top(); y <= middle.bottom(); ++y) {
        for (int x = middle.left(); x <= middle.right(); ++x) img->setPixel(x, y, 0);
      }
    }
    EXPECT_EQ(outside, plainOutside);
  });
  EXPECT_EQ(handler.nested, 0);
}

// ---- life cycle ----

TEST(QtDialogLifeCycle, DestroyWhileControlsExistThenDetach) {
  RecordingHandler handler;
  handler.onInit = [](Window& w) {
    w.SetItemText(IDC_STATUS, "Funkwart Software.");
    w.ListAddString(IDC_PORT, "COM1");
    return true;
  };
  handler.onMessage = [](const WindowMessage& m, Window& w) {
    if (m == kCancel) w.EndDialog(kIdCancel);
    return false;
  };
  const int result = RunMain(handler, [](QDialog* dialog, Window&) {
    SendKey(dialog->focusWidget(), Qt::Key_Escape);
    // EndDialog has hidden the window by the time the key returns. RunMain therefore does not end
    // it again with its own 7, and the result below is the handler's.
    EXPECT_FALSE(dialog->isVisible());
  });
  EXPECT_EQ(result, kIdCancel);
  EXPECT_THAT(handler.trace, ElementsAre("attach", "init", "destroy", "detach"));
  EXPECT_THAT(handler.messages, ElementsAre(kCancel, WindowMessage{Message::Destroy}));
  // The texts and lists can still be read at Destroy, so a handler may save its settings from the
  // controls there. Tearing down the controls first would break this.
  EXPECT_EQ(handler.statusAtDestroy, "Funkwart Software.");
  EXPECT_EQ(handler.portsAtDestroy, 1);
}

TEST(QtDialogLifeCycle, EndingDuringInitNeverShowsTheWindow) {
  RecordingHandler handler;
  bool everShown = false;
  handler.onInit = [](Window& w) {
    w.EndDialog(42);
    return true;
  };
  handler.onMessage = [&](const WindowMessage& m, Window& w) {
    if (m.message == Message::Destroy) everShown = DialogOf(w)->isVisible();
    return false;
  };
  // RunModal is called directly because the dialog ends during init. RunMain's queued body counts
  // on a modal loop that runs and on a visible window.
  QtWindowSystem windows;
  EXPECT_EQ(windows.RunModal(res::MainDialogTemplate(), handler), 42);
  EXPECT_FALSE(everShown);
  EXPECT_EQ(handler.shown, 0);
  EXPECT_THAT(handler.trace, ElementsAre("attach", "init", "destroy", "detach"));
}

TEST(QtDialogLifeCycle, ShownComesOnceWithTheWindowOnTheScreenBeforeAnythingElse) {
  RecordingHandler handler;
  bool visibleAtInit = true;
  handler.onInit = [&](Window& w) {
    visibleAtInit = DialogOf(w)->isVisible();
    return true;
  };
  std::vector<std::string> order;
  handler.onMessage = [&](const WindowMessage& m, Window& w) {
    if (m.message == Message::Shown) {
      order.push_back("shown");
      // A box from here stands over the window, modal to it.
      w.MessageBox("x", "Information", BoxKind::Notice);
      w.EndDialog(kIdCancel);
    }
    return false;
  };
  QTimer closeBox;
  // A repeating timer is used because the box opens from within the Shown message, at a moment not
  // known beforehand. Ticks without a box do nothing. The owner's visibility is noted while the
  // box is still open.
  QObject::connect(&closeBox, &QTimer::timeout, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      auto* owner = qobject_cast<QDialog*>(box->parentWidget());
      order.push_back(owner != nullptr && owner->isVisible() ? "box over the window" : "box alone");
      box->accept();
    }
  });
  closeBox.start(5);
  QtWindowSystem windows;
  EXPECT_EQ(windows.RunModal(res::MainDialogTemplate(), handler), kIdCancel);
  EXPECT_FALSE(visibleAtInit);
  EXPECT_EQ(handler.shown, 1);
  EXPECT_TRUE(handler.visibleAtShown);
  EXPECT_THAT(order, ElementsAre("shown", "box over the window"));
  // Shown is counted in `shown` and not listed here, so the list proves that no other message came
  // before the end.
  EXPECT_THAT(handler.messages, ElementsAre(WindowMessage{Message::Destroy}));
}

// ---- transfers ----

TEST(QtDialogTransfer, InputIsDroppedAndEscapeOrCloseOnlyRequestCancel) {
  RecordingHandler handler;
  RunMain(handler, [&](QDialog* dialog, Window& w) {
    w.ListAddString(IDC_TYPE, "MC18, [7]");
    w.ListAddString(IDC_TYPE, "MC22");
    w.ListSetCurSel(IDC_TYPE, 0);
    auto* send = Control<QPushButton>(dialog, IDC_SEND);
    QWidget* type = Control(dialog, IDC_TYPE);
    type->setFocus();
    handler.messages.clear();

    w.BeginTransfer();
    EXPECT_FALSE(w.CancelRequested());
    // Posted, not sent, because a transfer receives its input through ProcessEvents and that is
    // where it must be dropped.
    PostClick(send);
    PostKey(type, Qt::Key_Down);
    PostKey(type, Qt::Key_F1);
    w.ProcessEvents();
    EXPECT_FALSE(w.CancelRequested());
    PostKey(type, Qt::Key_Escape);
    w.ProcessEvents();
    EXPECT_TRUE(w.CancelRequested());
    EXPECT_THAT(handler.messages, IsEmpty());
    // The Down key would have moved the selection to MC22 at index 1, so 0 shows that the key did
    // not reach the list.
    EXPECT_EQ(w.ListGetCurSel(IDC_TYPE), 0);
    EXPECT_TRUE(dialog->isVisible());
    w.EndTransfer();
    // Nothing held back replays afterwards.
    QCoreApplication::processEvents();
    EXPECT_THAT(handler.messages, IsEmpty());

    // A new transfer starts without a cancel request; the close box sets it.
    w.BeginTransfer();
    EXPECT_FALSE(w.CancelRequested());
    // Called directly, so the flag is set without any events being processed. The window stays
    // open, since a transfer in progress must end by itself first.
    dialog->close();
    EXPECT_TRUE(w.CancelRequested());
    EXPECT_TRUE(dialog->isVisible());
    w.EndTransfer();
    EXPECT_THAT(handler.messages, IsEmpty());

    // Afterwards the same input works again.
    PostClick(send);
    PostKey(type, Qt::Key_Down);
    QCoreApplication::processEvents();
    // Both inputs arrive in the order posted, and Down now moves from the first type to the
    // second, which shows that the filter ends with the transfer.
    EXPECT_THAT(handler.messages, ElementsAre(Clicked(IDC_SEND), SelChange(IDC_TYPE)));
  });
}

TEST(QtDialogTransfer, BoxesStayUsableDuringATransfer) {
  RecordingHandler handler;
  RunMain(handler, [&](QDialog*, Window& w) {
    w.BeginTransfer();
    WhenShown<QMessageBox>([](QMessageBox* box) { SendKey(box, Qt::Key_Escape); });
    EXPECT_EQ(w.MessageBox("Abbrechen?", "Information", BoxKind::Question), BoxResult::Cancel);
    // The Escape was meant for the box. It answers the question but must not count as a request to
    // cancel the transfer, although the same key in the window would.
    EXPECT_FALSE(w.CancelRequested());
    w.EndTransfer();
  });
}

// ---- boxes ----

struct BoxSeen {
  // Copies of what the box looked like, for checks made after it has closed. The fields must stay
  // in the order in which Inspect fills them between braces.
  QWidget* parent = nullptr;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QMessageBox::StandardButtons buttons;
  QString caption;
  QString text;
  Qt::TextFormat format = Qt::AutoText;
};

// Call it before the call that opens the box, and keep `seen` alive until that call returns.
// NoButton stands for the Escape key, since no button is pressed then. The properties are read
// first because the answer closes the box.
void Inspect(BoxSeen& seen, QMessageBox::StandardButton press) {
  WhenShown<QMessageBox>([&seen, press](QMessageBox* box) {
    seen = {box->parentWidget(), box->icon(), box->standardButtons(),
            box->windowTitle(),  box->text(), box->textFormat()};
    if (press == QMessageBox::NoButton) {
      SendKey(box, Qt::Key_Escape);
    } else {
      box->button(press)->click();
    }
  });
}

TEST(QtBoxes, QuestionAndNoticeBelongToTheWindow) {
  struct Case {
    BoxKind kind;
    QMessageBox::StandardButton press;  // NoButton: Escape
    BoxResult expected;
  };
  const Case cases[] = {
      {BoxKind::Question, QMessageBox::Ok, BoxResult::Ok},
      {BoxKind::Question, QMessageBox::Cancel, BoxResult::Cancel},
      {BoxKind::Question, QMessageBox::NoButton, BoxResult::Cancel},
      {BoxKind::Notice, QMessageBox::Ok, BoxResult::Ok},
  };
  RecordingHandler handler;
  RunMain(handler, [&](QDialog* dialog, Window& w) {
    for (const Case& c : cases) {
      SCOPED_TRACE(static_cast<int>(c.press));
      BoxSeen seen;
      Inspect(seen, c.press);
      // A line break, non-ASCII letters and something that looks like markup, to show that the
      // text arrives unchanged and is shown as it stands.
      const std::string text = "Übertragung am Sender starten,\n<b>dann</b> OK drücken.";
      EXPECT_EQ(w.MessageBox(text, "Information", c.kind), c.expected);
      EXPECT_EQ(seen.parent, dialog);
      EXPECT_EQ(seen.icon, QMessageBox::Information);
      EXPECT_EQ(seen.buttons, c.kind == BoxKind::Question
                                  ? (QMessageBox::Ok | QMessageBox::Cancel)
                                  : QMessageBox::StandardButtons(QMessageBox::Ok));
      EXPECT_EQ(seen.caption, QStringLiteral("Information"));
      EXPECT_EQ(seen.text, QString::fromStdString(text));
      EXPECT_EQ(seen.format, Qt::PlainText);  // never read as markup
    }
  });
}

TEST(QtBoxes, WarningBelongsToTheWindowAndEnterDoesNotConfirmIt) {
  struct Case {
    std::function<void(QMessageBox*)> act;
    BoxResult expected;
  };
  const Case cases[] = {
      {[](QMessageBox* box) { SendKey(box, Qt::Key_Return); }, BoxResult::Cancel},
      {[](QMessageBox* box) { SendKey(box, Qt::Key_Escape); }, BoxResult::Cancel},
      {[](QMessageBox* box) { box->button(QMessageBox::Ok)->click(); }, BoxResult::Ok},
  };
  RecordingHandler handler;
  RunMain(handler, [&](QDialog* dialog, Window& w) {
    for (const Case& c : cases) {
      QWidget* parent = nullptr;
      QMessageBox::Icon icon = QMessageBox::NoIcon;
      QMessageBox::StandardButtons buttons;
      WhenShown<QMessageBox>([&](QMessageBox* box) {
        parent = box->parentWidget();
        icon = box->icon();
        buttons = box->standardButtons();
        c.act(box);
      });
      EXPECT_EQ(w.MessageBox("Trotzdem senden?", "Information", BoxKind::Warning), c.expected);
      EXPECT_EQ(parent, dialog);
      EXPECT_EQ(icon, QMessageBox::Warning);
      EXPECT_EQ(buttons, QMessageBox::Ok | QMessageBox::Cancel);
    }
  });
}

TEST(QtBoxes, ErrorBoxHasNoOwner) {
  QtWindowSystem windows;
  BoxSeen seen;
  Inspect(seen, QMessageBox::Ok);
  windows.ErrorBox("COM2 kann nicht geöffnet werden.", "Error");
  EXPECT_EQ(seen.parent, nullptr);
  EXPECT_EQ(seen.icon, QMessageBox::Critical);
  EXPECT_EQ(seen.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
  EXPECT_EQ(seen.caption, QStringLiteral("Error"));
  EXPECT_EQ(seen.text, QStringLiteral("COM2 kann nicht geöffnet werden."));

  // Raised from inside the running window, it still has no owner.
  RecordingHandler handler;
  RunMain(handler, [&](QDialog*, Window& w) {
    BoxSeen inner;
    Inspect(inner, QMessageBox::Ok);
    // Goes through the window's own MessageBox with the Error kind. ErrorBox on the window system
    // that runs the dialog behaves otherwise: a test further down expects that box to belong to
    // the window.
    w.MessageBox("Fehler", "Error", BoxKind::Error);
    EXPECT_EQ(inner.parent, nullptr);
    EXPECT_EQ(inner.icon, QMessageBox::Critical);
  });
}

TEST(QtBoxes, HelpNamesProductAndVersion) {
  RecordingHandler handler;
  RunMain(handler, [&](QDialog* dialog, Window&) {
    BoxSeen seen;
    Inspect(seen, QMessageBox::Ok);
    // ShowHelp blocks until the queued act has pressed OK, so `seen` is filled when it returns.
    QtWindowSystem(IDR_MAINFRAME, app::ProgramHelp("")).ShowHelp();
    EXPECT_EQ(seen.caption, QStringLiteral("Info über Funkwart"));
    EXPECT_TRUE(seen.text.contains(QString::fromUtf8(version::kProductName)));
    EXPECT_TRUE(seen.text.contains(QStringLiteral("Version 1.4.")));
    static_cast<void>(dialog);
  });
}

// The front end's paragraph (where the copies of every backup are) comes
// after the version, a blank line between.
TEST(QtBoxes, HelpShowsTheNoteAfterTheVersion) {
  RecordingHandler handler;
  RunMain(handler, [&](QDialog*, Window&) {
    BoxSeen seen;
    Inspect(seen, QMessageBox::Ok);
    QtWindowSystem(IDR_MAINFRAME,
                   app::ProgramHelp("Kopien aller Sicherungen: /home/jörg/.local/share/funkwart"))
        .ShowHelp();
    // Checks the end of the text together with both line breaks, so nothing may follow the note
    // and the blank line must be there.
    EXPECT_TRUE(seen.text.endsWith(
        QStringLiteral("\n\nKopien aller Sicherungen: /home/jörg/.local/share/funkwart")))
        << seen.text.toStdString();
    EXPECT_TRUE(seen.text.contains(QStringLiteral("Version 1.4.")));
  });
}

// A back end shows what it is handed: a help box without an icon of its
// own gets the information icon, as on Win32.
TEST(QtBoxes, HelpWithoutItsOwnIconShowsTheInformationIcon) {
  RecordingHandler handler;
  RunMain(handler, [&](QDialog*, Window&) {
    BoxSeen seen;
    Inspect(seen, QMessageBox::Ok);
    QtWindowSystem(IDR_MAINFRAME, HelpBox{"Über", "Zeile eins\nZeile zwei", 0}).ShowHelp();
    EXPECT_EQ(seen.caption, QStringLiteral("Über"));
    EXPECT_EQ(seen.text, QStringLiteral("Zeile eins\nZeile zwei"));
    EXPECT_EQ(seen.icon, QMessageBox::Information);
  });
}

// ---- file dialogs ----

class QtFileDialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.isValid());
    // Spaces and non-ASCII characters in folder and file names.
    dir_ = QDir(temp_.path());
    ASSERT_TRUE(dir_.mkdir(QStringLiteral("Sicherung Müller")));
    ASSERT_TRUE(dir_.cd(QStringLiteral("Sicherung Müller")));
    for (const char* name : {"Modell ä.m18", "ohne Endung", "andere.txt"}) {
      QFile f(dir_.filePath(QString::fromUtf8(name)));
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write("x");
    }
  }

  // The name in the form the back end returns: the full path in UTF-8 with Qt's forward slashes.
  std::string PathOf(const char* name) const {
    return dir_.filePath(QString::fromUtf8(name)).toUtf8().toStdString();
  }

  // Runs the dialog; `act` sees it shown and ends it.
  std::optional<std::string> Run(bool save, const FileDialogRequest& request,
                                 std::function<void(QFileDialog*)> act) {
    // `act` is copied since it runs later, in the dialog's own loop. The folder is set here, so a
    // test about the starting folder has to go without this helper.
    WhenShown<QFileDialog>([this, act](QFileDialog* d) {
      d->setDirectory(dir_);
      act(d);
      if (d->isVisible()) {  // the act did not end it: fail, but do not hang
        ADD_FAILURE() << "the file dialog is still open";
        d->reject();
      }
    });
    // This object runs no main window, so the dialogs opened through it have no parent.
    QtWindowSystem windows;
    return save ? windows.SaveFileName(request) : windows.OpenFileName(request);
  }

  // Deletes the folder and its files when the fixture goes; each test gets a new one.
  QTemporaryDir temp_;
  QDir dir_;
};

const FileDialogRequest kSave{{{"MC18", "*.m18"}}, 1, "Modellxx.m18", false, {}};
// The filter index counts from 1, so 2 picks "All", which is value(1) in Qt's list.
const FileDialogRequest kOpen{{{"MC22", "*.m22"}, {"All", "*.*"}}, 2, "", true, {}};

// Fails the test if the dialog asks anything back; answers so nothing hangs.
void ExpectNoQuestion(bool& asked) {
  // Has to be queued before accept(), because a question would open inside that call and block it
  // in a loop of its own.
  QTimer::singleShot(0, [&asked] {
    if (QMessageBox* box = VisibleTopLevel<QMessageBox>()) {
      asked = true;
      box->reject();
    }
  });
}

TEST_F(QtFileDialogs, SaveRequestShapeAndNameAsTyped) {
  QString filled;
  const auto saved = Run(true, kSave, [&](QFileDialog* d) {
    EXPECT_EQ(d->parentWidget(), nullptr);
    EXPECT_EQ(d->acceptMode(), QFileDialog::AcceptSave);
    EXPECT_TRUE(d->testOption(QFileDialog::DontConfirmOverwrite));
    EXPECT_EQ(d->defaultSuffix(), QString());
    EXPECT_THAT(d->nameFilters(), ElementsAre(QStringLiteral("MC18 (*.m18)")));
    EXPECT_EQ(d->selectedNameFilter(), QStringLiteral("MC18 (*.m18)"));
    // value(0) gives an empty string for an empty list, where indexing would not be allowed, so a
    // missing name shows up as a failed comparison.
    filled = QFileInfo(d->selectedFiles().value(0)).fileName();
    d->selectFile(QStringLiteral("ohne Endung neu"));
    static_cast<QDialog*>(d)->accept();  // public there
  });
  EXPECT_EQ(filled, QStringLiteral("Modellxx.m18"));
  EXPECT_EQ(saved, PathOf("ohne Endung neu"));  // no extension added
}

TEST_F(QtFileDialogs, SavingOverAnExistingFileAsksNothing) {
  bool asked = false;
  const auto saved = Run(true, kSave, [&](QFileDialog* d) {
    d->selectFile(QString::fromUtf8("Modell ä.m18"));
    ExpectNoQuestion(asked);
    static_cast<QDialog*>(d)->accept();  // public there
  });
  EXPECT_FALSE(asked);
  EXPECT_EQ(saved, PathOf("Modell ä.m18"));
}

TEST_F(QtFileDialogs, OpenRequiresAnExistingFile) {
  bool refused = false;
  const auto opened = Run(false, kOpen, [&](QFileDialog* d) {
    EXPECT_EQ(d->parentWidget(), nullptr);
    EXPECT_EQ(d->acceptMode(), QFileDialog::AcceptOpen);
    EXPECT_EQ(d->fileMode(), QFileDialog::ExistingFile);
    EXPECT_EQ(d->nameFilters().size(), 2);
    EXPECT_EQ(d->nameFilters().value(0), QStringLiteral("MC22 (*.m22)"));
    EXPECT_EQ(d->selectedNameFilter(), d->nameFilters().value(1));
    // A name that does not exist is refused with a notice; the dialog stays.
    d->selectFile(QStringLiteral("fehlt.m22"));
    // Queued ahead of accept(), which does not return while the notice is open. The dialog must
    // still be visible afterwards and take a second name.
    QTimer::singleShot(0, [&refused] {
      if (QMessageBox* box = VisibleTopLevel<QMessageBox>()) {
        refused = true;
        box->accept();
      }
    });
    static_cast<QDialog*>(d)->accept();  // public there
    EXPECT_TRUE(d->isVisible());
    d->selectFile(QStringLiteral("ohne Endung"));
    static_cast<QDialog*>(d)->accept();  // public there
  });
  EXPECT_TRUE(refused);
  EXPECT_EQ(opened, PathOf("ohne Endung"));
}

TEST_F(QtFileDialogs, AllShowsFilesWithoutExtension) {
  QStringList listed;
  Run(false, kOpen, [&](QFileDialog* d) {
    auto* view = d->findChild<QAbstractItemView*>(QStringLiteral("listView"));
    ASSERT_NE(view, nullptr);
    // The folder is read in the background: wait for its entries (bounded).
    QElapsedTimer waited;
    waited.start();
    while (view->model()->rowCount(view->rootIndex()) < 2 && waited.elapsed() < 10000) {
      // Each pass is limited to 50 ms so that the loop looks at the row count and the ten seconds
      // again and again.
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    for (int row = 0; row < view->model()->rowCount(view->rootIndex()); ++row) {
      listed << view->model()->index(row, 0, view->rootIndex()).data().toString();
    }
    d->reject();
  });
  // The view's own order depends on its settings, so the names are sorted first. QString compares
  // by character code, which puts the capital M before the small letters.
  listed.sort();
  EXPECT_THAT(listed, ElementsAre(QString::fromUtf8("Modell ä.m18"), QStringLiteral("andere.txt"),
                                  QStringLiteral("ohne Endung")));
}

TEST_F(QtFileDialogs, BothStartInTheFolderAsked) {
  ASSERT_TRUE(dir_.mkpath(QString::fromUtf8("zuletzt ä")));
  const QString folder = dir_.filePath(QString::fromUtf8("zuletzt ä"));
  for (const bool save : {true, false}) {
    SCOPED_TRACE(save ? "save" : "open");
    FileDialogRequest request = save ? kSave : kOpen;
    request.initialFolder = folder.toUtf8().toStdString();
    QString shownIn;
    QString proposed;
    // Does without Run, which would set the fixture's folder and so hide whether the requested one
    // was used.
    WhenShown<QFileDialog>([&](QFileDialog* d) {
      shownIn = d->directory().absolutePath();
      proposed = d->selectedFiles().value(0);
      d->reject();
    });
    QtWindowSystem windows;
    EXPECT_EQ(save ? windows.SaveFileName(request) : windows.OpenFileName(request), std::nullopt);
    EXPECT_EQ(shownIn, folder);
    if (save) {
      EXPECT_EQ(proposed, folder + QStringLiteral("/Modellxx.m18"));
    }
  }
}

TEST_F(QtFileDialogs, CancelGivesNothing) {
  EXPECT_EQ(Run(false, kOpen, [](QFileDialog* d) { d->reject(); }), std::nullopt);
  EXPECT_EQ(Run(true, kSave, [](QFileDialog* d) { d->reject(); }), std::nullopt);
}

TEST_F(QtFileDialogs, FilterIndexOutOfRangeSelectsTheFirst) {
  FileDialogRequest request = kOpen;
  // One past the two filters of kOpen. The first filter is taken, not the last valid one.
  request.filterIndex = 3;
  Run(false, request, [](QFileDialog* d) {
    EXPECT_EQ(d->selectedNameFilter(), QStringLiteral("MC22 (*.m22)"));
    d->reject();
  });
}

// ---- icons and translations ----

TEST(QtResources, IconHasEverySizeAndAStableHandle) {
  QtWindowSystem windows(IDR_MAINFRAME);
  const IconHandle handle = windows.LoadIcon(IDR_MAINFRAME);
  ASSERT_NE(handle, nullptr);
  // Another window system object gives the same handle, so a handle stays usable beyond the object
  // it was loaded through.
  EXPECT_EQ(QtWindowSystem(IDR_MAINFRAME).LoadIcon(IDR_MAINFRAME), handle);
  EXPECT_EQ(windows.LoadIcon(4711), nullptr);
  const auto* icon = static_cast<const QIcon*>(handle);
  EXPECT_THAT(icon->availableSizes(),
              ElementsAre(QSize(16, 16), QSize(32, 32), QSize(48, 48), QSize(64, 64)));
  EXPECT_EQ(icon->pixmap(32).size(), QSize(32, 32));

  RecordingHandler handler;
  RunMain(handler, [&](QDialog* dialog, Window& w) {
    w.SetIcon(handle, true);
    w.SetIcon(handle, false);
    // All four sizes are still there after both calls; the second must not replace the icon by a
    // single size.
    EXPECT_EQ(dialog->windowIcon().availableSizes().size(), 4);
    EXPECT_FALSE(w.IsIconic());
  });
}

TEST(QtResources, GermanStandardButtons) {
  const QString path = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  if (!QFile::exists(path + QStringLiteral("/qtbase_de.qm"))) {
    GTEST_SKIP() << "Qt's German translation is not installed";
  }
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  ASSERT_TRUE(InstallGermanTranslations(*app));
  RecordingHandler handler;
  RunMain(handler, [&](QDialog*, Window& w) {
    QString cancel;
    WhenShown<QMessageBox>([&cancel](QMessageBox* box) {
      cancel = box->button(QMessageBox::Cancel)->text();
      box->button(QMessageBox::Ok)->click();
    });
    w.MessageBox("Weiter?", "Information", BoxKind::Question);
    EXPECT_EQ(cancel, QStringLiteral("Abbrechen"));
  });
  // Leave the process as it was for the tests that follow.
  for (QTranslator* t : app->findChildren<QTranslator*>()) {
    // findChildren returned a list of its own, so deleting a translator does not disturb the loop.
    // Without the removal, later boxes would still have German button texts.
    QCoreApplication::removeTranslator(t);
    delete t;
  }
}

}  // namespace
}  // namespace fw::platform

namespace fw::platform {
namespace {

// While the main window runs, the error box and the file dialogs are its
// own and modal to it: no second transfer, no end behind their back.
TEST(QtBoxes, ErrorBoxAndFileDialogsBelongToTheRunningWindow) {
  QtWindowSystem windows;
  RecordingHandler handler;
  QDialog* main = nullptr;
  // Parent and modality are noted while each box is open and compared after the run, against the
  // window noted in `main`.
  std::vector<std::pair<QWidget*, Qt::WindowModality>> seen;
  handler.onInit = [&](Window& w) {
    // Queued from init so that it runs once the window's loop does. The same `windows` object
    // opens the boxes, since it is the one that knows its running window.
    QTimer::singleShot(0, [&] {
      main = DialogOf(w);
      WhenShown<QMessageBox>([&](QMessageBox* box) {
        seen.emplace_back(box->parentWidget(), box->windowModality());
        box->accept();
      });
      windows.ErrorBox("Kann ComPort nicht öffnen!", "Error");
      for (bool save : {true, false}) {
        WhenShown<QFileDialog>([&](QFileDialog* d) {
          seen.emplace_back(d->parentWidget(), d->windowModality());
          d->reject();
        });
        if (save) {
          windows.SaveFileName(kSave);
        } else {
          windows.OpenFileName(kOpen);
        }
      }
      w.EndDialog(1);
    });
    return true;
  };
  windows.RunModal(res::MainDialogTemplate(), handler);
  ASSERT_NE(main, nullptr);
  // The error box and the two file dialogs; a smaller number would mean that one of them did not
  // come up.
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& [parent, modality] : seen) {
    EXPECT_EQ(parent, main);
    EXPECT_EQ(modality, Qt::WindowModal);
  }
}

TEST(QtBoxes, YesNoDefaultsToNo) {
  struct Case {
    std::function<void(QMessageBox*)> act;
    BoxResult expected;
  };
  const Case cases[] = {
      {[](QMessageBox* box) { SendKey(box, Qt::Key_Return); }, BoxResult::No},
      {[](QMessageBox* box) { SendKey(box, Qt::Key_Escape); }, BoxResult::No},
      {[](QMessageBox* box) { box->button(QMessageBox::Yes)->click(); }, BoxResult::Yes},
  };
  RecordingHandler handler;
  RunMain(handler, [&](QDialog* dialog, Window& w) {
    for (const Case& c : cases) {
      QWidget* parent = nullptr;
      QMessageBox::StandardButtons buttons;
      WhenShown<QMessageBox>([&](QMessageBox* box) {
        parent = box->parentWidget();
        buttons = box->standardButtons();
        c.act(box);
      });
      EXPECT_EQ(w.MessageBox("Ersetzen?", "Speichern", BoxKind::YesNo), c.expected);
      EXPECT_EQ(parent, dialog);
      EXPECT_EQ(buttons, QMessageBox::Yes | QMessageBox::No);
    }
  });
}

}  // namespace
}  // namespace fw::platform

namespace fw::platform {
namespace {

// Told to end from outside (logout, Ctrl+C, a closed terminal), the window
// ends as "Beenden" does: a transfer is cancelled first and ends by itself,
// an open box answers as if cancelled, then the handler gets "Beenden".
TEST(QtEnding, EndSignalsEndTheWindowAsBeendenDoes) {
  using namespace std::chrono_literals;
  // What the handler is doing when the signal arrives. Even for Idle the signal is raised inside
  // the button's handler, which then just processes events.
  enum class While { Idle, Transfer, Box };
  struct Case {
    int signal;
    While during;
  } const cases[] = {
      {SIGTERM, While::Idle}, {SIGHUP, While::Idle},      {SIGINT, While::Idle},
      {SIGTERM, While::Box},  {SIGTERM, While::Transfer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.signal) + " while " + std::to_string(static_cast<int>(c.during)));
    QtWindowSystem windows;
    RecordingHandler handler;
    bool cancelSeen = false;
    BoxResult boxAnswer = BoxResult::Ok;
    bool beendenInsideHandler = false;
    handler.onInit = [&](Window& w) {
      // The signal comes while a button's handler runs, as a transfer does.
      QTimer::singleShot(0, [&w] { Control<QPushButton>(DialogOf(w), IDC_RECEIVE)->click(); });
      return true;
    };
    handler.onMessage = [&](const WindowMessage& m, Window& w) {
      // The window ends when "Beenden" arrives, as the program does it; without this line RunModal
      // would not return.
      if (m == Clicked(kIdOk)) w.EndDialog(kIdOk);
      if (m != Clicked(IDC_RECEIVE)) return true;
      ::raise(c.signal);
      if (c.during == While::Box) {
        // Nobody presses a button here. The signal was raised before the box opened, so the box
        // must still be closed by it and answer Cancel.
        boxAnswer = w.MessageBox("OK drücken, und am Sender Übertragung beginnen.", "Information",
                                 BoxKind::Question);
      } else if (c.during == While::Transfer) {
        w.BeginTransfer();
        // Bounded, so that a lost signal makes the test fail after five seconds instead of
        // hanging.
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (!w.CancelRequested() && std::chrono::steady_clock::now() < until) {
          w.ProcessEvents();
          std::this_thread::sleep_for(10ms);
        }
        cancelSeen = w.CancelRequested();
        w.EndTransfer();
      } else {
        // Gives the back end the chance to act on the signal while the handler still runs; it must
        // hold "Beenden" back even so.
        w.ProcessEvents();
      }
      // Looks at the messages just before the handler returns. "Beenden" may come after that but
      // not yet, or it would have run inside another message.
      beendenInsideHandler = std::find(handler.messages.begin(), handler.messages.end(),
                                       Clicked(kIdOk)) != handler.messages.end();
      return true;
    };
    EXPECT_EQ(windows.RunModal(res::MainDialogTemplate(), handler), kIdOk);
    EXPECT_THAT(handler.messages, ::testing::Contains(Clicked(kIdOk)));
    EXPECT_FALSE(beendenInsideHandler) << "Beenden came while a handler still ran";
    if (c.during == While::Box) {
      EXPECT_EQ(boxAnswer, BoxResult::Cancel);
    }
    if (c.during == While::Transfer) {
      EXPECT_TRUE(cancelSeen);
    }
  }
  // Afterwards the signals do what they did before.
  struct sigaction now {};
  ::sigaction(SIGTERM, nullptr, &now);
  // By now the window system of the last case is gone too, so SIGTERM must be back at its default
  // action.
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace fw::platform

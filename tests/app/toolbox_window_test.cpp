// The main window as the user meets it: the real dialog on the Qt back end,
// offscreen, with COM1 and COM2 on simulated transmitters and no other
// device listed.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "app/ToolboxDlg.h"
#include "app/TransferWindow.h"
#include "platform/qt/WindowQt.h"
#include "res/resource.h"
#include "support/IsolatedDevices.h"
#include "support/Watchdog.h"
#include "tools/sim/Simulator.h"

namespace fw::app {
namespace {

namespace fs = std::filesystem;

// Finds the window by its title among the visible top-level widgets. A closed window no longer
// counts, so null after the user's actions tells Run that the window has ended.
QDialog* MainDialog() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* d = qobject_cast<QDialog*>(w);
    if (d != nullptr && d->isVisible() && d->windowTitle() == "Funkwart v1.4") return d;
  }
  return nullptr;
}

// Relies on each control's object name being its resource id in decimal. The result is null if
// there is no such child or it is not a T; the tests below use it unchecked.
template <class T = QWidget>
T* Control(QDialog* d, int id) {
  return d->findChild<T*>(QString::number(id));
}

// sendEvent delivers at once, so the effect is there when Key returns, and the window need not be
// active. The target must survive the press, since the release goes to it too.
void Key(QWidget* target, int key) {
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
  QApplication::sendEvent(target, &press);
  QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
  QApplication::sendEvent(target, &release);
}

class ToolboxWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("funkwart-window-" + std::to_string(::getpid()));
    // The name holds only the process id, so tests run in one process share it; a conf.ini left
    // behind would change the next start.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    sim1_ = sim::Simulator::Create({});
    sim2_ = sim::Simulator::Create({});
    ASSERT_TRUE(sim1_ && sim2_);
    setenv("FUNKWART_COM1", sim1_->SlavePath().c_str(), 1);
    setenv("FUNKWART_COM2", sim2_->SlavePath().c_str(), 1);
  }
  void TearDown() override {
    // The simulators are members and go only after this, taking their device paths with them; a
    // later test must not find those paths in the environment.
    setenv("FUNKWART_COM1", "/nonexistent/funkwart-com1", 1);
    setenv("FUNKWART_COM2", "/nonexistent/funkwart-com2", 1);
    fs::remove_all(dir_);
  }

  // Runs the window; `user` acts inside its modal loop and must end it.
  int Run(const std::function<void(QDialog*)>& user) {
    platform::QtWindowSystem windows(IDR_MAINFRAME, ProgramHelp());
    CToolboxDlg dlg(DialogContext{windows, devices_, (dir_ / "funkwart").string()});
    bool acted = false;
    QTimer::singleShot(0, [&] {
      QDialog* d = MainDialog();
      EXPECT_NE(d, nullptr);
      if (d == nullptr) return;
      acted = true;
      user(d);
      // A failed expectation must not leave the window open for ever.
      if (MainDialog() != nullptr) Key(d, Qt::Key_Escape);
    });
    int result = 0;
    {
      // Escape above ends a window the user left open; one that ignores it
      // is ended here instead of by ctest.
      const fw::testing::Watchdog watchdog(std::chrono::seconds(30), "the window");
      result = dlg.DoModal();
    }
    EXPECT_TRUE(acted);
    EXPECT_EQ(dlg.Port(), nullptr) << "the port object outlived the window";
    return result;
  }

  // Two digits, the list index of the port and then of the type: "13" is COM2 with MC24. A missing
  // file gives an empty string.
  std::string Conf() const {
    std::ifstream in(dir_ / "conf.ini", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  fs::path dir_;
  fw::testing::IsolatedDevices devices_;
  std::unique_ptr<sim::Simulator> sim1_, sim2_;
};

TEST_F(ToolboxWindow, StartsWithTheListsFilledAndTheFocusOnBeenden) {
  const int result = Run([](QDialog* d) {
    EXPECT_EQ(Control<QLineEdit>(d, IDC_STATUS)->text().toStdString(), "Funkwart Software.");
    auto* type = Control<QComboBox>(d, IDC_TYPE);
    auto* port = Control<QComboBox>(d, IDC_PORT);
    auto* scope = Control<QComboBox>(d, IDC_SCOPE);
    EXPECT_EQ(type->count(), 4);
    EXPECT_EQ(type->currentText().toStdString(), "MC18, [7]");
    EXPECT_EQ(port->currentText().toStdString(), "COM1");
    EXPECT_EQ(scope->count(), 2);
    EXPECT_EQ(scope->currentText().toStdString(), "ein Modell speichern");
    // The window's focus (offscreen no window is active, so ask the window).
    ASSERT_NE(d->focusWidget(), nullptr);
    EXPECT_EQ(d->focusWidget(), Control<QPushButton>(d, IDOK));
    EXPECT_EQ(Control<QPushButton>(d, IDOK)->text().toStdString(), "Beenden");
    Key(d->focusWidget(), Qt::Key_Return);  // Enter ends it through OK
  });
  EXPECT_EQ(result, IDOK);
  // Written at the end even though nothing was changed.
  EXPECT_EQ(Conf(), "00");
}

TEST_F(ToolboxWindow, EscapeAndTheCloseBoxEndItThroughCancel) {
  // The temporary stream closes with this statement, so the file is complete before the window
  // reads it.
  std::ofstream(dir_ / "conf.ini") << "13";
  // The key goes to a combo box, not to the dialog, so Escape has to work from a child control.
  const std::function<void(QDialog*)> ways[] = {
      [](QDialog* d) { Key(Control(d, IDC_SCOPE), Qt::Key_Escape); },
      [](QDialog* d) { d->close(); },
  };
  // The second round starts from the file the first one left, so "13" has to survive both.
  for (const auto& way : ways) {
    const int result = Run([&way](QDialog* d) {
      EXPECT_EQ(Control<QComboBox>(d, IDC_PORT)->currentText().toStdString(), "COM2");
      EXPECT_EQ(Control<QComboBox>(d, IDC_TYPE)->currentText().toStdString(), "MC24");
      EXPECT_EQ(Control<QComboBox>(d, IDC_SCOPE)->count(), 1);
      way(d);
    });
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(Conf(), "13");
  }
}

TEST_F(ToolboxWindow, ChoosingATypeReopensThePortAndIsKept) {
  const int result = Run([](QDialog* d) {
    auto* type = Control<QComboBox>(d, IDC_TYPE);
    type->setFocus();
    Key(type, Qt::Key_Down);  // MC18/MC20
    Key(type, Qt::Key_Down);  // MC22
    EXPECT_EQ(type->currentText().toStdString(), "MC22");
    EXPECT_EQ(Control<QComboBox>(d, IDC_SCOPE)->count(), 1);
    Control<QPushButton>(d, IDOK)->click();
  });
  EXPECT_EQ(result, IDOK);
  // Port index 0 untouched, type index moved 0, 1, 2 by the two key presses.
  EXPECT_EQ(Conf(), "02");
}

// The port that fails at start is told by a box that belongs to the window
// and comes once the window is on the screen, not alone before it.
TEST_F(ToolboxWindow, AStartFailureShowsItsBoxOverTheVisibleWindow) {
  setenv("FUNKWART_COM1", (dir_ / "no-such-device").c_str(), 1);
  std::vector<std::string> boxes;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) {
      // A box that came too early leaves the window to be ended here.
      if (!boxes.empty() && MainDialog() != nullptr) Key(MainDialog(), Qt::Key_Escape);
      return;
    }
    QDialog* main = MainDialog();
    boxes.push_back(main != nullptr && box->parentWidget() == main ? "over the window" : "alone");
    box->accept();
  });
  watch.start(5);
  const int result = Run([&](QDialog* d) {
    while (boxes.empty()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    EXPECT_EQ(Control<QLineEdit>(d, IDC_STATUS)->text().toStdString(), "COM1: Gerät fehlt.");
    Key(d, Qt::Key_Escape);
  });
  EXPECT_EQ(result, IDCANCEL);
  EXPECT_EQ(boxes, std::vector<std::string>{"over the window"});
}

// "Kabeltest…" in the window's context menu, on a cable whose adapter runs
// at 9600 instead of the 4000 set: the question first, then the verdict in
// the status line and in a box.
TEST_F(ToolboxWindow, TheCableTestFromTheMenuNamesAnAdapterAtTheWrongRate) {
  sim::Options echo;
  echo.echo = true;
  echo.echo_baud = 9600;
  sim1_ = sim::Simulator::Create(echo);
  ASSERT_TRUE(sim1_);
  setenv("FUNKWART_COM1", sim1_->SlavePath().c_str(), 1);
  std::vector<std::string> boxes;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) return;
    boxes.push_back(box->windowTitle().toStdString() + ": " + box->text().toStdString());
    ASSERT_NE(box->button(QMessageBox::Ok), nullptr);
    box->button(QMessageBox::Ok)->click();
  });
  watch.start(5);
  Run([&](QDialog* d) {
    QWidget* bar = Control(d, IDC_PROGRESS);
    QContextMenuEvent event(QContextMenuEvent::Keyboard, QPoint(4, 4),
                            bar->mapToGlobal(QPoint(4, 4)));
    QApplication::sendEvent(bar, &event);
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->actions().size(), 2);
    EXPECT_EQ(menu->actions().front()->text().toStdString(), "Kabeltest…");
    EXPECT_EQ(menu->actions().back()->text().toStdString(), "Bericht speichern…");
    menu->setActiveAction(menu->actions().front());
    Key(menu, Qt::Key_Return);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (boxes.size() < 2 && std::chrono::steady_clock::now() < until) {
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    const std::string status = Control<QLineEdit>(d, IDC_STATUS)->text().toStdString();
    EXPECT_EQ(status.rfind("Takt 9", 0), 0u) << status;
    EXPECT_NE(status.find(" statt 4000 Baud."), std::string::npos) << status;
    Key(d, Qt::Key_Escape);
  });
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_NE(boxes[0].find("Pin 2 und 3"), std::string::npos) << boxes[0];
  EXPECT_EQ(boxes[1].rfind("Kabeltest: Der Adapter sendet mit etwa 9", 0), 0u) << boxes[1];
  EXPECT_EQ(sim1_->ReceivedCount(), 1024u);
}

}  // namespace
}  // namespace fw::app

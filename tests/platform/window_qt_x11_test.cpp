// Real input through an X server (Xvfb, xdotool) while a transfer runs: the
// offscreen platform has no window-system queue where input could wait.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QPushButton>
#include <QStandardPaths>
#include <QTimer>
#include <QWindow>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Window.h"
#include "platform/qt/WindowQt.h"
#include "res/MainDialog.h"
#include "res/resource.h"

namespace fw::platform {
namespace {

// Runs xdotool to its end: the X server has the input queued on return.
// posix_spawn rather than QProcess: a fork of this multi-threaded process
// is what the thread sanitizer refuses.
void Xdotool(const QStringList& args) {
  std::vector<std::string> owned{"xdotool"};
  for (const QString& a : args) owned.push_back(a.toStdString());
  std::vector<char*> argv;
  for (std::string& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawnp(&pid, "xdotool", nullptr, nullptr, argv.data(), environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << args.join(u' ').toStdString();
}

void ClickAt(QWidget* w) {
  const QPoint p = w->mapToGlobal(w->rect().center());
  Xdotool({QStringLiteral("mousemove"), QString::number(p.x()), QString::number(p.y()),
           QStringLiteral("click"), QStringLiteral("1")});
}

void PressEscape(QWidget* window) {
  // Without a window manager, windowfocus works where windowactivate does not.
  Xdotool({QStringLiteral("windowfocus"), QString::number(window->winId()), QStringLiteral("key"),
           QStringLiteral("Escape")});
}

class Handler : public DialogHandler {
 public:
  std::function<void(Window&)> onReceive;
  std::vector<int> commands;

  Window* window = nullptr;

  void Attach(Window* w) override { window = w; }
  bool OnInitDialog() override { return true; }
  bool OnMessage(const WindowMessage& m) override {
    if (m.message != Message::Command) return false;
    commands.push_back(m.controlId);
    if (m.controlId == IDC_RECEIVE && onReceive) onReceive(*window);
    return true;
  }
  void Detach() override { window = nullptr; }
};

// Bounded waits: they end as soon as the condition holds.
bool ProcessUntil(Window& w, const std::function<bool()>& done) {
  QDeadlineTimer deadline(std::chrono::seconds(10));
  while (!done() && !deadline.hasExpired()) {
    w.ProcessEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST(QtTransferOnX11, InputDuringATransferIsDroppedAndNeverReplays) {
  if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
    GTEST_SKIP() << "needs an X server (run through xvfb-run with QT_QPA_PLATFORM=xcb)";
  }
  if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty()) {
    GTEST_SKIP() << "xdotool is not installed";
  }

  QtWindowSystem windows;
  Handler handler;
  QDialog* dialog = nullptr;
  QPushButton* send = nullptr;
  bool cancelSeen = false;
  std::vector<int> duringTransfer;

  handler.onReceive = [&](Window& w) {
    w.BeginTransfer();
    ClickAt(send);
    PressEscape(dialog);
    cancelSeen = ProcessUntil(w, [&w] { return w.CancelRequested(); });
    // Given while the transfer is busy, read by Qt only after it.
    ClickAt(send);
    w.EndTransfer();
    duringTransfer = handler.commands;
  };

  QTimer::singleShot(0, [&] {
    for (QWidget* top : QApplication::topLevelWidgets()) {
      if (auto* d = qobject_cast<QDialog*>(top); d != nullptr && d->isVisible()) dialog = d;
    }
    ASSERT_NE(dialog, nullptr);
    send = dialog->findChild<QPushButton*>(QString::number(IDC_SEND));
    auto* receive = dialog->findChild<QPushButton*>(QString::number(IDC_RECEIVE));
    ASSERT_TRUE(send && receive);
    // The window must be mapped before the X server routes input to it.
    QDeadlineTimer mapped(std::chrono::seconds(10));
    while (!dialog->windowHandle()->isExposed() && !mapped.hasExpired()) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    receive->click();  // starts the transfer in the handler

    // Afterwards: nothing from the transfer's time arrives late, and the
    // same click works again (so the clicks above did reach the window).
    QCoreApplication::processEvents();
    const std::vector<int> afterTransfer = handler.commands;
    ClickAt(send);
    QDeadlineTimer deadline(std::chrono::seconds(10));
    while (handler.commands.size() == afterTransfer.size() && !deadline.hasExpired()) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    EXPECT_THAT(afterTransfer, ::testing::ElementsAre(IDC_RECEIVE));
    EXPECT_THAT(handler.commands, ::testing::ElementsAre(IDC_RECEIVE, IDC_SEND));
    handler.window->EndDialog(kIdOk);
  });
  EXPECT_EQ(windows.RunModal(res::MainDialogTemplate(), handler), kIdOk);

  EXPECT_TRUE(cancelSeen);
  EXPECT_THAT(duringTransfer, ::testing::ElementsAre(IDC_RECEIVE));
}

}  // namespace
}  // namespace fw::platform

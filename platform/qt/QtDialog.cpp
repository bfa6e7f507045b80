#include "platform/qt/QtDialog.h"

#include <fcntl.h>
#include <unistd.h>
#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QEventLoop>
#include <QFontMetrics>
#include <QGroupBox>
#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSocketNotifier>
#include <QStyle>
#include <QStyleOptionProgressBar>
#include <QTimer>

#include <algorithm>
#include <optional>

#include "platform/qt/ClassicProgressBar.h"
#include "platform/qt/QtSupport.h"

namespace fw::platform {

namespace {

// The classic dialog frame: a caption with close box, no minimise or
// maximise box; the fixed size keeps the window manager from resizing it.
Qt::WindowFlags FlagsFor(std::uint32_t windowStyle) {
  Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint;
  if ((windowStyle & style::kCaption) != 0) flags |= Qt::WindowTitleHint;
  if ((windowStyle & style::kSysMenu) != 0) {
    flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
  }
  return flags;
}

bool IsUserInput(QEvent::Type type) {
  switch (type) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::TabletPress:
    case QEvent::TabletRelease:
    case QEvent::InputMethod:
      return true;
    default:
      return false;
  }
}

}  // namespace

QtDialog::QtDialog(const DialogTemplate& tmpl, DialogHandler& handler)
    : QDialog(nullptr, FlagsFor(tmpl.style)), m_handler(handler) {
  setWindowTitle(FromUtf8(tmpl.caption));
  QFont dialogFont(FromUtf8(tmpl.fontName));
  if (tmpl.pointSize > 0) dialogFont.setPointSize(tmpl.pointSize);
  setFont(dialogFont);
  m_base = DialogBaseUnitsOf(font(), this);
  // A template gives the client area; Qt's size is the client area too.
  setFixedSize(DialogUnitsToPixelsX(tmpl.cx, m_base), DialogUnitsToPixelsY(tmpl.cy, m_base));
  Build(tmpl);
  // Positions that come within a screen frame of the last one drawn are
  // drawn when that frame is over.
  m_progressTimer = new QTimer(this);
  m_progressTimer->setSingleShot(true);
  m_progressTimer->setTimerType(Qt::PreciseTimer);
  connect(m_progressTimer, &QTimer::timeout, this, [this] { ShowDueProgress(); });
  if (::pipe2(m_postPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
    auto* posted = new QSocketNotifier(m_postPipe[0], QSocketNotifier::Read, this);
    connect(posted, &QSocketNotifier::activated, this, [this] { DeliverPosted(); });
  } else {
    m_postPipe[0] = m_postPipe[1] = -1;
  }
}

QtDialog::~QtDialog() {
  if (m_inTransfer) qApp->removeEventFilter(this);
  if (m_postPipe[0] >= 0) {
    ::close(m_postPipe[0]);
    ::close(m_postPipe[1]);
  }
}

void QtDialog::Build(const DialogTemplate& tmpl) {
  QWidget* previousTabStop = nullptr;
  for (const ControlTemplate& c : tmpl.controls) {
    const QString text = FromUtf8(c.text);
    QRect rect = DialogUnitsToPixels(QRect(c.x, c.y, c.cx, c.cy), m_base);
    const bool tabStop = (c.style & style::kTabStop) != 0;
    const int id = c.id;
    QWidget* widget = nullptr;
    bool takesFocus = true;

    switch (c.kind) {
      case ControlKind::DefPushButton:
      case ControlKind::PushButton: {
        auto* button = new QPushButton(text, this);
        // A focused push button takes Enter for itself; otherwise Enter goes
        // to the default button (keyPressEvent), as in a classic dialog.
        button->setAutoDefault(true);
        if (c.kind == ControlKind::DefPushButton && m_defaultButton == nullptr) {
          button->setDefault(true);
          m_defaultButton = button;
        }
        connect(button, &QPushButton::clicked, this, [this, id] {
          Send({Message::Command, id, Notify::Clicked});
        });
        widget = button;
        break;
      }
      case ControlKind::GroupBox:
        // Only a frame with a title: the controls inside stay the dialog's.
        widget = new QGroupBox(text, this);
        takesFocus = false;
        break;
      case ControlKind::Progress: {
        auto* bar = new ClassicProgressBar(this);
        bar->setRange(0, 100);
        bar->setValue(0);
        m_progress[id] = ProgressState{};
        widget = bar;
        takesFocus = false;
        break;
      }
      case ControlKind::Edit: {
        auto* edit = new QLineEdit(text, this);
        edit->setFrame((c.style & style::kBorder) != 0);
        if ((c.style & style::kReadOnly) != 0) {
          edit->setReadOnly(true);
          // A read-only field looks like the window behind it, not like input.
          QPalette palette = edit->palette();
          palette.setColor(QPalette::Base, palette.color(QPalette::Window));
          edit->setPalette(palette);
        }
        widget = edit;
        break;
      }
      case ControlKind::ComboBox: {
        auto* combo = new QComboBox(this);
        combo->setEditable(false);
        if ((c.style & style::kSort) != 0) m_sortedLists.insert(id);
        // The template's height is the opened list; the closed box has the
        // toolkit's own height. Show as many entries as that list would hold.
        const int closedHeight = combo->sizeHint().height();
        const int itemHeight = std::max(1, QFontMetrics(font(), this).height());
        combo->setMaxVisibleItems(std::max(1, (rect.height() - closedHeight) / itemHeight));
        rect.setHeight(closedHeight);
        // Only the user's choices notify; our own changes are made quietly.
        connect(combo, &QComboBox::currentIndexChanged, this, [this, id, combo](int) {
          FitComboText(combo);
          if (m_quietCombos == 0) Send({Message::Command, id, Notify::SelChange});
        });
        widget = combo;
        break;
      }
    }

    widget->setGeometry(rect);
    widget->setObjectName(QString::number(id));
    if (!takesFocus) {
      widget->setFocusPolicy(Qt::NoFocus);
    } else if (!tabStop) {
      widget->setFocusPolicy(Qt::ClickFocus);
    }
    if (tabStop && takesFocus) {
      if (previousTabStop != nullptr) {
        QWidget::setTabOrder(previousTabStop, widget);
      } else {
        m_firstTabStop = widget;
      }
      previousTabStop = widget;
    }
    if (id != -1) m_controls.emplace(id, widget);
  }
}

int QtDialog::Run() {
  m_handler.Attach(this);
  ++m_depth;
  const bool focusFirst = m_handler.OnInitDialog();
  --m_depth;
  // Recorded now, taken when the window becomes active.
  if (focusFirst && m_firstTabStop != nullptr) m_firstTabStop->setFocus(Qt::OtherFocusReason);
  if (!m_ended) {
    // On the screen, modal as exec() makes it, before the handler hears
    // Shown: what it shows then stands over the window, and nothing else
    // reaches the handler first.
    setWindowModality(Qt::ApplicationModal);
    show();
    Send({Message::Shown});
  }
  if (!m_ended) exec();
  Send({Message::Destroy});
  m_handler.Detach();
  return m_result;
}

void QtDialog::PostDevicesChanged() {
  // Runs on any thread: only the flag and the pipe are used.
  if (m_devicesChangedPosted.exchange(true)) return;
  if (m_postPipe[1] < 0) {
    // Without the pipe (no descriptors left), through Qt's own queue.
    QMetaObject::invokeMethod(
        this, [this] { DeliverPosted(); }, Qt::QueuedConnection);
    return;
  }
  const char byte = 1;
  // A full pipe already holds a post; losing this byte loses nothing.
  [[maybe_unused]] const ssize_t n = ::write(m_postPipe[1], &byte, 1);
}

void QtDialog::DeliverPosted() {
  char buf[64];
  while (m_postPipe[0] >= 0 && ::read(m_postPipe[0], buf, sizeof buf) > 0) {
  }
  if (!m_devicesChangedPosted.exchange(false)) return;
  Send({Message::DevicesChanged});
}

bool QtDialog::Send(const WindowMessage& message) {
  if (m_ended && message.message != Message::Destroy) return false;
  ++m_depth;
  const bool handled = m_handler.OnMessage(message);
  --m_depth;
  return handled;
}

// ---- lists ----

QComboBox* QtDialog::Combo(int id) const {
  const auto it = m_controls.find(id);
  return it == m_controls.end() ? nullptr : qobject_cast<QComboBox*>(it->second);
}

void QtDialog::SelectQuietly(QComboBox* combo, int index) {
  if (combo->currentIndex() == index) return;
  ++m_quietCombos;
  combo->setCurrentIndex(index);
  --m_quietCombos;
  FitComboText(combo);
}

void QtDialog::FitComboText(QComboBox* combo) {
  // The closed box is as narrow as the template made it; the opened list
  // shows every entry whole, and a cut-off choice is one hover away.
  QAbstractItemView* view = combo->view();
  const int widest = view->sizeHintForColumn(0) + 2 * view->frameWidth() +
                     combo->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, combo);
  view->setMinimumWidth(std::max(combo->width(), widest));
  const QString text = combo->currentText();
  const int room = combo->width() - combo->iconSize().width() - 8;
  const bool cut = QFontMetrics(combo->font()).horizontalAdvance(text) > room;
  const auto own = m_toolTips.find(combo);
  const QString said = own == m_toolTips.end() ? QString() : own->second;
  if (cut && !said.isEmpty()) {
    combo->setToolTip(text + "\n\n" + said);
  } else {
    combo->setToolTip(cut ? text : said);
  }
}

int QtDialog::ListAddString(int id, std::string_view text) {
  QComboBox* combo = Combo(id);
  if (combo == nullptr) return -1;
  const QString entry = FromUtf8(text);
  int index = combo->count();
  if (m_sortedLists.count(id) != 0) {
    // After equal entries, so that adding in sorted order keeps the order.
    index = 0;
    while (index < combo->count() &&
           QString::compare(combo->itemText(index), entry, Qt::CaseInsensitive) <= 0) {
      ++index;
    }
  }
  const int selected = combo->currentIndex();
  ++m_quietCombos;
  combo->insertItem(index, entry);
  --m_quietCombos;
  // Qt selects the first entry of a list that had none; the classic list
  // keeps showing no selection until one is made.
  SelectQuietly(combo, selected < 0 ? -1 : (index <= selected ? selected + 1 : selected));
  FitComboText(combo);
  return index;
}

void QtDialog::ListDeleteString(int id, int index) {
  QComboBox* combo = Combo(id);
  if (combo == nullptr || index < 0 || index >= combo->count()) return;
  const int selected = combo->currentIndex();
  ++m_quietCombos;
  combo->removeItem(index);
  --m_quietCombos;
  // Deleting the selected entry leaves none selected (Qt would pick another).
  SelectQuietly(combo, selected == index ? -1 : (index < selected ? selected - 1 : selected));
}

void QtDialog::ListSetCurSel(int id, int index) {
  QComboBox* combo = Combo(id);
  if (combo == nullptr) return;
  // An index outside the list clears the selection.
  SelectQuietly(combo, index >= 0 && index < combo->count() ? index : -1);
}

int QtDialog::ListGetCurSel(int id) const {
  const QComboBox* combo = Combo(id);
  return combo == nullptr ? -1 : combo->currentIndex();
}

int QtDialog::ListCount(int id) const {
  const QComboBox* combo = Combo(id);
  return combo == nullptr ? 0 : combo->count();
}

std::string QtDialog::ListText(int id, int index) const {
  const QComboBox* combo = Combo(id);
  if (combo == nullptr || index < 0 || index >= combo->count()) return {};
  return ToUtf8(combo->itemText(index));
}

// ---- progress ----

void QtDialog::ProgressSetRange(int id, int low, int high) {
  const auto it = m_progress.find(id);
  if (it == m_progress.end()) return;
  it->second.SetRange(low, high);
  ShowProgress(id);
  it->second.StartRun();
}

void QtDialog::ProgressSetPos(int id, int pos) {
  const auto it = m_progress.find(id);
  if (it == m_progress.end()) return;
  // The widget signals and updates its accessible value for every position
  // it is handed: it gets only those the state says are worth drawing.
  const auto now = std::chrono::steady_clock::now();
  switch (it->second.SetPos(pos, now)) {
    case ProgressState::Draw::Nothing:
      break;
    case ProgressState::Draw::Now:
      ShowProgress(id);
      break;
    case ProgressState::Draw::AtFrameEnd:
      if (!m_progressTimer->isActive()) {
        m_progressTimer->start(
            std::chrono::ceil<std::chrono::milliseconds>(it->second.FrameLeft(now)));
      }
      break;
  }
}

void QtDialog::ShowDueProgress() {
  const auto next = DrawDueProgress(m_progress, std::chrono::steady_clock::now(),
                                    [this](int id) { ShowProgress(id); });
  if (next && !m_progressTimer->isActive()) {
    m_progressTimer->start(std::chrono::ceil<std::chrono::milliseconds>(*next));
  }
}

void QtDialog::ShowProgress(int id) {
  auto* bar = qobject_cast<QProgressBar*>(m_controls.at(id));
  ProgressState& p = m_progress.at(id);
  // Asked here, not for every position: the width involves the window's
  // safe-area margins, the frame the screen.
  const int width = bar->contentsRect().width();
  // A step below this is not drawn: Qt repaints the bar only for a change
  // of more than a chunk's width, or at either end.
  QStyleOptionProgressBar option;
  option.initFrom(bar);
  const int step = bar->style()->pixelMetric(QStyle::PM_ProgressBarChunkWidth, &option, bar) + 1;
  const QScreen* screen = bar->screen();
  const qreal rate = screen != nullptr && screen->refreshRate() >= 1 ? screen->refreshRate() : 60;
  p.Drawn(width, step, std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / rate)),
          std::chrono::steady_clock::now());
  // Qt ignores values outside its range and turns 0..0 into a busy
  // indicator; the stored position is clamped already, and an empty range
  // becomes an empty bar.
  if (p.EmptyRange()) {
    bar->setRange(0, 1);
    bar->setValue(0);
  } else {
    bar->setRange(p.Low(), p.High());
    bar->setValue(p.Pos());  // repaints at once when the bar visibly changes
  }
}

// ---- texts ----

void QtDialog::SetItemToolTip(int id, std::string_view text) {
  const auto it = m_controls.find(id);
  if (it == m_controls.end()) return;
  if (auto* combo = qobject_cast<QComboBox*>(it->second)) {
    m_toolTips[combo] = FromUtf8(text);
    FitComboText(combo);
    return;
  }
  it->second->setToolTip(FromUtf8(text));
}

void QtDialog::SetItemText(int id, std::string_view text) {
  const auto it = m_controls.find(id);
  if (it == m_controls.end()) return;
  QWidget* widget = it->second;
  const QString value = FromUtf8(text);
  if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
    // The same text again changes nothing a person could see.
    if (edit->text() == value) return;
    edit->setText(value);
    edit->setCursorPosition(0);  // a long text shows its beginning
  } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
    if (button->text() == value) return;
    button->setText(value);
  } else if (auto* group = qobject_cast<QGroupBox*>(widget)) {
    if (group->title() == value) return;
    group->setTitle(value);
  } else {
    return;  // a drop-down list has no text of its own
  }
  // A handler may go on in a loop without returning to the event loop;
  // update() alone would wait for it.
  widget->repaint();
}

std::string QtDialog::ItemText(int id) const {
  const auto it = m_controls.find(id);
  if (it == m_controls.end()) return {};
  const QWidget* widget = it->second;
  if (const auto* edit = qobject_cast<const QLineEdit*>(widget)) return ToUtf8(edit->text());
  if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) {
    return ToUtf8(button->text());
  }
  if (const auto* group = qobject_cast<const QGroupBox*>(widget)) return ToUtf8(group->title());
  if (const auto* combo = qobject_cast<const QComboBox*>(widget)) {
    return ToUtf8(combo->currentText());
  }
  return {};
}

// ---- icons and painting ----

void QtDialog::SetIcon(IconHandle icon, bool /*big*/) {
  // One QIcon carries every size: the caption and the task bar pick theirs.
  if (icon != nullptr) setWindowIcon(*static_cast<const QIcon*>(icon));
}

// ---- the window's menu ----

void QtDialog::AddMenuCommand(int id, std::string_view text) {
  auto* action = new QAction(FromUtf8(text), this);
  connect(action, &QAction::triggered, this, [this, id] {
    // Sent from the dialog's own loop once the menu has closed, and only
    // when nothing else is being handled: a menu command is input like a
    // click.
    QMetaObject::invokeMethod(
        this,
        [this, id] {
          if (!m_inTransfer && m_depth == 0) Send({Message::Command, id, Notify::Clicked});
        },
        Qt::QueuedConnection);
  });
  m_menuActions.push_back(action);
}

void QtDialog::contextMenuEvent(QContextMenuEvent* event) {
  // During a transfer the event filter has dropped the event already.
  if (m_menuActions.empty() || m_inTransfer) {
    event->ignore();
    return;
  }
  auto* menu = new QMenu(this);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  for (QAction* action : m_menuActions) menu->addAction(action);
  menu->popup(event->globalPos());
  event->accept();
}

bool QtDialog::IsIconic() const {
  return isMinimized();
}

void QtDialog::PaintIconCentered(IconHandle icon) {
  if (icon == nullptr) return;
  const auto* qicon = static_cast<const QIcon*>(icon);
  if (!m_painting) {
    // Qt draws only inside a paint event: draw it in the next one.
    m_pendingIcon = qicon;
    update();
    return;
  }
  const int size = style()->pixelMetric(QStyle::PM_LargeIconSize, nullptr, this);
  const int x = (width() - size + 1) / 2;
  const int y = (height() - size + 1) / 2;
  QPainter painter(this);
  qicon->paint(&painter, x, y, size, size);
}

void QtDialog::paintEvent(QPaintEvent* event) {
  bool handled = false;
  m_painting = true;
  // While a handler runs (a transfer, a box), painting must not call into
  // the dialog again: its messages come one at a time.
  if (m_depth == 0) handled = Send({Message::Paint});
  if (m_pendingIcon != nullptr) {
    const QIcon* icon = m_pendingIcon;
    m_pendingIcon = nullptr;
    PaintIconCentered(icon);
  }
  m_painting = false;
  if (!handled) QDialog::paintEvent(event);
}

// ---- boxes ----

BoxResult QtDialog::MessageBox(std::string_view text, std::string_view caption, BoxKind kind) {
  if (kind == BoxKind::Error) return RunBox(nullptr, text, caption, kind);
  return RunBox(this, text, caption, kind);
}

// ---- ending ----

void QtDialog::EndDialog(int result) {
  m_result = result;
  m_ended = true;
  done(result);  // before the run starts it only records; Run() skips exec()
}

void QtDialog::reject() {
  // Escape reaches the handler as Cancel; the handler decides to end.
  if (m_inTransfer) {
    m_cancelRequested = true;
    return;
  }
  Send({Message::Command, kIdCancel, Notify::Clicked});
}

void QtDialog::closeEvent(QCloseEvent* event) {
  event->ignore();  // the handler ends the dialog through EndDialog
  if (m_inTransfer) {
    m_cancelRequested = true;
    return;
  }
  Send({Message::Close});
}

void QtDialog::keyPressEvent(QKeyEvent* event) {
  const bool plain = event->modifiers() == Qt::NoModifier ||
                     (event->modifiers() == Qt::KeypadModifier && event->key() == Qt::Key_Enter);
  if (plain) {
    switch (event->key()) {
      case Qt::Key_Enter:
      case Qt::Key_Return:
        // Reached only when the focus is not on a push button: those take
        // Enter themselves.
        if (m_defaultButton == nullptr) {
          Send({Message::Command, kIdOk, Notify::Clicked});
        } else if (m_defaultButton->isEnabled() && m_defaultButton->isVisible()) {
          m_defaultButton->click();
        }
        return;
      case Qt::Key_Escape:
        reject();
        return;
      case Qt::Key_F1:
        Send({Message::Command, kIdHelp, Notify::None});
        return;
      default:
        break;
    }
  }
  QDialog::keyPressEvent(event);
}

// ---- transfers ----

bool QtDialog::BelongsToThisWindow(const QObject* object) const {
  if (object == nullptr || !object->isWidgetType()) return false;
  // Up to this dialog, through popups such as an open list, but not into a
  // separate window such as a box the dialog owns.
  for (auto* w = static_cast<const QWidget*>(object); w != nullptr; w = w->parentWidget()) {
    if (w == this) return true;
    if (w->isWindow() && w->windowType() != Qt::Popup) return false;
  }
  return false;
}

bool QtDialog::eventFilter(QObject* watched, QEvent* event) {
  if (!m_inTransfer || !IsUserInput(event->type()) || !BelongsToThisWindow(watched)) {
    return QDialog::eventFilter(watched, event);
  }
  // Dropped, not deferred: input held back would replay after the transfer.
  if (event->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
    m_cancelRequested = true;
  }
  event->accept();
  return true;
}

void QtDialog::BeginTransfer() {
  if (m_inTransfer) return;
  m_inTransfer = true;
  m_cancelRequested = false;
  qApp->installEventFilter(this);
}

void QtDialog::EndTransfer() {
  if (!m_inTransfer) return;
  // Input the user gave during the transfer may still wait in the window
  // system's queue: fetch and drop it now, or it would act afterwards.
  QGuiApplication::sync();
  qApp->removeEventFilter(this);
  m_inTransfer = false;
}

void QtDialog::ProcessEvents() {
  ShowDueProgress();
  QCoreApplication::processEvents(QEventLoop::AllEvents);
}

bool QtDialog::CancelRequested() const {
  return m_cancelRequested;
}

// ---- ending from outside ----

void QtDialog::RequestEnd() {
  if (m_endRequested || m_ended) return;
  m_endRequested = true;
  PursueEnd();
}

void QtDialog::PursueEnd() {
  if (m_ended) return;
  if (m_inTransfer) m_cancelRequested = true;
  // Every box and file dialog open above us answers as if cancelled, so the
  // handler that waits in it goes on and ends.
  for (QWidget* top : QApplication::topLevelWidgets()) {
    auto* other = qobject_cast<QDialog*>(top);
    if (other != nullptr && other != this && other->isVisible()) other->reject();
  }
  if (m_depth > 0 || m_inTransfer) {
    // A handler still runs; it ends within its own bounds once cancelled.
    QTimer::singleShot(50, this, [this] { PursueEnd(); });
    return;
  }
  Send({Message::Command, kIdOk, Notify::Clicked});
}

}  // namespace fw::platform

/*
 * Paints a progress bar that covers its whole rectangle itself, background included. The first
 * paint renders the parent's background and the overlapping siblings stacked below the bar into a
 * pixmap and, where the style's drawing allows it, makes a second one with the groove added. Later
 * paints copy one of the two and draw the rest on top. A move, a resize or a change of look drops
 * both, and the next paint rebuilds them.
 */
#include "platform/qt/ClassicProgressBar.h"

#include <QEvent>
#include <QPainter>
#include <QStyle>
#include <QStylePainter>
#include <cmath>

namespace fw::platform {

ClassicProgressBar::ClassicProgressBar(QWidget* parent) : QProgressBar(parent) {
  setTextVisible(false);
}

QString ClassicProgressBar::text() const {
  return isTextVisible() ? QProgressBar::text() : QString();
}

bool ClassicProgressBar::event(QEvent* event) {
  const bool handled = QProgressBar::event(event);
  // The style's polish clears the attribute: set it once the style is done.
  if (event->type() == QEvent::Polish) setAttribute(Qt::WA_OpaquePaintEvent);
  return handled;
}

void ClassicProgressBar::paintEvent(QPaintEvent* event) {
  if (m_beneath.isNull()) Prepare();
  if (m_withGroove) {
    QStylePainter painter(this);
    painter.drawPixmap(0, 0, m_withGroove->pixmap);
    DrawContents(painter);
    return;
  }
  {
    // This painter must end before the base class opens its own: a widget takes one painter at a
    // time.
    QPainter painter(this);
    painter.drawPixmap(0, 0, m_beneath);
  }
  QProgressBar::paintEvent(event);
}

void ClassicProgressBar::resizeEvent(QResizeEvent* event) {
  Forget();
  QProgressBar::resizeEvent(event);
}

void ClassicProgressBar::moveEvent(QMoveEvent* event) {
  Forget();
  QProgressBar::moveEvent(event);
}

void ClassicProgressBar::changeEvent(QEvent* event) {
  switch (event->type()) {
    case QEvent::StyleChange:
    case QEvent::PaletteChange:
    case QEvent::FontChange:
    case QEvent::EnabledChange:
    case QEvent::ActivationChange:  // a style may draw inactive windows apart
    case QEvent::ParentChange:
      Forget();
      break;
    default:
      break;
  }
  QProgressBar::changeEvent(event);
}

// The null m_beneath is what makes paintEvent call Prepare again.
void ClassicProgressBar::Forget() {
  m_beneath = QPixmap();
  m_withGroove.reset();
}

QPixmap ClassicProgressBar::Blank() const {
  const qreal ratio = devicePixelRatioF();
  // Rounded up so that a fractional scale leaves no edge uncovered: a width of 101 at ratio 1.25
  // is 126.25, hence 127 pixels.
  QPixmap pixmap(QSize(static_cast<int>(std::ceil(width() * ratio)),
                       static_cast<int>(std::ceil(height() * ratio))));
  pixmap.setDevicePixelRatio(ratio);
  pixmap.fill(Qt::transparent);
  return pixmap;
}

QPixmap ClassicProgressBar::Beneath() const {
  QPixmap pixmap = Blank();
  QWidget* parent = parentWidget();
  QPainter painter(&pixmap);
  if (parent == nullptr) {
    painter.fillRect(rect(), palette().brush(backgroundRole()));
    return pixmap;
  }
  painter.fillRect(rect(), parent->palette().brush(parent->backgroundRole()));
  // Children are stacked in creation order unless raised or lowered, and
  // children() keeps the stacking order.
  for (QObject* child : parent->children()) {
    if (child == this) break;
    auto* sibling = qobject_cast<QWidget*>(child);
    if (sibling == nullptr || sibling->isWindow() || !sibling->isVisible()) continue;
    // In the parent's coordinates. A bar at (10,20) and a sibling at (50,10), both 100 by 20,
    // overlap at (50,20) in 60 by 10; that is drawn at (40,0) of the pixmap from (0,10) of the
    // sibling.
    const QRect overlap = geometry().intersected(sibling->geometry());
    if (overlap.isEmpty()) continue;
    sibling->render(&painter, overlap.topLeft() - pos(),
                    QRegion(overlap.translated(-sibling->pos())));
  }
  return pixmap;
}

// Takes the value as a parameter so that Prepare can try others without changing the bar's own.
QStyleOptionProgressBar ClassicProgressBar::Option(int value) const {
  QStyleOptionProgressBar option;
  initStyleOption(&option);
  option.progress = value;
  return option;
}

void ClassicProgressBar::DrawGroove(QStylePainter& painter) const {
  QStyleOptionProgressBar option = Option(value());
  option.rect = style()->subElementRect(QStyle::SE_ProgressBarGroove, &option, this);
  painter.drawControl(QStyle::CE_ProgressBarGroove, option);
}

void ClassicProgressBar::DrawContents(QStylePainter& painter, std::optional<int> at) const {
  QStyleOptionProgressBar option = Option(at.value_or(value()));
  option.rect = style()->subElementRect(QStyle::SE_ProgressBarContents, &option, this);
  painter.drawControl(QStyle::CE_ProgressBarContents, option);
}

void ClassicProgressBar::Prepare() {
  m_beneath = Beneath();
  m_withGroove.reset();
  // Groove and contents do not include the label, so a bar with visible text is left to the base
  // class.
  if (isTextVisible()) return;
  Groove groove{m_beneath};
  {
    QStylePainter painter(&groove.pixmap, this);
    DrawGroove(painter);
  }
  // Only where the parts give exactly what the whole bar gives: a style
  // may draw its bar some other way.
  for (int at : {minimum(), minimum() + (maximum() - minimum()) / 3, maximum()}) {
    QPixmap whole = m_beneath;
    {
      QStylePainter painter(&whole, this);
      painter.drawControl(QStyle::CE_ProgressBar, Option(at));
    }
    QPixmap parts = groove.pixmap;
    {
      QStylePainter painter(&parts, this);
      DrawContents(painter, at);
    }
    // One differing pixel at a tried value (0, 33 and 100 for a range of 0 to 100) leaves
    // m_withGroove empty, and paintEvent then has the base class draw the whole bar.
    if (whole.toImage() != parts.toImage()) return;
  }
  m_withGroove = std::move(groove);
}

}  // namespace fw::platform

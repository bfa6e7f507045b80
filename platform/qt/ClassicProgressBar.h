// The progress control: Qt's bar without its text, painted over a copy of
// what lies beneath it. A new position then repaints the bar alone; a bar
// that lets its background show through makes Qt paint the dialog and the
// group box below it first, for every step of a transfer. The groove does
// not change with the position but takes most of a bar's drawing: it is
// drawn once into that copy, and each paint draws the filled part over it,
// as long as the style draws its bar as groove and contents.
#pragma once

#include <QPixmap>
#include <QProgressBar>
#include <QStyleOptionProgressBar>
#include <optional>

class QStylePainter;

namespace fw::platform {

class ClassicProgressBar final : public QProgressBar {
 public:
  explicit ClassicProgressBar(QWidget* parent);

  // Qt formats the percentage for every position it is given and for every
  // paint, although no text is shown.
  QString text() const override;

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  struct Groove {
    QPixmap pixmap;  // what lies beneath, with the groove drawn over it
  };

  void Forget();
  QPixmap Blank() const;
  // What the window shows where the bar is, without the bar: the parent's
  // background and every sibling stacked below the bar.
  QPixmap Beneath() const;
  QStyleOptionProgressBar Option(int value) const;
  void DrawGroove(QStylePainter& painter) const;
  void DrawContents(QStylePainter& painter, std::optional<int> at = std::nullopt) const;
  void Prepare();

  QPixmap m_beneath;
  std::optional<Groove> m_withGroove;
};

}  // namespace fw::platform

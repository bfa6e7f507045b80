// funkwart-bench-qt: the start-up baseline of the benchmark. A plain Qt
// Widgets program that shows a dialog of the main window's size with the
// same kinds of controls and texts, titled with its argument, and nothing
// else: no settings, no port, no icon, no translations. What Qt itself costs
// for such a window on this machine; launched alternately with Funkwart.
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QGroupBox>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QString>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QDialog dialog;
  dialog.setWindowTitle(argc > 1 ? QString::fromUtf8(argv[1]) : QStringLiteral("baseline"));
  dialog.setFixedSize(368, 140);  // 210 x 86 dialog units in the dialog's font

  (new QGroupBox(QStringLiteral("Toolbox"), &dialog))->setGeometry(9, 0, 350, 110);
  (new QPushButton(QStringLiteral("Senden"), &dialog))->setGeometry(18, 16, 105, 24);
  (new QPushButton(QStringLiteral("Empfangen"), &dialog))->setGeometry(18, 49, 105, 24);
  (new QPushButton(QStringLiteral("Ende"), &dialog))->setGeometry(271, 114, 88, 23);
  (new QLineEdit(QStringLiteral("Bereit."), &dialog))->setGeometry(131, 16, 219, 24);
  (new QProgressBar(&dialog))->setGeometry(18, 81, 332, 16);
  struct Combo {
    int x, y, w;
    const char* items[4];
  } const combos[] = {{131, 49, 219, {"eins", "alle"}},
                      {166, 114, 96, {"A", "B"}},
                      {9, 114, 149, {"Typ 1", "Typ 2", "Typ 3", "Typ 4"}}};
  for (const Combo& c : combos) {
    auto* box = new QComboBox(&dialog);
    for (const char* item : c.items) {
      if (item != nullptr) box->addItem(QString::fromUtf8(item));
    }
    box->setGeometry(c.x, c.y, c.w, 22);
  }
  return dialog.exec();
}

#include "platform/qt/WindowQt.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QIcon>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QStringList>
#include <QTranslator>
#include <memory>

#include "platform/qt/EndSignals.h"
#include "platform/qt/QtDialog.h"
#include "platform/qt/QtSupport.h"

namespace fw::platform {

namespace {

// Rounds to nearest, halves away from zero, as the classic mapping does.
int MulDivRound(int value, int numerator, int denominator) {
  const long long product = static_cast<long long>(value) * numerator;
  const long long half = denominator / 2;
  return static_cast<int>((product >= 0 ? product + half : product - half) / denominator);
}

// "*.m18;*.M18" becomes "*.m18 *.M18". "*.*" means every file to the
// classic dialog, names without a dot included; Qt reads it literally.
QString QtPatterns(const std::string& pattern) {
  QStringList out;
  for (const QString& part : FromUtf8(pattern).split(u';', Qt::SkipEmptyParts)) {
    const QString p = part.trimmed();
    if (p.isEmpty()) continue;
    out << (p == QStringLiteral("*.*") ? QStringLiteral("*") : p);
  }
  return out.join(u' ');
}

std::optional<std::string> RunFileDialog(QWidget* owner, const FileDialogRequest& request,
                                         bool save) {
  // Modal to the main window: no second transfer and no end while it is open.
  QFileDialog dialog(owner);
  dialog.setWindowModality(Qt::WindowModal);
  // Qt's own dialog everywhere: the same behaviour and flags on every desktop.
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);

  QStringList filters;
  for (const FileFilter& f : request.filters) {
    const QString patterns = QtPatterns(f.pattern);
    const QString description = f.description.empty() ? patterns : FromUtf8(f.description);
    filters << QStringLiteral("%1 (%2)").arg(description, patterns);
  }
  if (!filters.isEmpty()) {
    dialog.setNameFilters(filters);
    const bool inRange = request.filterIndex >= 1 && request.filterIndex <= filters.size();
    dialog.selectNameFilter(filters.at(inRange ? request.filterIndex - 1 : 0));
  }
  // The caller completes a name typed without an extension and asks before
  // replacing a file, so that every back end behaves alike.
  dialog.setDefaultSuffix(QString());

  if (save) {
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
  } else {
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(request.mustExist ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
  }
  if (!request.initialFolder.empty()) dialog.setDirectory(FromUtf8(request.initialFolder));
  if (!request.initialName.empty()) dialog.selectFile(FromUtf8(request.initialName));

  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty() || chosen.first().isEmpty()) return std::nullopt;
  return ToUtf8(QFileInfo(chosen.first()).absoluteFilePath());
}

}  // namespace

DialogBaseUnits DialogBaseUnitsOf(const QFont& font, const QPaintDevice* device) {
  const QFontMetrics metrics = device != nullptr ? QFontMetrics(font, device) : QFontMetrics(font);
  const int letters = metrics.horizontalAdvance(
      QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  return {(letters / 26 + 1) / 2, metrics.height()};
}

int DialogUnitsToPixelsX(int dlu, DialogBaseUnits base) {
  return MulDivRound(dlu, base.x, 4);
}

int DialogUnitsToPixelsY(int dlu, DialogBaseUnits base) {
  return MulDivRound(dlu, base.y, 8);
}

QRect DialogUnitsToPixels(const QRect& dlu, DialogBaseUnits base) {
  return {DialogUnitsToPixelsX(dlu.x(), base), DialogUnitsToPixelsY(dlu.y(), base),
          DialogUnitsToPixelsX(dlu.width(), base), DialogUnitsToPixelsY(dlu.height(), base)};
}

bool InstallGermanTranslations(QApplication& app) {
  auto translator = std::make_unique<QTranslator>(&app);
  if (!translator->load(QStringLiteral("qtbase_de"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    return false;
  }
  QCoreApplication::installTranslator(translator.release());  // the application owns it
  return true;
}

BoxResult RunBox(QWidget* owner, std::string_view text, std::string_view caption, BoxKind kind) {
  const bool yesNo = kind == BoxKind::YesNo;
  const bool question = kind == BoxKind::Question || kind == BoxKind::Warning;
  QMessageBox::Icon icon = QMessageBox::Information;
  if (kind == BoxKind::Error) icon = QMessageBox::Critical;
  if (kind == BoxKind::Warning || yesNo) icon = QMessageBox::Warning;
  QMessageBox::StandardButtons buttons = QMessageBox::Ok;
  if (question) buttons = QMessageBox::Ok | QMessageBox::Cancel;
  if (yesNo) buttons = QMessageBox::Yes | QMessageBox::No;
  QMessageBox box(icon, FromUtf8(caption), FromUtf8(text), buttons, owner);
  box.setTextFormat(Qt::PlainText);  // shown exactly as given, never as markup
  box.setWindowModality(Qt::WindowModal);
  // A warning asks about something that may harm: Enter must not confirm it.
  if (yesNo) {
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    box.exec();
    return box.clickedButton() == box.button(QMessageBox::Yes) ? BoxResult::Yes : BoxResult::No;
  }
  box.setDefaultButton(kind == BoxKind::Warning ? QMessageBox::Cancel : QMessageBox::Ok);
  box.setEscapeButton(question ? QMessageBox::Cancel : QMessageBox::Ok);
  box.exec();
  return box.clickedButton() == box.button(QMessageBox::Ok) ? BoxResult::Ok : BoxResult::Cancel;
}

QWidget* QtWindowSystem::Owner() const {
  return m_running.empty() ? nullptr : m_running.back();
}

int QtWindowSystem::RunModal(const DialogTemplate& tmpl, DialogHandler& handler) {
  QtDialog dialog(tmpl, handler);
  m_running.push_back(&dialog);
  {
    // Told to end from outside, the innermost dialog ends as its "Beenden"
    // does: settings written, the port let go.
    const auto endInnermost = [this] {
      if (!m_running.empty()) m_running.back()->RequestEnd();
    };
    EndSignals endSignals(endInnermost);
    QMetaObject::Connection logout =
        QObject::connect(qApp, &QGuiApplication::commitDataRequest, &dialog, endInnermost);
    const int result = dialog.Run();
    QObject::disconnect(logout);
    m_running.pop_back();
    return result;
  }
}

void QtWindowSystem::ErrorBox(std::string_view text, std::string_view caption) {
  RunBox(Owner(), text, caption, BoxKind::Error);
}

std::optional<std::string> QtWindowSystem::SaveFileName(const FileDialogRequest& request) {
  return RunFileDialog(Owner(), request, true);
}

std::optional<std::string> QtWindowSystem::OpenFileName(const FileDialogRequest& request) {
  return RunFileDialog(Owner(), request, false);
}

IconHandle QtWindowSystem::LoadIcon(int resourceId) {
  if (resourceId == 0 || resourceId != m_programIcon) return nullptr;
  // Built once and never destroyed: the handle stays valid for the whole
  // process, also after the application object is gone.
  // 16 to 64 px serve the caption and the task bar, also on 2x screens. Every
  // size is decoded and sent to the X server before the window shows; 128
  // and 256 px would add 10 to 20 ms to each start, more than the rest of
  // the program's own start-up.
  static const QIcon* const icon = [] {
    auto* i = new QIcon;
    for (int size : {16, 32, 48, 64}) {
      i->addFile(QStringLiteral(":/fw/icons/funkwart-%1.png").arg(size), QSize(size, size));
    }
    return i;
  }();
  return icon;
}

void QtWindowSystem::ShowHelp() {
  QMessageBox box(Owner());
  box.setWindowModality(Qt::WindowModal);
  box.setWindowTitle(FromUtf8(m_help.caption));
  box.setTextFormat(Qt::PlainText);
  box.setText(FromUtf8(m_help.text));
  if (const auto* icon = static_cast<const QIcon*>(LoadIcon(m_help.iconResource))) {
    box.setIconPixmap(icon->pixmap(48));
  } else {
    box.setIcon(QMessageBox::Information);
  }
  box.setStandardButtons(QMessageBox::Ok);
  box.exec();
}

}  // namespace fw::platform

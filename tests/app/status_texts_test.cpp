// Every text the status line can show, measured in the real window: the
// field is narrow, and a text whose end is cut off says nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QFontMetrics>
#include <QLineEdit>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QStyleOptionFrame>
#include <QTimer>
#include <string>
#include <vector>

#include "app/PortChoices.h"
#include "platform/Window.h"
#include "platform/qt/WindowQt.h"
#include "res/MainDialog.h"
#include "res/resource.h"
#include "support/StatusTextCatalogue.h"
#include "transfer/StatusTexts.h"
#include "transfer/TransmitterTypes.h"

namespace fw::transfer {
namespace {

using namespace std::chrono_literals;
using platform::DialogHandler;
using platform::Window;
using platform::WindowMessage;

class MeasuringHandler : public DialogHandler {
 public:
  void Attach(Window* window) override { window_ = window; }
  bool OnInitDialog() override {
    QTimer::singleShot(0, [this] {
      body(*window_);
      window_->EndDialog(1);
    });
    return true;
  }
  bool OnMessage(const WindowMessage&) override { return false; }
  void Detach() override { window_ = nullptr; }
  std::function<void(Window&)> body;

 private:
  Window* window_ = nullptr;
};

TEST(StatusTexts, EveryTextFitsTheStatusFieldAndDetailGoesToTheTooltip) {
  MeasuringHandler handler;
  handler.body = [](Window& w) {
    auto* dialog = dynamic_cast<QDialog*>(&w);
    ASSERT_NE(dialog, nullptr);
    auto* field = dialog->findChild<QLineEdit*>(QString::number(IDC_STATUS));
    ASSERT_NE(field, nullptr);
    // The room a line edit gives its text: inside the frame, less the
    // fixed margin it keeps on each side.
    QStyleOptionFrame opt;
    opt.initFrom(field);
    opt.rect = field->rect();
    opt.lineWidth = field->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &opt, field);
    const QRect inner = field->style()->subElementRect(QStyle::SE_LineEditContents, &opt, field);
    const QMargins margins = field->textMargins();
    constexpr int kLineEditMargin = 2;
    const int room = inner.width() - margins.left() - margins.right() - 2 * kLineEditMargin;
    ASSERT_GT(room, 150);
    const QFontMetrics metrics(field->font());

    for (const StatusText& s : testing::AllStatusTexts()) {
      SCOPED_TRACE(s.text);
      ASSERT_FALSE(s.text.empty());
      const int width = metrics.horizontalAdvance(QString::fromStdString(s.text));
      EXPECT_LE(width, room) << width << " px in a field with room for " << room << " px";

      w.SetItemText(IDC_STATUS, s.text);
      w.SetItemToolTip(IDC_STATUS, s.detail);
      EXPECT_EQ(field->text().toStdString(), s.text);
      EXPECT_EQ(field->toolTip().toStdString(), s.detail);
      // A long form says more than the short one, never less.
      if (!s.detail.empty()) {
        EXPECT_GT(s.detail.size(), s.text.size());
      }
    }
  };
  platform::QtWindowSystem windows;
  windows.RunModal(res::MainDialogTemplate(), handler);
}

// The closed port list is narrow: of an unplugged adapter's entry it must
// show the short name and the state, which tell it from the entry the
// adapter has when it is back.
TEST(StatusTexts, TheClosedPortListShowsAnUnpluggedAdaptersNameAndState) {
  MeasuringHandler handler;
  handler.body = [](Window& w) {
    auto* dialog = dynamic_cast<QDialog*>(&w);
    ASSERT_NE(dialog, nullptr);
    auto* combo = dialog->findChild<QComboBox*>(QString::number(IDC_PORT));
    ASSERT_NE(combo, nullptr);
    QStyleOptionComboBox opt;
    opt.initFrom(combo);
    opt.editable = false;
    const QRect field = combo->style()->subControlRect(QStyle::CC_ComboBox, &opt,
                                                       QStyle::SC_ComboBoxEditField, combo);
    const QFontMetrics metrics(combo->font());
    for (const char* label :
         {"ttyUSB0 \xE2\x80\x93 FT232R USB UART", "ttyACM0 \xE2\x80\x93 USB Serial Device",
          "ttyAMA0 \xE2\x80\x93 PL011"}) {
      const app::PortChoice absent = app::AbsentChoice({"/dev/x", label, "usb-x", true, false});
      const std::string text = app::ListText(absent);
      const std::string head = text.substr(0, text.find(" \xE2\x80\x93 "));
      SCOPED_TRACE(head);
      ASSERT_NE(head, absent.ShortName());
      const int width = metrics.horizontalAdvance(QString::fromStdString(head));
      EXPECT_LE(width, field.width()) << width << " px in a list with room for " << field.width();
    }
  };
  platform::QtWindowSystem windows;
  windows.RunModal(res::MainDialogTemplate(), handler);
}

TEST(StatusTexts, SizesNameTheNearestTypeAndScope) {
  struct Case {
    std::size_t size;
    std::optional<TransmitterType> selected;
    SaveScope scope;
    std::optional<std::string> fit;
  };
  const Case cases[] = {
      // The selected type with the other scope comes before another type.
      {258, TransmitterType::Mc18Mc20, SaveScope::AllModels,
       "MC18/MC20, [30+1], ein Modell speichern"},
      {258, TransmitterType::Mc18, SaveScope::AllModels, "MC18, [7], ein Modell speichern"},
      {258, TransmitterType::Mc24, SaveScope::OneModel, "MC18, [7], ein Modell speichern"},
      {8194, TransmitterType::Mc18, SaveScope::OneModel,
       "MC18/MC20, [30+1], alle Modelle speichern"},
      {3072, TransmitterType::Mc18, SaveScope::OneModel, "MC24"},
      // The selection itself is no hint, whatever the scope list shows for a
      // type without a choice.
      {1024, TransmitterType::Mc22, SaveScope::AllModels, std::nullopt},
      {2050, TransmitterType::Mc18, SaveScope::AllModels, std::nullopt},
      {300, TransmitterType::Mc18, SaveScope::OneModel, std::nullopt},
      {0, std::nullopt, SaveScope::OneModel, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::optional<SizeFit> fit = NearestFit(c.size, c.selected, c.scope);
    ASSERT_EQ(fit.has_value(), c.fit.has_value());
    if (fit) {
      EXPECT_EQ(LongName(fit->type, fit->scope), *c.fit);
    }
  }
}

}  // namespace
}  // namespace fw::transfer

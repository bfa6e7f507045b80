/*
 * Turns the portable DialogTemplate into the stream of 16-bit words that the dialog manager reads.
 * BuildDialogTemplate writes the header, then one item per control, through a Writer that packs
 * values and pads. The style functions translate the seam's flags into Win32 bits beforehand. The
 * format has no field names, so the order and width of the writes are the format: one word too
 * many or too few shifts all that follows.
 */
#include "platform/win32/DialogTemplateWin32.h"

#include <windows.h>

#include <commctrl.h>

#include <string_view>

#include "platform/win32/Win32Shared.h"

namespace fw::platform::win32 {
namespace {

// The dialog manager's short names for the predefined window classes.
constexpr std::uint16_t kButtonAtom = 0x0080;
constexpr std::uint16_t kEditAtom = 0x0081;
constexpr std::uint16_t kComboBoxAtom = 0x0085;

class Writer {
 public:
  void Word(std::uint16_t w) { m_words.push_back(w); }
  void Dword(std::uint32_t d) {
    // Low half first, as little-endian memory holds it: 0x00040000 becomes the words 0x0000,
    // 0x0004.
    Word(static_cast<std::uint16_t>(d & 0xFFFF));
    Word(static_cast<std::uint16_t>(d >> 16));
  }
  // Negative values keep their two's complement bits, so -1 is written as 0xFFFF; only the low 16
  // bits survive.
  void Short(int s) { Word(static_cast<std::uint16_t>(static_cast<std::int16_t>(s))); }
  void Text(std::string_view utf8) {
    for (wchar_t c : WideFromUtf8(utf8)) Word(static_cast<std::uint16_t>(c));
    Word(0);
  }
  // Two words make a DWORD, so an odd count gets one zero word: 33 becomes 34.
  void AlignDword() {
    if (m_words.size() % 2 != 0) Word(0);
  }
  // Empties the writer, so it has to be the last call.
  std::vector<std::uint16_t> Take() { return std::move(m_words); }

 private:
  std::vector<std::uint16_t> m_words;
};

}  // namespace

std::string DialogFontName(const DialogTemplate& tmpl) {
  if (tmpl.fontName == "MS Sans Serif") return "MS Shell Dlg";
  return std::string(tmpl.fontName);
}

std::uint32_t DialogStyle(const DialogTemplate& tmpl) {
  const std::uint32_t s = tmpl.style;
  DWORD style = 0;
  // Before `::` only namespaces and types are looked up, so the local variable `style` does not
  // hide the flags' scope.
  if ((s & style::kPopup) != 0) style |= WS_POPUP;
  if ((s & style::kVisible) != 0) style |= WS_VISIBLE;
  if ((s & style::kCaption) != 0) style |= WS_CAPTION;
  if ((s & style::kSysMenu) != 0) style |= WS_SYSMENU;
  if ((s & style::kModalFrame) != 0) style |= DS_MODALFRAME;
  // A template has no place of its own on the screen: the dialog opens in
  // the middle of it.
  style |= DS_CENTER;
  if ((s & style::kSetFont) != 0) {
    style |= DS_SETFONT;
    // Asks for the name after substitution, so this bit and the font name written later agree.
    if (DialogFontName(tmpl) == "MS Shell Dlg") style |= DS_SHELLFONT;
  }
  return style;
}

std::uint32_t DialogExStyle(const DialogTemplate& tmpl) {
  return (tmpl.style & style::kExAppWindow) != 0 ? WS_EX_APPWINDOW : 0;
}

std::uint32_t ControlStyle(const ControlTemplate& c) {
  const std::uint32_t s = c.style;
  DWORD style = WS_CHILD | WS_VISIBLE;
  if ((s & style::kTabStop) != 0) style |= WS_TABSTOP;
  if ((s & style::kBorder) != 0) style |= WS_BORDER;
  if ((s & style::kVScroll) != 0) style |= WS_VSCROLL;
  switch (c.kind) {
    case ControlKind::DefPushButton:
      style |= BS_DEFPUSHBUTTON;
      break;
    case ControlKind::PushButton:
      style |= BS_PUSHBUTTON;
      break;
    case ControlKind::GroupBox:
      style |= BS_GROUPBOX;
      break;
    case ControlKind::Progress:
      if ((s & style::kSmooth) != 0) style |= PBS_SMOOTH;
      break;
    case ControlKind::Edit:
      style |= ES_LEFT;
      if ((s & style::kReadOnly) != 0) style |= ES_READONLY;
      if ((s & style::kAutoHScroll) != 0) style |= ES_AUTOHSCROLL;
      break;
    case ControlKind::ComboBox:
      // Without the flag the box also accepts typed text.
      style |= (s & style::kDropDownList) != 0 ? CBS_DROPDOWNLIST : CBS_DROPDOWN;
      if ((s & style::kSort) != 0) style |= CBS_SORT;
      break;
  }
  return style;
}

std::vector<std::uint16_t> BuildDialogTemplate(const DialogTemplate& tmpl) {
  Writer w;
  const DWORD style = DialogStyle(tmpl);
  w.Word(1);       // dlgVer
  w.Word(0xFFFF);  // signature: the extended form
  w.Dword(0);      // helpID
  w.Dword(DialogExStyle(tmpl));
  w.Dword(style);
  w.Word(static_cast<std::uint16_t>(tmpl.controls.size()));
  w.Short(0);
  w.Short(0);
  w.Short(tmpl.cx);
  w.Short(tmpl.cy);
  w.Word(0);  // no menu
  w.Word(0);  // the dialog's own window class
  w.Text(tmpl.caption);
  // The reader expects these fields exactly when the header's style has DS_SETFONT, so both use
  // the same value.
  if ((style & DS_SETFONT) != 0) {
    w.Word(static_cast<std::uint16_t>(tmpl.pointSize));
    w.Word(FW_NORMAL);
    // One word holds two byte fields: 1 << 8 is 0x0100, stored as italic 0, then charset 1.
    w.Word(static_cast<std::uint16_t>(DEFAULT_CHARSET << 8));  // not italic; charset
    w.Text(DialogFontName(tmpl));
  }
  for (const ControlTemplate& c : tmpl.controls) {
    // Each item must start on a DWORD boundary, and the texts before it vary in length.
    w.AlignDword();
    w.Dword(0);  // helpID
    w.Dword(0);  // exStyle
    w.Dword(ControlStyle(c));
    w.Short(c.x);
    w.Short(c.y);
    w.Short(c.cx);
    w.Short(c.cy);
    w.Dword(static_cast<std::uint32_t>(c.id));  // -1 for a control nobody addresses
    switch (c.kind) {
      case ControlKind::DefPushButton:
      case ControlKind::PushButton:
      case ControlKind::GroupBox:
        // 0xFFFF announces a class atom in the next word; any other first word begins a class
        // name, as for the progress bar.
        w.Word(0xFFFF);
        w.Word(kButtonAtom);
        break;
      case ControlKind::Edit:
        w.Word(0xFFFF);
        w.Word(kEditAtom);
        break;
      case ControlKind::ComboBox:
        w.Word(0xFFFF);
        w.Word(kComboBoxAtom);
        break;
      case ControlKind::Progress:
        w.Text("msctls_progress32");
        break;
    }
    w.Text(c.text);
    w.Word(0);  // no creation data
  }
  return w.Take();
}

}  // namespace fw::platform::win32

/*
 * Holds the main window's layout as compile-time constants: a table of controls and the template
 * that takes it in, handed out by reference. Nothing is computed or changed at run time, so a
 * change of layout is a change of these numbers.
 */
#include "res/MainDialog.h"

#include <array>

#include "res/resource.h"

namespace fw::res {
namespace {

using platform::ControlKind;
using platform::ControlTemplate;
namespace st = platform::style;

// Template order is tab order. "Daten senden" stands above "Daten empf."
// although its identifier is the higher one.
constexpr std::array<ControlTemplate, 9> kControls{{
    {IDOK, ControlKind::DefPushButton, "Beenden", 155, 70, 50, 14, st::kTabStop},
    {-1, ControlKind::GroupBox, "Funkwart Toolbox", 5, 0, 200, 68, 0},
    {IDC_RECEIVE, ControlKind::PushButton, "Daten empf.", 10, 30, 60, 15, st::kTabStop},
    {IDC_SEND, ControlKind::PushButton, "Daten senden", 10, 10, 60, 15, st::kTabStop},
    {IDC_PROGRESS, ControlKind::Progress, "", 10, 50, 190, 10, st::kSmooth},
    {IDC_STATUS, ControlKind::Edit, "", 75, 10, 125, 15,
     st::kReadOnly | st::kBorder | st::kAutoHScroll | st::kTabStop},
    {IDC_SCOPE, ControlKind::ComboBox, "", 75, 30, 125, 50,
     st::kDropDownList | st::kVScroll | st::kTabStop},
    {IDC_PORT, ControlKind::ComboBox, "", 95, 70, 55, 37,
     st::kDropDownList | st::kSort | st::kVScroll | st::kTabStop},
    {IDC_TYPE, ControlKind::ComboBox, "", 5, 70, 85, 40,
     st::kDropDownList | st::kVScroll | st::kTabStop},
}};

// The size has to enclose the controls: the button ends at 70 + 14 = 84 of 86, the group box at 5
// + 200 = 205 of 210. The lower drop-down lists reach 107 and 110 because their height includes
// the opened list.
constexpr platform::DialogTemplate kMain{
    IDD_MAIN,
    "Funkwart v1.4",
    "MS Sans Serif",
    8,
    210,
    86,
    st::kPopup | st::kVisible | st::kCaption | st::kSysMenu | st::kModalFrame | st::kSetFont |
        st::kExAppWindow,
    kControls,
};

}  // namespace

const platform::DialogTemplate& MainDialogTemplate() { return kMain; }

}  // namespace fw::res

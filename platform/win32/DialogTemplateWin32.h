// The window seam's dialog template as the dialog manager reads it from
// memory: an extended dialog template (DLGTEMPLATEEX and its items) with the
// classic window classes and styles. Private to platform/win32 and its tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Window.h"

namespace fw::platform::win32 {

// The font the dialog is shown in: the system's dialog font where the
// template names the old one, which newer systems draw as a bitmap font
// that does not scale.
std::string DialogFontName(const DialogTemplate& tmpl);

// Window styles of the dialog and of one control, as the template's flags
// give them.
std::uint32_t DialogStyle(const DialogTemplate& tmpl);
std::uint32_t DialogExStyle(const DialogTemplate& tmpl);
std::uint32_t ControlStyle(const ControlTemplate& control);

// The whole template, DWORD-aligned from its first word.
std::vector<std::uint16_t> BuildDialogTemplate(const DialogTemplate& tmpl);

}  // namespace fw::platform::win32

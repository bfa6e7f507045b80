// The main window's template: caption, font, size, and every control with
// its position and size in dialog units, its text, kind and style.
#pragma once

#include "platform/Window.h"

namespace fw::res {
const platform::DialogTemplate& MainDialogTemplate();
}

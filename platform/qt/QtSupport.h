// Helpers the Qt back end shares between its files.
#pragma once

#include <QString>
#include <string>
#include <string_view>

#include "platform/Window.h"

class QWidget;

namespace fw::platform {

inline QString FromUtf8(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

inline std::string ToUtf8(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// A message box of the given kind, modal to its owner only; without an
// owner it blocks no other window.
BoxResult RunBox(QWidget* owner, std::string_view text, std::string_view caption, BoxKind kind);

}  // namespace fw::platform

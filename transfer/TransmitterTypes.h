// The one table of transmitter types: names, line speed, save scopes, backup
// sizes, file extensions and default names, and the port list. Every other
// part of the program asks it instead of repeating the names and numbers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/SerialDevice.h"

namespace fw::transfer {

// The index of the type list; stored in conf.ini, so the order never changes.
enum class TransmitterType : int { Mc18 = 0, Mc18Mc20 = 1, Mc22 = 2, Mc24 = 3 };
inline constexpr int kTypeCount = 4;
// What a first start selects, and so the speed the port opens at before the
// stored type is read.
inline constexpr TransmitterType kDefaultType = TransmitterType::Mc18;

// The index of the scope list.
enum class SaveScope : int { OneModel = 0, AllModels = 1 };
inline constexpr int kScopeCount = 2;

// The index of the port list.
inline constexpr int kPortCount = 2;

// A list index as a type, or nothing for -1 and any other value outside 0..3.
std::optional<TransmitterType> TypeFromIndex(int index) noexcept;
std::optional<SaveScope> ScopeFromIndex(int index) noexcept;

std::string_view TypeText(TransmitterType t) noexcept;                 // "MC18, [7]"
const std::array<std::string_view, kTypeCount>& TypeTexts() noexcept;  // list order
// The list text without its bracket: "MC18", "MC18/MC20", "MC22", "MC24".
std::string_view TypeName(TransmitterType t) noexcept;
// The type whose name this is, in any case; nothing for any other text.
std::optional<TransmitterType> TypeFromName(std::string_view name) noexcept;
// What the narrow status line calls the type: "MC18 [7]", "MC18/20".
std::string_view ShortTypeName(TransmitterType t) noexcept;
std::string_view ScopeText(SaveScope s) noexcept;

std::uint32_t LineSpeed(TransmitterType t) noexcept;
bool OffersAllModels(TransmitterType t) noexcept;
// Backup size in bytes; types without a choice ignore the scope.
std::size_t BackupSize(TransmitterType t, SaveScope s) noexcept;

// "18", "22" or "24": the extension is "m" followed by these.
std::string_view ExtensionDigits(TransmitterType t) noexcept;
// "m18": what a backup of this type is named with.
std::string Extension(TransmitterType t);
// The files of the type's family in a file dialog: "MC18" for "*.m18".
std::string FamilyName(TransmitterType t);
// The name proposed for a backup; "Modellxx.m" alone without a type.
std::string DefaultFileName(std::optional<TransmitterType> t);  // "Modellxx.m18"

// "COM1" for 0, "COM2" for 1; empty for anything else.
std::string_view PortName(int index) noexcept;

// The serial back ends judge a device's speed by the same rule.
using platform::SpeedWithinTolerance;

}  // namespace fw::transfer

// The one table of transmitter types: line speed, save scopes, backup sizes,
// file extensions, file-dialog filters and default names, and the port list.
// Every other part of the program asks it instead of repeating the numbers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Window.h"

namespace fw::transfer {

// The index of the type list; stored in conf.ini, so the order never changes.
enum class TransmitterType : int { Mc18 = 0, Mc18Mc20 = 1, Mc22 = 2, Mc24 = 3 };
inline constexpr int kTypeCount = 4;

// The index of the scope list.
enum class SaveScope : int { OneModel = 0, AllModels = 1 };
inline constexpr int kScopeCount = 2;

// The index of the port list.
inline constexpr int kPortCount = 2;

// A list index as a type, or nothing for -1 and any other value outside 0..3.
std::optional<TransmitterType> TypeFromIndex(int index) noexcept;
std::optional<SaveScope> ScopeFromIndex(int index) noexcept;

std::string_view TypeText(TransmitterType t) noexcept;
const std::array<std::string_view, kTypeCount>& TypeTexts() noexcept;  // list order
std::string_view ScopeText(SaveScope s) noexcept;

std::uint32_t LineSpeed(TransmitterType t) noexcept;
bool OffersAllModels(TransmitterType t) noexcept;
// Backup size in bytes; types without a choice ignore the scope.
std::size_t BackupSize(TransmitterType t, SaveScope s) noexcept;

// "18", "22" or "24": the extension is "m" followed by these.
std::string_view ExtensionDigits(TransmitterType t) noexcept;
std::string DefaultFileName(TransmitterType t);                 // "Modellxx.m18"
std::vector<platform::FileFilter> SaveFilters(TransmitterType t);  // the type's pair
std::vector<platform::FileFilter> OpenFilters(TransmitterType t);  // the type's pair, then "All"

// "COM1" for 0, "COM2" for 1; empty for anything else.
std::string_view PortName(int index) noexcept;

// A UART takes a speed that is off by up to about 2 %: a device that rounds
// the wanted speed by more breaks the line.
bool SpeedWithinTolerance(std::uint32_t actual, std::uint32_t wanted) noexcept;

}  // namespace fw::transfer

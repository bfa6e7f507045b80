#include "transfer/TransmitterTypes.h"

namespace fw::transfer {
namespace {

struct TypeRow {
  std::string_view text;
  std::string_view shortName;
  std::uint32_t baud;
  bool allModels;
  std::size_t oneModelBytes;
  std::size_t allModelsBytes;  // 0 where the choice is not offered
  std::string_view digits;
};

constexpr std::array<TypeRow, kTypeCount> kTypes{{
    {"MC18, [7]", "MC18 [7]", 4000, true, 258, 2050, "18"},
    {"MC18/MC20, [30+1]", "MC18/20", 4000, true, 258, 8194, "18"},
    {"MC22", "MC22", 4800, false, 1024, 0, "22"},
    {"MC24", "MC24", 4800, false, 3072, 0, "24"},
}};

constexpr std::array<std::string_view, kTypeCount> kTypeTexts{kTypes[0].text, kTypes[1].text,
                                                              kTypes[2].text, kTypes[3].text};

constexpr std::array<std::string_view, kScopeCount> kScopeTexts{"ein Modell speichern",
                                                                "alle Modelle speichern"};

constexpr std::array<std::string_view, kPortCount> kPortNames{"COM1", "COM2"};

const TypeRow& Row(TransmitterType t) noexcept {
  return kTypes[static_cast<std::size_t>(t)];
}

constexpr std::string_view kDefaultStem = "Modellxx.m";

bool SameIgnoringCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<TransmitterType> TypeFromIndex(int index) noexcept {
  if (index < 0 || index >= kTypeCount) return std::nullopt;
  return static_cast<TransmitterType>(index);
}

std::optional<SaveScope> ScopeFromIndex(int index) noexcept {
  if (index < 0 || index >= kScopeCount) return std::nullopt;
  return static_cast<SaveScope>(index);
}

std::string_view TypeText(TransmitterType t) noexcept {
  return Row(t).text;
}

std::string_view TypeName(TransmitterType t) noexcept {
  const std::string_view text = Row(t).text;
  return text.substr(0, text.find(','));
}

std::optional<TransmitterType> TypeFromName(std::string_view name) noexcept {
  for (int i = 0; i < kTypeCount; ++i) {
    const auto t = static_cast<TransmitterType>(i);
    if (SameIgnoringCase(name, TypeName(t))) return t;
  }
  return std::nullopt;
}

std::string_view ShortTypeName(TransmitterType t) noexcept {
  return Row(t).shortName;
}
const std::array<std::string_view, kTypeCount>& TypeTexts() noexcept {
  return kTypeTexts;
}
std::string_view ScopeText(SaveScope s) noexcept {
  return kScopeTexts[static_cast<std::size_t>(s)];
}

std::uint32_t LineSpeed(TransmitterType t) noexcept {
  return Row(t).baud;
}
bool OffersAllModels(TransmitterType t) noexcept {
  return Row(t).allModels;
}

std::size_t BackupSize(TransmitterType t, SaveScope s) noexcept {
  const TypeRow& r = Row(t);
  // Testing allModels first keeps the 0 placeholder from being returned: Mc22 with AllModels gives
  // 1024.
  return (r.allModels && s == SaveScope::AllModels) ? r.allModelsBytes : r.oneModelBytes;
}

std::string_view ExtensionDigits(TransmitterType t) noexcept {
  return Row(t).digits;
}

std::string Extension(TransmitterType t) {
  return "m" + std::string(Row(t).digits);
}

std::string FamilyName(TransmitterType t) {
  return "MC" + std::string(Row(t).digits);
}

std::string DefaultFileName(std::optional<TransmitterType> t) {
  std::string name(kDefaultStem);
  if (t) name += Row(*t).digits;
  return name;
}

std::string_view PortName(int index) noexcept {
  if (index < 0 || index >= kPortCount) return {};
  return kPortNames[static_cast<std::size_t>(index)];
}

}  // namespace fw::transfer

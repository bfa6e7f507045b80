/*
 * Holds the transmitter type functions, and the file dialog filters built on them, against a table
 * written out by hand. One loop takes the rows of that table and asks for texts, names, speed,
 * image sizes, default file name and filters; a row's position doubles as the type's list index,
 * so the rows must stay in the order of the enum. The other tests cover what the table cannot
 * show: names in other spellings, indices outside the lists, a missing type, and the texts of
 * scopes and ports.
 */
#include <gtest/gtest.h>

#include "app/TransferWindow.h"
#include "transfer/TransmitterTypes.h"

namespace fw::transfer {
namespace {

using T = TransmitterType;
using S = SaveScope;

struct Row {
  T type;
  std::string_view text;
  std::string_view name, shortName;
  std::uint32_t baud;
  bool allModels;
  std::size_t one, all;  // all: what AllModels gives (the one-model size where not offered)
  std::string_view file;
  std::string_view saveFilter;
};

// A new type is checked only once it has its row here, at the position of its enum value.
const Row kRows[] = {
    {T::Mc18, "MC18, [7]", "MC18", "MC18 [7]", 4000, true, 258, 2050, "Modellxx.m18", "*.m18"},
    {T::Mc18Mc20, "MC18/MC20, [30+1]", "MC18/MC20", "MC18/20", 4000, true, 258, 8194,
     "Modellxx.m18", "*.m18"},
    {T::Mc22, "MC22", "MC22", "MC22", 4800, false, 1024, 1024, "Modellxx.m22", "*.m22"},
    {T::Mc24, "MC24", "MC24", "MC24", 4800, false, 3072, 3072, "Modellxx.m24", "*.m24"},
};

TEST(TransmitterTypes, EveryTypeInListOrder) {
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    const Row& r = kRows[i];
    SCOPED_TRACE(r.text);
    EXPECT_EQ(static_cast<int>(r.type), static_cast<int>(i));
    EXPECT_EQ(TypeTexts()[i], r.text);
    EXPECT_EQ(TypeText(r.type), r.text);
    EXPECT_EQ(TypeName(r.type), r.name);
    EXPECT_EQ(ShortTypeName(r.type), r.shortName);
    // The way back from name to type takes the plain name, neither the list text nor the short
    // name.
    EXPECT_EQ(TypeFromName(r.name), r.type);
    EXPECT_EQ(LineSpeed(r.type), r.baud);
    EXPECT_EQ(OffersAllModels(r.type), r.allModels);
    EXPECT_EQ(BackupSize(r.type, S::OneModel), r.one);
    EXPECT_EQ(BackupSize(r.type, S::AllModels), r.all);
    EXPECT_EQ(DefaultFileName(r.type), r.file);

    const auto save = app::SaveFilters(r.type);
    ASSERT_EQ(save.size(), 1u);
    EXPECT_EQ(save[0].pattern, r.saveFilter);
    // The extension comes without star or dot: "m18" becomes "*.m18".
    EXPECT_EQ("*." + Extension(r.type), r.saveFilter);

    const auto open = app::OpenFilters(r.type);
    // Opening offers the type's own pattern first and then all files; saving offers only the
    // first.
    ASSERT_EQ(open.size(), 2u);
    EXPECT_EQ(open[0].description, save[0].description);
    EXPECT_EQ(open[0].pattern, r.saveFilter);
    EXPECT_EQ(open[1].description, "All");
    EXPECT_EQ(open[1].pattern, "*.*");
  }
}

TEST(TransmitterTypes, FilterDescriptionsNameTheFamily) {
  EXPECT_EQ(app::SaveFilters(T::Mc18)[0].description, "MC18");
  EXPECT_EQ(app::SaveFilters(T::Mc18Mc20)[0].description, "MC18");
  EXPECT_EQ(app::SaveFilters(T::Mc22)[0].description, "MC22");
  EXPECT_EQ(app::SaveFilters(T::Mc24)[0].description, "MC24");
  // Without a type the name ends in a bare ".m".
  EXPECT_EQ(DefaultFileName(std::nullopt), "Modellxx.m");
}

TEST(TransmitterTypes, NamesAreTakenInAnyCaseAndNothingElse) {
  EXPECT_EQ(TypeFromName("mc18/mc20"), T::Mc18Mc20);
  EXPECT_EQ(TypeFromName("Mc24"), T::Mc24);
  // Near misses: a list text, half of "MC18/MC20", a leading space and one character too many. The
  // match has to cover the whole string.
  for (std::string_view other : {"", "MC", "MC18,", "MC18, [7]", "MC20", " MC22", "MC244"}) {
    EXPECT_FALSE(TypeFromName(other).has_value()) << other;
  }
}

TEST(TransmitterTypes, ListIndicesOutsideTheTableGiveNothing) {
  // 4 is the first index past the four types; PortName answers the same indices with an empty
  // text.
  for (int i : {-1, 4, 100, -100}) {
    EXPECT_FALSE(TypeFromIndex(i).has_value()) << i;
    EXPECT_TRUE(PortName(i).empty()) << i;
  }
  EXPECT_FALSE(ScopeFromIndex(-1).has_value());
  EXPECT_FALSE(ScopeFromIndex(2).has_value());
  EXPECT_EQ(TypeFromIndex(3), T::Mc24);
  EXPECT_EQ(ScopeFromIndex(1), S::AllModels);
}

TEST(TransmitterTypes, ScopeAndPortTexts) {
  EXPECT_EQ(ScopeText(S::OneModel), "ein Modell speichern");
  EXPECT_EQ(ScopeText(S::AllModels), "alle Modelle speichern");
  EXPECT_EQ(PortName(0), "COM1");
  EXPECT_EQ(PortName(1), "COM2");
}

}  // namespace
}  // namespace fw::transfer

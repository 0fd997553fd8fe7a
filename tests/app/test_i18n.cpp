// Translations: the language comes from the user's locale, the catalogue from beside the
// executable.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/i18n.h"
#include "tests/app/test_i18n_support.h"

namespace kelvoro {
namespace {

using test::UseLocale;

TEST(Translations, CataloguesAreBesideTheExecutable) {
    const std::filesystem::path dir = DefaultLocaleDir();
    EXPECT_EQ(dir.filename(), "locale");
    EXPECT_TRUE(std::filesystem::exists(dir / "fr" / "LC_MESSAGES" / "default.mo")) << dir;
}

TEST(Translations, FrenchUnderAFrenchLocaleEvenWhereTheMachineLacksIt) {
    // Build machines carry no fr_FR locale: the language must still be French.
    UseLocale("fr_FR.UTF-8");
    EXPECT_STREQ(_("Close"), "Fermer");
    EXPECT_STREQ(_("No Midi track fund !"), "Aucune piste MIDI trouvée !");
    EXPECT_STREQ(_("Track No "), "Piste n° ");
    EXPECT_STREQ(_("A text nobody translated"), "A text nobody translated");
    EXPECT_STREQ(N_("Close"), "Close");
}

TEST(Translations, EnglishUnderTheCLocale) {
    UseLocale("C");
    EXPECT_STREQ(_("Close"), "Close");
}

TEST(Translations, LanguageVariableComesFirst) {
    UseLocale("en_US.UTF-8", "fr");
    EXPECT_STREQ(_("Validate"), "Valider");
    UseLocale("fr_FR.UTF-8", "de:en");
    EXPECT_STREQ(_("Validate"), "Validate");
}

}  // namespace
}  // namespace kelvoro

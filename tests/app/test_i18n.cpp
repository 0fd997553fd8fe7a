// Translations: the language comes from the user's locale, the catalogue from beside the executable.

#include <gtest/gtest.h>

#include <libintl.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/i18n.h"

// glibc drops its cache of looked-up translations when this counter changes (the documented way to
// switch languages within a running program).
extern "C" int _nl_msg_cat_cntr;

namespace kelvoro {
namespace {

void StartUnder(const char* lang, const char* language = nullptr) {
    for (const char* variable : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}) unsetenv(variable);
    setenv("LANG", lang, 1);
    if (language != nullptr) setenv("LANGUAGE", language, 1);
    InitTranslations();
    ++_nl_msg_cat_cntr;
}

TEST(Translations, CataloguesAreBesideTheExecutable) {
    const std::filesystem::path dir = DefaultLocaleDir();
    EXPECT_EQ(dir.filename(), "locale");
    EXPECT_TRUE(std::filesystem::exists(dir / "fr" / "LC_MESSAGES" / "default.mo")) << dir;
}

TEST(Translations, FrenchUnderAFrenchLocaleEvenWhereTheMachineLacksIt) {
    // Build machines carry no fr_FR locale: the language must still be French.
    StartUnder("fr_FR.UTF-8");
    EXPECT_STREQ(_("Close"), "Fermer");
    EXPECT_STREQ(_("No Midi track fund !"), "Aucune piste MIDI trouvée !");
    EXPECT_STREQ(_("Track No "), "Piste n° ");
    EXPECT_STREQ(_("A text nobody translated"), "A text nobody translated");
    EXPECT_STREQ(N_("Close"), "Close");
}

TEST(Translations, EnglishUnderTheCLocale) {
    StartUnder("C");
    EXPECT_STREQ(_("Close"), "Close");
}

TEST(Translations, LanguageVariableComesFirst) {
    StartUnder("en_US.UTF-8", "fr");
    EXPECT_STREQ(_("Validate"), "Valider");
    StartUnder("fr_FR.UTF-8", "de:en");
    EXPECT_STREQ(_("Validate"), "Validate");
}

}  // namespace
}  // namespace kelvoro

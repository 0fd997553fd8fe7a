// Translations: the language comes from the user's locale, the catalogue from beside the
// executable.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

#include "base/i18n.h"
#include "base/memory_stream.h"
#include "tests/app/test_i18n_support.h"
#include "tests/store/test_table_util.h"

namespace kelvoro {
namespace {

using test::UseLocale;

TEST(Translations, CataloguesAreBesideTheExecutable) {
    const std::filesystem::path dir = DefaultLocaleDir();
    EXPECT_EQ(dir.filename(), "locale");
    for (const char* lang : {"fr", "en"})
        EXPECT_TRUE(std::filesystem::exists(dir / lang / "LC_MESSAGES" / "default.mo")) << lang;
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
    UseLocale("C.UTF-8", "fr");
    EXPECT_STREQ(_("Validate"), "Valider");
    // As gettext itself does, the plain C locale outranks LANGUAGE.
    UseLocale("C", "fr");
    EXPECT_STREQ(_("Validate"), "Validate");
}

// The collection store's own texts are French msgids: whatever names no language of ours reads
// them in English.
TEST(Translations, StoreAndFileMessagesSpeakTheInterfacesLanguage) {
    struct Texts {
        const char* ReadOnly;
        const char* MissingCollection;
        const char* MissingFile;  // followed by the system's reason
    };
    const Texts english{"tblMidis: Cannot modify a read-only dataset", "Cannot open file %s",
                        "Cannot open file \"%s\". "};
    const Texts french{"tblMidis: Impossible de modifier un ensemble de données en lecture seule",
                       "Impossible d'ouvrir le fichier %s",
                       "Impossible d'ouvrir le fichier « %s ». "};
    const std::pair<const char*, Texts> cases[] = {
        {"en_US.UTF-8", english}, {"en_GB", english}, {"C", english}, {"POSIX", english},
        {"C.UTF-8", english},     {"", english},  // no locale variable set at all
        {"de_DE.UTF-8", english},                 // no German catalogue: the English interface
        {"fr_FR.UTF-8", french},
    };
    testing::TempDir dir;
    const std::string collection = dir.File("riffs.kvr");
    testing::MakeCollection(collection);
    const std::string missingCollection = dir.File("gone.kvr");
    // A "%s" in a file name stays as it is.
    const std::string missingFile = dir.File("take %s.mid");

    for (const auto& [lang, texts] : cases) {
        SCOPED_TRACE(lang);
        UseLocale(lang);
        TKvrTable table;
        table.SetName("tblMidis");
        testing::OpenCollection(table, collection);
        table.SetReadOnly(true);
        EXPECT_EQ(testing::MessageOf([&] { table.Append(); }), texts.ReadOnly);
        EXPECT_EQ(testing::MessageOf([&] { testing::OpenCollection(table, missingCollection); }),
                  FormatText(texts.MissingCollection, {missingCollection}));
        try {
            TMemoryStream().LoadFromFile(missingFile);
            ADD_FAILURE() << "a missing file was read";
        } catch (const EFileError& e) {
            EXPECT_TRUE(
                std::string(e.what()).starts_with(FormatText(texts.MissingFile, {missingFile})))
                << e.what();
        }
    }
}

}  // namespace
}  // namespace kelvoro

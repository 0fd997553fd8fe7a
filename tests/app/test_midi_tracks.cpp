// The track chooser: the entries it lists for fixture songs, and what Validate, Escape and the
// analysis callback give.

#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "app/midi_tracks.h"
#include "tests/app/test_i18n_support.h"
#include "tests/controls/test_keys_qt_app.h"
#include "tests/midi/smf_builder.h"

namespace kelvoro {
namespace {

using test::Bytes;
using test::Cat;
using test::EndOfTrack;
using test::Meta;
using test::Smf;

// Builds small MIDI files in memory, loads them into a song and checks the entries made from it,
// the dialog that shows them, and the answer the dialog gives to the riff analysis. Program and
// Notes yield bare event bytes, each event led by its own delta time. Cat joins them with names
// and end markers into tracks, Smf wraps the tracks into a file, and Load feeds that file to the
// song. The dialog tests then choose a row by code, mouse or keys and read the chosen track and
// channel back.
Bytes Program(std::uint8_t channel, std::uint8_t program) {
    // The channel fills the low four bits of the status byte, so it must stay within 0 to 15.
    // Program(9, 5) gives 00 C9 05.
    return {0x00, static_cast<std::uint8_t>(0xC0 | channel), program};
}

// Plays the notes one after another, never together: each starts at once and ends 0x60 = 96 ticks
// later. For {48, 52}, 48 sounds from tick 0 to 96 and 52 from 96 to 192. An empty list gives no
// bytes.
Bytes Notes(std::uint8_t channel, std::initializer_list<std::uint8_t> notes) {
    Bytes out;
    for (std::uint8_t note : notes)
        out = Cat({out,
                   {0x00, static_cast<std::uint8_t>(0x90 | channel), note, 100},
                   {0x60, static_cast<std::uint8_t>(0x80 | channel), note, 0}});
    return out;
}

void Load(TMidiData& song, const Bytes& bytes) {
    TMemoryStream stream(bytes);
    song.LoadFromStream(stream);
}

// A conductor track, a named piano on channel 0 and a named alto sax on channel 1.
Bytes PianoAndSax() {
    // The tempo bytes 07 A1 20 are 500000 microseconds a quarter note, or 120 beats a minute. The
    // conductor takes index 0, so the piano is track 1 and the sax track 2; the tests below count
    // on these numbers.
    return Smf(1, 96,
               {Cat({Meta(0, 0x51, std::string("\x07\xA1\x20", 3)), EndOfTrack()}),
                Cat({Meta(0, 0x03, "Piano"), Program(0, 0), Notes(0, {48, 52}), EndOfTrack()}),
                Cat({Meta(0, 0x03, "Sax"), Program(1, 65), Notes(1, {62, 65, 69}), EndOfTrack()})});
}

struct TrackChooser : ::testing::Test {
    void SetUp() override {
        // One test switches to French and does not switch back, so the locale is set anew before
        // each test to keep the expected texts independent of the run order.
        test::UseLocale("C");
        test::App();
    }
};

TEST_F(TrackChooser, ListsTheTracksThatPlayWithTheirSounds) {
    TMidiData song;
    Load(song, PianoAndSax());
    auto entries = MidiTrackEntries(song);
    // The file has three tracks, but the conductor plays no notes and is left out. The assertion
    // stops the test before the indexing below could run past the end.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].TrackName, QStringLiteral("Piano"));
    EXPECT_EQ(entries[0].PatchName, QStringLiteral("Acoustic Grand"));
    EXPECT_EQ(entries[0].Track, 1);
    EXPECT_EQ(entries[0].Channel, 0);
    EXPECT_EQ(entries[1].TrackName, QStringLiteral("Sax"));
    EXPECT_EQ(entries[1].PatchName, QStringLiteral("Alto Sax"));
    EXPECT_EQ(entries[1].Track, 2);
    EXPECT_EQ(entries[1].Channel, 1);
}

TEST_F(TrackChooser, DrumsMissingPatchesUnnamedTracksAnd8BitTexts) {
    TMidiData song;
    // The name holds single-byte text: E9 must become é and 82 the low quote U+201A, which is the
    // Windows-1252 reading; Latin-1 would make 82 a control character. The literal is split before
    // the c because a hex escape would otherwise take that letter in as another digit.
    Load(song, Smf(1, 96,
                   {Cat({Meta(0, 0x03, "Conductor"), EndOfTrack()}),
                    Cat({Program(3, 93), Notes(3, {60}), EndOfTrack()}),  // unnamed
                    Cat({Meta(0, 0x03,
                              "Batterie \xE9l\x82"
                              "c"),
                         Program(9, 5), Notes(9, {36}), EndOfTrack()}),  // drums
                    Cat({Notes(2, {64}), EndOfTrack()})}));              // unnamed, no program
    auto entries = MidiTrackEntries(song);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].TrackName, QStringLiteral("Track No 1"));  // track 1, first listed
    EXPECT_EQ(entries[0].PatchName, QString::fromUtf8("Pad 6 (M\u201Atallic)"));
    EXPECT_EQ(entries[1].TrackName, QString::fromUtf8("Batterie \u00E9l\u201Ac"));
    EXPECT_EQ(entries[1].PatchName, QStringLiteral("(Drums)"));     // even with a program change
    EXPECT_EQ(entries[2].TrackName, QStringLiteral("Track No 3"));  // track 3, third listed
    EXPECT_EQ(entries[2].PatchName, QStringLiteral("--"));
    EXPECT_EQ(entries[2].Channel, 2);

    test::UseLocale("fr_FR.UTF-8");
    // The entries hold finished strings, so the list must be made again to follow the new locale.
    // Names read from the file stay as they are; only the fallback names and the drum label
    // change.
    entries = MidiTrackEntries(song);
    EXPECT_EQ(entries[0].TrackName, QString::fromUtf8("Piste n° 1"));
    EXPECT_EQ(entries[1].PatchName, QStringLiteral("(Batterie)"));
    EXPECT_EQ(entries[2].PatchName, QStringLiteral("--"));
    TfmMidiTracks dialog(nullptr, song);
    EXPECT_EQ(dialog.btnValidate.text(), QStringLiteral("Valider"));
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Choisissez la piste du saxophone"));
}

TEST_F(TrackChooser, DialogShowsTheListAndValidatesTheFocusedEntry) {
    TMidiData song;
    Load(song, PianoAndSax());
    TfmMidiTracks dialog(nullptr, song);
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Choose the sax track"));
    EXPECT_EQ(dialog.size(), QSize(270, 236));
    EXPECT_EQ(dialog.VTMidi.headerItem()->text(0), QStringLiteral("Track Name"));
    EXPECT_EQ(dialog.VTMidi.headerItem()->text(1), QStringLiteral("Patch Name"));
    EXPECT_EQ(dialog.VTMidi.columnWidth(0), 130);
    EXPECT_GE(dialog.VTMidi.columnWidth(1), 110);  // the last column takes what room is left
    EXPECT_TRUE(dialog.VTMidi.header()->font().bold());
    EXPECT_EQ(dialog.VTMidi.palette().color(QPalette::Base), QColor(248, 248, 248));
    ASSERT_EQ(dialog.VTMidi.topLevelItemCount(), 2);
    EXPECT_EQ(dialog.VTMidi.topLevelItem(1)->text(0), QStringLiteral("Sax"));
    EXPECT_EQ(dialog.VTMidi.topLevelItem(1)->text(1), QStringLiteral("Alto Sax"));
    EXPECT_EQ(dialog.ChosenChannel(), -1);
    EXPECT_FALSE(dialog.btnValidate.isEnabled());

    dialog.show();
    // The spy counts closings: zero after the first attempt shows that the dialog stayed, and one
    // at the end that it closed once.
    QSignalSpy finished(&dialog, &QDialog::finished);
    // Calls the handler directly, because a click on the disabled button would never reach it.
    dialog.btnValidateClick();  // nothing chosen yet: the dialog stays
    EXPECT_EQ(finished.count(), 0);
    EXPECT_EQ(dialog.ChosenChannel(), -1);

    dialog.VTMidi.setCurrentItem(dialog.VTMidi.topLevelItem(1));
    EXPECT_TRUE(dialog.btnValidate.isEnabled());
    // Clearing the selection leaves the current item in place, so this shows that the button
    // follows the selection.
    dialog.VTMidi.clearSelection();
    EXPECT_FALSE(dialog.btnValidate.isEnabled());
    // The rectangle is in viewport coordinates, so the click below goes to the viewport, not to
    // the tree itself.
    const QRect row = dialog.VTMidi.visualItemRect(dialog.VTMidi.topLevelItem(1));
    QTest::mouseClick(dialog.VTMidi.viewport(), Qt::LeftButton, {}, row.center());
    EXPECT_TRUE(dialog.btnValidate.isEnabled());
    QTest::mouseClick(&dialog.btnValidate, Qt::LeftButton);
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.ChosenTrack(), 2);
    EXPECT_EQ(dialog.ChosenChannel(), 1);
}

// As it opens the list takes the focus, and the row that has it is the chosen one: Validate is
// enabled and Return validates it; the arrow keys move both.
TEST_F(TrackChooser, TheFocusedRowIsTheSelectedRow) {
    TMidiData song;
    Load(song, PianoAndSax());
    TfmMidiTracks dialog(nullptr, song);
    dialog.show();
    QApplication::setActiveWindow(&dialog);
    // Keyboard focus belongs to the active window, so the focus checks must wait for the
    // activation.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    ASSERT_EQ(QApplication::focusWidget(), &dialog.VTMidi);
    ASSERT_EQ(dialog.VTMidi.currentItem(), dialog.VTMidi.topLevelItem(0));
    EXPECT_TRUE(dialog.VTMidi.currentItem()->isSelected());
    EXPECT_TRUE(dialog.btnValidate.isEnabled());

    QTest::keyClick(&dialog.VTMidi, Qt::Key_Down);
    EXPECT_TRUE(dialog.VTMidi.topLevelItem(1)->isSelected());
    EXPECT_FALSE(dialog.VTMidi.topLevelItem(0)->isSelected());
    QSignalSpy finished(&dialog, &QDialog::finished);
    QTest::keyClick(&dialog.VTMidi, Qt::Key_Return);
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.ChosenTrack(), 2);
    EXPECT_EQ(dialog.ChosenChannel(), 1);
}

TEST_F(TrackChooser, EscapeCancels) {
    TMidiData song;
    Load(song, PianoAndSax());
    TfmMidiTracks dialog(nullptr, song);
    dialog.show();
    dialog.VTMidi.setFocus();
    // Row 0 is the piano on channel 0. The -1 expected below therefore shows that Escape gives no
    // channel even with a row chosen.
    dialog.VTMidi.setCurrentItem(dialog.VTMidi.topLevelItem(0));
    QTest::keyClick(&dialog.VTMidi, Qt::Key_Escape);
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.ChosenChannel(), -1);

    // Escape has already left Rejected here. Setting Accepted first makes the last check depend on
    // what close does.
    dialog.setResult(QDialog::Accepted);
    dialog.show();
    dialog.close();  // the window's close button
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
}

// The chooser as the riff analysis uses it: a modal question answered by the user.
TEST_F(TrackChooser, AnswersTheRiffAnalysis) {
    QWidget owner;
    const ChooseSaxTrack choose = MakeSaxTrackChooser(&owner);
    auto answer = [](bool validate) {
        // The chooser blocks in its own event loop, so the answer is queued beforehand and runs
        // inside that loop. The flag is captured by value because the outer lambda has returned by
        // then.
        QTimer::singleShot(0, [validate] {
            auto* dialog = dynamic_cast<TfmMidiTracks*>(QApplication::activeModalWidget());
            ASSERT_NE(dialog, nullptr);
            if (!validate) {
                dialog->reject();
                return;
            }
            dialog->VTMidi.setCurrentItem(dialog->VTMidi.topLevelItem(1));
            dialog->btnValidate.click();
        });
    };

    answer(true);
    // The sax plays 62, 65 and 69, which gives the low and high notes expected below.
    const TRiffAnalysis accepted = AnalyseRiffFile(PianoAndSax(), "/riffs/Blue Sax.mid", choose);
    ASSERT_EQ(accepted.Result, irAccepted);
    EXPECT_EQ(accepted.Import.Track, 2);
    EXPECT_EQ(accepted.Import.Channel, 1);
    EXPECT_EQ(accepted.Import.LowNote, 62);
    EXPECT_EQ(accepted.Import.HighNote, 69);

    // Each timer fires once and answers one question, so the second analysis needs its own.
    answer(false);
    EXPECT_EQ(AnalyseRiffFile(PianoAndSax(), "/riffs/Blue Sax.mid", choose).Result, irCancelled);
}

}  // namespace
}  // namespace kelvoro

// The riff editor: categories, transposition with its amount box, drums, the patch list, the name,
// the preview, and what Validate and Cancel hand back.

#include <gtest/gtest.h>

#include <QTest>

#include "app/edit_riff.h"
#include "tests/app/main_window_support.h"

namespace kelvoro::test {
namespace {

// Builds a small three-track MIDI song in memory, loads it into a TfmEditRiff and drives the
// dialog mostly by setting widget values and calling its click handlers directly. Edits collect in
// the editor's MidiData1, while RiffData keeps the original bytes until Validate writes the song
// back, so tests compare the two sides. Errors land in the fixture's messages vector instead of a
// message box. Playback advances only as far as services.Run takes it, and the end of a song
// reaches the editor only when the Qt event queue is processed.
const QColor kGreen(0, 255, 0);

class EditRiff : public TWindowTest {
  protected:
    // An editor on a riff: a sax track 1 on channel 0, drums on channel 9.
    std::unique_ptr<TfmEditRiff> Editor(const std::vector<int>& notes, bool saxProgram = true) {
        std::vector<TimedEvent> sax;
        // Leaving this event out gives a sax track with no sound of its own, the case where the
        // patch list has to insert one.
        if (saxProgram) sax.push_back(Program(0, 0, 66));
        std::int32_t t = 0;
        for (int note : notes) {
            sax.push_back(NoteOn(t, 0, note));
            sax.push_back(NoteOff(t + 40, 0, note));
            // Notes start 48 ticks apart and last 40, so they never overlap; at 96 ticks per beat
            // and 500000 microseconds per beat, a two-note song lasts under half a second.
            t += 48;
        }
        const std::vector<TimedEvent> drums{NoteOn(0, 9, 36), NoteOff(20, 9, 36)};
        // Track order matters: tempo is track 0, sax 1 and drums 2, which SetSaxTrack(1) and the
        // Track(1) and Track(2) lookups rely on.
        const Bytes bytes = Cat({Header(1, 3, 96), Track(TrackBody({TempoEvent(0, 500000)})),
                                 Track(TrackBody(sax)), Track(TrackBody(drums))});
        auto editor = std::make_unique<TfmEditRiff>();
        editor->RiffData().Write(bytes.data(), bytes.size());
        editor->SetSaxTrack(1);
        editor->SetRiffName("Blues");
        editor->ShowMessage = [this](const QString& text) { messages.push_back(text); };
        // Prepare comes last, once the data, sax track, name and message hook are set.
        editor->Prepare();
        return editor;
    }

    // The saxophones lit, in label order (Baritone, Tenor, Alto, Soprano).
    static std::string Lit(TfmEditRiff& editor) {
        std::string lit;
        // Any background other than green counts as unlit, so the colour of an unlit label is left
        // open.
        for (QLabel* label : editor.CategoryLabels())
            lit += label->palette().color(QPalette::Window) == kGreen ? "1" : "0";
        return lit;
    }

    std::vector<QString> messages;
};

TEST_F(EditRiff, ShiftsMoveTheCategoriesAndComeBack) {
    auto editor = Editor({60, 80});
    EXPECT_EQ(Lit(*editor), "0011");  // alto and soprano
    EXPECT_TRUE(editor->btnValidate.isEnabled());
    EXPECT_EQ(editor->lblShift.text(), QStringLiteral("unchanged"));
    editor->edtTranspose.setText(QStringLiteral("5"));
    editor->btnDownToneClick();
    EXPECT_EQ(Lit(*editor), "0110");  // 55..75: tenor and alto
    EXPECT_EQ(editor->LowNote(), 55);
    EXPECT_EQ(editor->HighNote(), 75);
    EXPECT_EQ(editor->lblShift.text(), QStringLiteral("-5 semitones"));
    // Shifts add up from the original pitch: -5 then +5 is 0, which the label words as
    // "unchanged".
    editor->btnUpToneClick();
    EXPECT_EQ(Lit(*editor), "0011");
    EXPECT_EQ(editor->lblShift.text(), QStringLiteral("unchanged"));
    EXPECT_EQ(editor->edtTranspose.text(), QStringLiteral("5"));  // the amount stays
    editor->edtTranspose.setText(QStringLiteral("2"));
    editor->btnUpToneClick();
    EXPECT_EQ(editor->lblShift.text(), QStringLiteral("+2 semitones"));
    // Takes back the +2, so the next shift starts from 60..80 again.
    editor->btnDownToneClick();

    editor->edtTranspose.setText(QStringLiteral("30"));
    editor->btnUpToneClick();  // 90..110: no saxophone
    EXPECT_EQ(Lit(*editor), "0000");
    // 110 is still a legal MIDI note, so the shift itself goes through; it is the lack of a
    // fitting saxophone that turns Validate off.
    EXPECT_FALSE(editor->btnValidate.isEnabled());
}

TEST_F(EditRiff, TheAmountBoxHoldsZeroToFortyEightDigits) {
    auto editor = Editor({60, 62});
    struct Case {
        const char* Typed;
        const char* After;
    };
    const Case cases[] = {{"99", "48"}, {"", "0"}, {"  ", "0"}, {"48", "48"}, {"7", "7"}};
    for (const Case& c : cases) {
        // setText bypasses any validator on the box, which lets out-of-range and blank text reach
        // the exit handler.
        editor->edtTranspose.setText(QString::fromLatin1(c.Typed));
        editor->edtTransposeExit();
        EXPECT_EQ(editor->edtTranspose.text(), QString::fromLatin1(c.After)) << c.Typed;
    }
    // Only digits get into the box.
    editor->edtTranspose.clear();
    // Real key events go through the box's input filtering, unlike setText.
    QTest::keyClicks(&editor->edtTranspose, QStringLiteral("1a-2."));
    EXPECT_EQ(editor->edtTranspose.text(), QStringLiteral("12"));
    // More digits than an integer holds: an error, no shift.
    editor->edtTranspose.setText(QStringLiteral("99999999999999999999"));
    // The exit handler has not run, so nothing has clamped the text to 48 and the click must cope
    // with the raw digits.
    editor->btnUpToneClick();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], QStringLiteral("'99999999999999999999' is not a valid integer value"));
    EXPECT_EQ(editor->LowNote(), 60);
}

TEST_F(EditRiff, AShiftOutOfTheMidiRangeChangesNothing) {
    auto editor = Editor({100, 120});
    TMemoryStream before;
    editor->MidiData1.SaveToStream(before);
    editor->edtTranspose.setText(QStringLiteral("10"));
    // 120 + 10 = 130 is above 127 while 100 + 10 = 110 would fit: one note out of range refuses
    // the whole shift.
    editor->btnUpToneClick();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], QStringLiteral("This shift would take notes outside the MIDI range."));
    TMemoryStream after;
    editor->MidiData1.SaveToStream(after);
    // Comparing the whole saved song also catches a partial shift, such as the first note moved
    // before the second was refused.
    EXPECT_EQ(after.Bytes(), before.Bytes());
    EXPECT_EQ(editor->HighNote(), 120);
    editor->btnDownToneClick();  // the other way is fine
    EXPECT_EQ(editor->HighNote(), 110);
}

TEST_F(EditRiff, DrumsAreNeverTransposed) {
    auto editor = Editor({60, 64});
    editor->edtTranspose.setText(QStringLiteral("7"));
    editor->btnUpToneClick();
    editor->btnUpToneClick();
    const TMidiTrackStream* drums = editor->MidiData1.Track(2);
    // Two shifts of 7 would have made this 50; the sax low note does move, 60 + 14 = 74.
    EXPECT_EQ(drums->Event(0)->Data.Data1, 36);
    EXPECT_EQ(editor->LowNote(), 74);
}

TEST_F(EditRiff, ThePatchListShowsTheSaxSoundAndInsertsAProgramWhenThereIsNone) {
    auto withProgram = Editor({60, 62});
    EXPECT_EQ(withProgram->cbxPatchs.count(), 128);
    // The list index is the zero-based program number, so program 66 is row 66.
    EXPECT_EQ(withProgram->cbxPatchs.currentIndex(), 66);
    EXPECT_EQ(withProgram->cbxPatchs.currentText(), QStringLiteral("Tenor Sax"));

    auto without = Editor({60, 62}, false);
    EXPECT_EQ(without->cbxPatchs.currentIndex(), 0);
    without->cbxPatchs.setCurrentIndex(65);
    without->cbxPatchsSelect();
    const TMidiTrackStream* sax = without->MidiData1.Track(1);
    EXPECT_EQ(sax->Patch(), 65);
    int programs = 0;
    for (int e = 0; e < sax->EventCount(); ++e) {
        const TMidiEvent* event = sax->Event(e);
        // 0xC0 is a program change on channel 0. Counting them over the whole track shows that the
        // choice adds exactly one, at time 0, where the first note also starts.
        if (event->Data.Status != 0xC0) continue;
        ++programs;
        EXPECT_EQ(event->Time, 0);
        EXPECT_EQ(event->Data.Data1, 65);
    }
    EXPECT_EQ(programs, 1);
}

TEST_F(EditRiff, ValidateKeepsTheOldNameForBlanksAndTypedSpacesOtherwise) {
    struct Case {
        const char* Typed;
        const char* Stored;
    };
    const Case cases[] = {
        {"   ", "Blues"}, {"  Blues in F ", "  Blues in F "}, {"Caf\xc3\xa9", "Caf\xe9"}};
    for (const Case& c : cases) {
        // Validate ends the dialog with a result, so each case gets a fresh editor.
        auto editor = Editor({60, 62});
        EXPECT_EQ(editor->windowTitle(), QStringLiteral("Blues"));
        editor->edtName.setText(QString::fromUtf8(c.Typed));
        editor->btnValidateClick();
        EXPECT_EQ(editor->result(), QDialog::Accepted);
        EXPECT_EQ(editor->RiffName(), c.Stored);
    }
}

TEST_F(EditRiff, ValidateHandsBackTheEditedSong) {
    auto editor = Editor({60, 62});
    editor->edtTranspose.setText(QStringLiteral("2"));
    editor->btnUpToneClick();
    editor->btnValidateClick();
    TMidiData song;
    // Rewinds the stream so that loading starts at the MIDI header.
    editor->RiffData().SetPosition(0);
    song.LoadFromStream(editor->RiffData());
    EXPECT_EQ(TrackNoteRange(*song.Track(1)), (TNoteRange{62, 64}));
}

TEST_F(EditRiff, EscapeClosesWithoutChangesEvenWhileThePreviewPlays) {
    auto editor = Editor({60, 62});
    // A copy taken before the shift, so the final comparison shows that the pending +3 was
    // dropped.
    const Bytes original = editor->RiffData().Bytes();
    editor->edtTranspose.setText(QStringLiteral("3"));
    editor->btnUpToneClick();
    editor->btnPlayClick();
    services.Run(40);
    EXPECT_TRUE(editor->MidiPlayer1.Play());
    EXPECT_FALSE(services.Sent(9).empty());
    editor->show();
    // The name box leaves Escape unhandled, so the key travels up to the dialog, which rejects.
    // The window must be shown first for the visibility check to mean anything.
    QTest::keyClick(&editor->edtName, Qt::Key_Escape);
    EXPECT_EQ(editor->result(), QDialog::Rejected);
    EXPECT_FALSE(editor->isVisible());
    EXPECT_FALSE(editor->MidiPlayer1.Play());
    EXPECT_FALSE(editor->TrackOutputs1.Active());
    EXPECT_EQ(editor->RiffData().Bytes(), original);
}

TEST_F(EditRiff, ThePreviewStopsAtTheEndOfTheSong) {
    auto editor = Editor({60, 62});
    editor->btnPlayClick();
    services.Run(3000);
    QCoreApplication::processEvents();  // the end of the song is handed to the window thread
    EXPECT_FALSE(editor->MidiPlayer1.Play());
    EXPECT_FALSE(editor->TrackOutputs1.Active());
    editor->btnPlayClick();  // and plays again from the start
    // Clearing here leaves only what the second run sends, so the drum messages below cannot come
    // from the first playback.
    services.Messages.clear();
    services.Run(20);
    EXPECT_FALSE(services.Sent(9).empty());
}

// The end of a finished preview may wait for the window thread while a new preview starts: it
// must not stop the new one.
TEST_F(EditRiff, TheEndOfAnOldPreviewLeavesANewOnePlaying) {
    auto editor = Editor({60, 62});
    editor->btnPlayClick();
    services.Run(3000);  // the song ended; its report waits for the window thread
    // No events are processed between the two clicks, so the first song's end report is still
    // queued when the second preview starts.
    editor->btnPlayClick();
    ASSERT_TRUE(editor->MidiPlayer1.Play());
    QCoreApplication::processEvents();  // the old report arrives
    EXPECT_TRUE(editor->MidiPlayer1.Play());
    services.Messages.clear();
    services.Run(20);
    // Sax messages after the old report show that the new preview really sounds, beyond the
    // player's own Play flag.
    EXPECT_FALSE(services.Sent(0).empty());
}

}  // namespace
}  // namespace kelvoro::test

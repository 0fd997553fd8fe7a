// The collection commands, driven end to end on a temporary collection with scripted dialogs:
// Add (one file, many, a folder), Delete, Clone, Edit, Extract, Merge, Pack and New.

#include <gtest/gtest.h>

#include <QProgressDialog>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <filesystem>
#include <fstream>
#include <map>

#include "app/edit_riff.h"
#include "app/midi_tracks.h"
#include "store/kvr_verify.h"
#include "tests/app/main_window_support.h"

namespace kelvoro::test {
namespace {

// Runs the commands of the main window against a real collection file in a temporary home, then
// compares what the window lists with what the file holds. OpenOn writes the file, makes the
// window and opens the collection in it. Answers to file, folder, yes-no and modal dialogs are
// queued or hooked on the scripted dialogs before a command runs, and its messages are read from
// their lists afterwards. Records and ExpectSound read the file named by path on their own, so
// path must name the collection under test.
class Commands : public TWindowTest {
  protected:
    // The dialogs pointer is null until MakeWindow has run, so answers can be queued only after
    // this call. The returned window belongs to the fixture and lives until it is replaced or the
    // test ends.
    TfmKelvoro& OpenOn(const std::vector<TRiffImport>& riffs, const std::string& name = "c.kvr") {
        path = home.Path(name);
        MakeCollectionWith(path, riffs);
        TfmKelvoro& w = MakeWindow();
        w.OpenCollection(path);
        return w;
    }

    // Makes the parent folders too, so names such as "set/riff0.mid" work. The temporary stream is
    // closed at the end of its statement, so the bytes are written out before a command reads the
    // file.
    std::string WriteFile(const std::string& name, const Bytes& bytes) {
        const std::string file = home.Path(name);
        std::filesystem::create_directories(std::filesystem::path(file).parent_path());
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return file;
    }

    // A one-track riff of the given notes on channel 0.
    static Bytes SoloRiff(const std::vector<int>& notes) {
        std::vector<TimedEvent> events{Program(0, 0, 65)};
        // A note lasts 40 ticks and the next starts 48 after it, so notes do not overlap: three
        // notes start at 0, 48 and 96, and the last ends at 136.
        std::int32_t t = 0;
        for (int note : notes) {
            events.push_back(NoteOn(t, 0, note));
            events.push_back(NoteOff(t + 40, 0, note));
            t += 48;
        }
        return Cat({Header(1, 1, 96), Track(TrackBody(events))});
    }

    // One call is one answer of the file dialog. Several files in a call are a multiple selection
    // handled by a single command, while several calls run the command once per file.
    void Add(const std::vector<std::string>& files) {
        QStringList list;
        for (const std::string& file : files) list << QString::fromStdString(file);
        dialogs->OpenFileLists.push_back(list);
        window->actAddExecute();
    }

    // Reads the file afresh through a cursor of its own, in table order. The result is a snapshot:
    // after another command it has to be read again.
    std::vector<TRiffRecord> Records() {
        std::vector<TRiffRecord> records;
        TKvrTable reader;
        OpenRiffTable(reader, path);
        for (reader.First(); !reader.Eof(); reader.Next())
            records.push_back(ReadRiffRecord(reader));
        return records;
    }

    // The index counts rows of the list, not records, since a riff that does not fit the chosen
    // saxophone has no row.
    QTreeWidgetItem* Focus(int index) {
        QTreeWidgetItem* item = window->vtMidiRiffs.topLevelItem(index);
        window->vtMidiRiffs.setCurrentItem(item);
        return item;
    }

    // The store's own check of every structure of the collection.
    void ExpectSound() {
        // Each problem becomes a failure of its own, so a damaged file is described in full.
        // Entries in Repairs do not fail the test.
        const TKvrFileCheck check = VerifyDatabaseFile(path);
        for (const std::string& problem : check.Problems) ADD_FAILURE() << problem;
    }

    std::string path;
};

TEST_F(Commands, AddStoresEveryAdmittedRiffAndListsTheOnesThatFit) {
    TfmKelvoro& w = OpenOn({});
    struct Case {
        const char* Name;
        std::vector<int> Notes;
        bool Listed;  // for the alto
    };
    const Case cases[] = {
        {"alto.mid", {50, 60, 80}, true},
        {"tenor.mid", {44, 50, 60}, false},  // fits the tenor only
        {"overlap.mid", {30, 40}, false},    // admitted, fits no saxophone
    };
    // One call per file, in the order of the cases; the record indexes below rely on that order.
    for (const Case& c : cases) Add({WriteFile(c.Name, SoloRiff(c.Notes))});
    EXPECT_TRUE(dialogs->Errors.empty());
    EXPECT_EQ(dialogs->FileDialogs.at(0).Title, QStringLiteral("Add a MidiRiff"));
    EXPECT_EQ(dialogs->FileDialogs.at(0).Filter, QStringLiteral("Midi Riff (*.mid)|*.mid"));
    EXPECT_EQ(dialogs->FileDialogs.at(0).DefaultExt, QStringLiteral(".mid"));

    const auto records = Records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].Riff.Name, "alto");
    EXPECT_EQ(records[1].Riff.LowNote, 44);
    EXPECT_EQ(records[2].Riff.HighNote, 40);
    // The file is stored byte for byte, not rebuilt from the parsed song.
    EXPECT_EQ(records[0].Riff.Data, SoloRiff({50, 60, 80}));
    ASSERT_EQ(w.EntryCount(), 1);
    EXPECT_TRUE(w.btnPlay.isEnabled());  // the list was empty before

    w.cbxSaxTone.setCurrentIndex(2);
    // Called directly after the index is set, to fill the list for the new saxophone. The count
    // stays 1, so it is the name of the entry that proves the list has changed.
    w.SelSaxTone();
    EXPECT_EQ(w.EntryCount(), 1);
    EXPECT_EQ(w.vtMidiRiffs.topLevelItem(0)->text(0), QStringLiteral("tenor"));
    // The riff admitted without fitting a saxophone is in the file, but must not turn up under one
    // of the four choices.
    for (int sax = 0; sax < 4; ++sax) {
        w.cbxSaxTone.setCurrentIndex(sax);
        w.SelSaxTone();
        for (int i = 0; i < w.EntryCount(); ++i)
            EXPECT_NE(w.vtMidiRiffs.topLevelItem(i)->text(0), QStringLiteral("overlap"));
    }
}

TEST_F(Commands, AFileNameBecomesTheStoredEightBitName) {
    TfmKelvoro& w = OpenOn({});
    // The file name is UTF-8, where the u with diaeresis takes the two bytes C3 BC; the stored
    // name has the single byte FC. The literals are split before "ber" because b is a hexadecimal
    // digit and would be taken into the escape.
    Add(
        {WriteFile("\xc3\xbc"
                   "ber Blues.mid",
                   SoloRiff({60, 70}))});
    const auto records = Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].Riff.Name,
              "\xfc"
              "ber Blues");
    EXPECT_EQ(w.vtMidiRiffs.topLevelItem(0)->text(0), QString::fromUtf8("\xc3\xbc"
                                                                        "ber Blues"));
}

TEST_F(Commands, AddRefusesWithTheAnalysisMessageAndStoresNothing) {
    TfmKelvoro& w = OpenOn({});
    struct Case {
        const char* Name;
        Bytes Data;
        const char* Message;  // nullptr: the song model's own message
    };
    // One byte over the limit is the smallest file that has to be refused for its size.
    Bytes huge(TfmKelvoro::kMaxRiffFileSize + 1, 0);
    const Case cases[] = {
        {"meta.mid", Cat({Header(1, 1, 96), Track(TrackBody({TempoEvent(0, 500000)}))}),
         "No Midi track fund !"},
        {"high.mid", SoloRiff({90, 100}), "This riff is out of tessiture"},
        {"garbage.mid", {'n', 'o', 't', ' ', 'M', 'I', 'D', 'I'}, nullptr},
        {"huge.mid", huge, "This file is too large to be a riff (4.0 MiB)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Emptied for each case, so that the one error expected below belongs to this file.
        dialogs->Errors.clear();
        Add({WriteFile(c.Name, c.Data)});
        ASSERT_EQ(dialogs->Errors.size(), 1u);
        const QString named = QString::fromUtf8(c.Name) + QStringLiteral(": ");
        EXPECT_TRUE(dialogs->Errors[0].startsWith(named)) << dialogs->Errors[0].toStdString();
        if (c.Message != nullptr) {
            EXPECT_EQ(dialogs->Errors[0], named + QString::fromUtf8(c.Message));
        }
        // A refusal must not leave a half-made record behind: the table is back to browsing, ready
        // for the next case.
        EXPECT_EQ(w.tblMidis.State(), dsBrowse);
    }
    EXPECT_TRUE(Records().empty());
}

TEST_F(Commands, AddAsksForTheSaxTrackWhenSeveralTracksPlay) {
    TfmKelvoro& w = OpenOn({});
    // The default riff has several playing tracks, which is what brings up the chooser.
    const std::string file = WriteFile("two.mid", RiffBytes({}));
    // Choose the drums (the third listed track), then cancel the next time.
    dialogs->OnExec = [](QDialog& dialog) {
        auto& chooser = dynamic_cast<TfmMidiTracks&>(dialog);
        QTreeWidgetItem* row = chooser.VTMidi.topLevelItem(2);
        chooser.VTMidi.setCurrentItem(row);
        row->setSelected(true);
        chooser.btnValidateClick();
        return dialog.result();
    };
    Add({file});
    // Without a hook the scripted dialog counts as cancelled, so the second Add stores nothing and
    // reports no error.
    dialogs->OnExec = nullptr;
    Add({file});
    const auto records = Records();
    ASSERT_EQ(records.size(), 1u);
    // Row 2 of the chooser turned out to be track 3 of the song: row and track numbers differ by
    // one in this file.
    EXPECT_EQ(records[0].Riff.Track, 3);
    EXPECT_EQ(records[0].Riff.Channel, 9);
    EXPECT_EQ(records[0].Riff.LowNote, 42);
    EXPECT_TRUE(dialogs->Errors.empty());
    EXPECT_EQ(w.EntryCount(), 0);  // a hi-hat at 42 fits the baritone only
}

TEST_F(Commands, ManyFilesAndAFolderGoThroughOneAnalysisEachAndOneSummary) {
    TfmKelvoro& w = OpenOn({});
    std::vector<std::string> files;
    // Five solo riffs, one out of range, two with several tracks and a text file that the scan has
    // to pass over. With one of the two chosen and the other skipped, that makes 5 + 1 = 6 added,
    // 1 refused and 1 skipped.
    for (int i = 0; i < 5; ++i)
        files.push_back(WriteFile("set/riff" + std::to_string(i) + ".mid", SoloRiff({60 + i, 70})));
    files.push_back(WriteFile("set/high.mid", SoloRiff({100, 110})));
    files.push_back(WriteFile("set/chosen.mid", RiffBytes({})));
    files.push_back(WriteFile("set/skipped.mid", RiffBytes({})));
    WriteFile("set/notes.txt", {'x'});
    // The chooser appears for the two files of several tracks only: the first is validated with
    // its first track, the second skipped.
    int asked = 0;
    dialogs->OnExec = [&](QDialog& dialog) {
        auto& chooser = dynamic_cast<TfmMidiTracks&>(dialog);
        // The second question belongs to skipped.mid, as the summary check below requires;
        // chosen.mid is reached before it.
        if (++asked == 2) return static_cast<int>(QDialog::Rejected);
        QTreeWidgetItem* row = chooser.VTMidi.topLevelItem(0);
        chooser.VTMidi.setCurrentItem(row);
        row->setSelected(true);
        chooser.btnValidateClick();
        return dialog.result();
    };
    dialogs->Folders.push_back(QString::fromStdString(home.Path("set")));
    w.actAddFolderExecute();
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(Records().size(), 6u);
    EXPECT_EQ(w.EntryCount(), 6);
    ASSERT_EQ(dialogs->Infos.size(), 1u);
    const QString summary = dialogs->Infos[0];
    // "Skip this file" is no refusal; every file not added is named, with why.
    EXPECT_TRUE(summary.startsWith(
        QStringLiteral("Riffs added: 6\nListed for the Alto: 6\nRefused: 1\nSkipped: 1\n")))
        << summary.toStdString();
    EXPECT_TRUE(summary.contains(QStringLiteral("high.mid: This riff is out of tessiture")));
    EXPECT_TRUE(summary.contains(QStringLiteral("skipped.mid: skipped")));

    // "Cancel the rest" stops at that file; it and the files after it are named as cancelled.
    dialogs->OnExec = [](QDialog& dialog) {
        // The result 2 differs from QDialog's Rejected, 0, and Accepted, 1, so the command can
        // tell cancelling the rest from skipping one file.
        dialog.done(2);
        return 2;
    };
    // chosen.mid, the one that asks, comes first, so the cancel falls before anything is added and
    // all three files count as cancelled.
    Add({files[6], files[0], files[1]});
    EXPECT_EQ(Records().size(), 6u);
    const QString cancelled = dialogs->Infos.back();
    EXPECT_TRUE(cancelled.startsWith(
        QStringLiteral("Riffs added: 0\nListed for the Alto: 0\nRefused: 0\nCancelled: 3\n")))
        << cancelled.toStdString();
    for (const char* name :
         {"chosen.mid: cancelled", "riff0.mid: cancelled", "riff1.mid: cancelled"})
        EXPECT_TRUE(cancelled.contains(QString::fromLatin1(name))) << name;
}

// With several files the progress dialog is up while the chooser asks: the chooser sits above it
// and takes its clicks (a progress modal to the window used to leave its buttons dead).
TEST_F(Commands, TheTrackChooserAnswersWhileTheProgressOfAFolderIsShown) {
    TfmKelvoro& w = OpenOn({});
    std::vector<std::string> files;
    files.push_back(WriteFile("many/a.mid", RiffBytes({})));
    for (int i = 0; i < 4; ++i)
        files.push_back(
            WriteFile("many/riff" + std::to_string(i) + ".mid", SoloRiff({60 + i, 70})));
    // The window is really shown and given its events, because the click below has to travel
    // through the window system.
    w.show();
    QApplication::processEvents();
    bool clicked = false;
    bool stuck = false;
    dialogs->OnExec = [&](QDialog& dialog) {
        auto& chooser = dynamic_cast<TfmMidiTracks&>(dialog);
        QTreeWidgetItem* row = chooser.VTMidi.topLevelItem(0);
        chooser.VTMidi.setCurrentItem(row);
        row->setSelected(true);
        // The progress shows 300 ms after the command starts; click once it is up.
        QTimer::singleShot(600, &chooser, [&] {
            // Through the window system, as a real click comes: a window a modal one blocks
            // drops it.
            const QPoint at =
                chooser.btnValidate.mapTo(&chooser, chooser.btnValidate.rect().center());
            QTest::mouseClick(chooser.windowHandle(), Qt::LeftButton, {}, at);
            clicked = true;
        });
        // A way out if the click is dropped: exec() would otherwise wait forever and hang the
        // test. Both timers use the chooser as context, so they cannot fire once it is destroyed.
        QTimer::singleShot(3000, &chooser, [&] {
            stuck = true;
            chooser.reject();
        });
        return chooser.exec();
    };
    Add(files);
    EXPECT_TRUE(clicked);
    EXPECT_FALSE(stuck) << "the chooser's Validate did not respond";
    // The file with the chosen track and the four solo riffs.
    EXPECT_EQ(Records().size(), 5u);
}

// A folder scan hands the window its events, and Cancel on its progress ends it: nothing added.
TEST_F(Commands, AFolderScanKeepsTheWindowAliveAndCanBeCancelled) {
    TfmKelvoro& w = OpenOn({});
    for (int i = 0; i < 300; ++i)
        WriteFile("big/r" + std::to_string(i) + ".mid", SoloRiff({60, 70}));
    // Queued ahead of the command, so it fires when the scan first lets events run and finds the
    // progress dialog among the top-level windows. A scan that kept the events to itself would
    // finish first and add the riffs.
    QTimer::singleShot(0, &w, [] {
        for (QWidget* top : QApplication::topLevelWidgets())
            if (auto* progress = qobject_cast<QProgressDialog*>(top)) progress->cancel();
    });
    dialogs->Folders.push_back(QString::fromStdString(home.Path("big")));
    w.actAddFolderExecute();
    // A cancelled scan leaves neither a record nor a summary.
    EXPECT_TRUE(Records().empty());
    EXPECT_TRUE(dialogs->Infos.empty());
}

TEST_F(Commands, AddingAFileThatFitsAnotherSaxophoneSaysWhereItShows) {
    TfmKelvoro& w = OpenOn({});
    struct Case {
        const char* Name;
        std::vector<int> Notes;
        const char* Said;
    };
    const Case cases[] = {
        {"low.mid", {44, 50}, "Stored; it shows when you choose Tenor or Baritone"},
        {"wide.mid",
         {40, 80},
         "Stored; it lies beyond the range of every saxophone, so no list shows it."},
    };
    for (const Case& c : cases) {
        // A single file brings up no summary, so the one message expected here is the note on
        // where the riff shows.
        dialogs->Infos.clear();
        Add({WriteFile(c.Name, SoloRiff(c.Notes))});
        ASSERT_EQ(dialogs->Infos.size(), 1u) << c.Name;
        EXPECT_EQ(dialogs->Infos[0], QString::fromLatin1(c.Said));
    }
    // The alto is the chosen saxophone: both riffs are in the file, yet neither has a row.
    EXPECT_EQ(w.EntryCount(), 0);
    EXPECT_EQ(Records().size(), 2u);
}

// Delete asks first, naming the riff: a double click on Delete used to take the next riff too.
TEST_F(Commands, DeleteAsksFirstAndANoKeepsTheRiff) {
    TfmKelvoro& w = OpenOn({StoredRiff("First", {}), StoredRiff("Second", {})});
    Focus(0);
    // The answers are used in order, yes and then no. After the first deletion the next riff
    // becomes current by itself, which is why the second question names 'Second' without another
    // Focus.
    dialogs->YesNo = {true, false};
    w.actDeleteExecute();
    w.actDeleteExecute();  // the second click of a double click, on the next riff
    ASSERT_EQ(dialogs->Questions.size(), 2u);
    EXPECT_EQ(dialogs->Questions[0], QStringLiteral("Delete the riff 'First'?"));
    EXPECT_EQ(dialogs->Questions[1], QStringLiteral("Delete the riff 'Second'?"));
    ASSERT_EQ(Records().size(), 1u);
    EXPECT_EQ(Records()[0].Riff.Name, "Second");
    EXPECT_EQ(w.EntryCount(), 1);
}

TEST_F(Commands, DeleteOfTheOnlyEntryDisablesPlay) {
    TfmKelvoro& w = OpenOn({StoredRiff("Only", {})});
    w.actDeleteExecute();  // no focused entry: nothing
    EXPECT_EQ(w.EntryCount(), 1);
    Focus(0);
    // The riff is deleted while a game is running; the command has to stop the game as well, as
    // the state below shows.
    w.BeginToPlay();
    dialogs->YesNo.push_back(true);
    w.actDeleteExecute();
    EXPECT_EQ(w.GameState(), gsStopped);
    EXPECT_EQ(w.EntryCount(), 0);
    EXPECT_FALSE(w.btnPlay.isEnabled());
    EXPECT_FALSE(w.actDelete.isEnabled());
    EXPECT_TRUE(Records().empty());
}

TEST_F(Commands, CloneOpensTheEditorOnTheCopyAndCancelKeepsIt) {
    TfmKelvoro& w = OpenOn({StoredRiff("Blues", {})});
    Focus(0);
    std::string editedName;
    // Notes the name the editor was opened with, then leaves it as Cancel would.
    dialogs->OnExec = [&](QDialog& dialog) {
        editedName = dynamic_cast<TfmEditRiff&>(dialog).RiffName();
        return static_cast<int>(QDialog::Rejected);
    };
    w.actCloneExecute();
    EXPECT_EQ(editedName, "Blues");
    const auto records = Records();
    // The copy is stored before the editor opens, so cancelling gives up the edits but keeps the
    // copy.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].Riff.Data, records[0].Riff.Data);
    EXPECT_EQ(records[1].Riff.Track, 1);
    EXPECT_EQ(w.EntryCount(), 2);
    EXPECT_EQ(w.FocusedEntry(), w.vtMidiRiffs.topLevelItem(1));
    // The focused row is compared by ID, since the two entries have the same name and would look
    // alike by their text.
    EXPECT_EQ(w.Entry(w.FocusedEntry()).ID, records[1].ID);
}

TEST_F(Commands, EditWritesTheEditedRiffAndAnEntryThatNoLongerFitsLeaves) {
    TfmKelvoro& w = OpenOn({StoredRiff("Blues", {}), StoredRiff("Funk", {})});
    Focus(0);
    // Up an octave and renamed: 73..78 still fits the alto.
    QString amount = QStringLiteral("12");
    // Captures amount by reference, so the same hook transposes by 12 in the first edit and by 8
    // in the second. The transposition is applied with its own button before Validate ends the
    // dialog.
    dialogs->OnExec = [&amount](QDialog& dialog) {
        auto& editor = dynamic_cast<TfmEditRiff&>(dialog);
        editor.edtTranspose.setText(amount);
        editor.btnUpToneClick();
        editor.edtName.setText(QStringLiteral("Blues up"));
        editor.btnValidateClick();
        return dialog.result();
    };
    w.actEditMidiExecute();
    auto records = Records();
    EXPECT_EQ(records[0].Riff.Name, "Blues up");
    EXPECT_EQ(records[0].Riff.LowNote, 73);
    EXPECT_EQ(records[0].Riff.HighNote, 78);
    EXPECT_EQ(records[0].Riff.Track, 1);
    EXPECT_EQ(w.vtMidiRiffs.topLevelItem(0)->text(0), QStringLiteral("Blues up"));
    // Parses the stored bytes again: the range kept in the record and the notes in the song must
    // both have moved.
    TMidiData song;
    TMemoryStream stream(records[0].Riff.Data);
    song.LoadFromStream(stream);
    EXPECT_EQ(TrackNoteRange(*song.Track(1)), (TNoteRange{73, 78}));

    // Up a sixth more, 81..86: out of the alto's tessitura, stored, and gone from the list.
    amount = QStringLiteral("8");
    w.vtMidiRiffs.setCurrentItem(w.vtMidiRiffs.topLevelItem(0));
    w.actEditMidiExecute();
    records = Records();
    EXPECT_EQ(records[0].Riff.LowNote, 81);
    // Leaving the list is not a deletion: the record read above still holds the riff, now starting
    // at 73 + 8 = 81.
    EXPECT_EQ(w.EntryCount(), 1);
    EXPECT_EQ(w.vtMidiRiffs.topLevelItem(0)->text(0), QStringLiteral("Funk"));
    EXPECT_EQ(w.tblMidis.State(), dsBrowse);
    ExpectSound();
}

TEST_F(Commands, ExtractWritesTheStoredBytesUnderASafeName) {
    TRiffImport riff = StoredRiff("Blues 1/2: \"take\"", {});
    TfmKelvoro& w = OpenOn({riff});
    Focus(0);
    const std::string target = home.Path("out.mid");
    dialogs->SaveFiles.push_back(QString::fromStdString(target));
    w.actExtractExecute();
    ASSERT_EQ(dialogs->SavePresets.size(), 1u);
    // The slash, the colon and both quotation marks each become an underscore, while the blanks
    // stay.
    EXPECT_EQ(dialogs->SavePresets[0], QStringLiteral("Blues 1_2_ _take_"));
    EXPECT_EQ(dialogs->FileDialogs.back().Title, QStringLiteral("Save midi file"));
    TMemoryStream written;
    written.LoadFromFile(target);
    EXPECT_EQ(written.Bytes(), riff.Data);

    // Never over the open collection.
    const auto size = std::filesystem::file_size(path);
    // The second target is the collection itself. An unchanged size and a sound structure show
    // that the refusal came before anything was written.
    dialogs->SaveFiles.push_back(QString::fromStdString(path));
    w.actExtractExecute();
    ASSERT_EQ(dialogs->Errors.size(), 1u);
    EXPECT_EQ(dialogs->Errors[0], QStringLiteral("This file is the current file !"));
    EXPECT_EQ(std::filesystem::file_size(path), size);
    ExpectSound();
}

TEST_F(Commands, MergeCopiesEveryRecordWithItsKey) {
    const std::string source = home.Path("source.kvr");
    MakeCollectionWith(source, {StoredRiff("A", {}), StoredRiff("B", {}), StoredRiff("C", {})});
    {
        TKvrTable cursor;  // a gap in the keys: 1, 3, 4
        OpenRiffTable(cursor, source);
        // First and Next lead to the second record, so key 2 is deleted. The appended riff gets 4,
        // not the freed 2.
        cursor.First();
        cursor.Next();
        cursor.Delete();
        AppendRiffRecord(cursor, StoredRiff("D", {}));
    }
    TfmKelvoro& w = OpenOn({}, "target.kvr");
    w.BeginToPlay();  // nothing to play; merging never stops a game anyway
    dialogs->OpenFiles.push_back(QString::fromStdString(source));
    w.actMergeExecute();
    EXPECT_TRUE(dialogs->Errors.empty());
    const auto records = Records();
    // The target was empty, so no key was taken and the gap at 2 is carried over with the records.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].ID, 1);
    EXPECT_EQ(records[1].ID, 3);
    EXPECT_EQ(records[2].ID, 4);
    EXPECT_EQ(records[2].Riff.Name, "D");
    EXPECT_EQ(records[1].Riff.Data, StoredRiff("C", {}).Data);
    EXPECT_EQ(w.EntryCount(), 3);
}

TEST_F(Commands, MergeOntoItselfIsRefused) {
    TfmKelvoro& w = OpenOn({StoredRiff("A", {})});
    dialogs->OpenFiles.push_back(QString::fromStdString(path));
    w.actMergeExecute();
    ASSERT_EQ(dialogs->Errors.size(), 1u);
    EXPECT_EQ(dialogs->Errors[0], QStringLiteral("This file is the current file !"));
    EXPECT_EQ(Records().size(), 1u);
}

// The box says what the collection engine says; what failed beneath it is behind its details.
TEST_F(Commands, AMergeFromAFolderSaysWhatFailedInTheErrorsDetails) {
    TfmKelvoro& w = OpenOn({StoredRiff("A", {})});
    const std::string folder = home.Path("folder.kvr");
    // The folder bears the extension of a collection, so it is the opening that fails and not the
    // name.
    std::filesystem::create_directory(folder);
    dialogs->OpenFiles.push_back(QString::fromStdString(folder));
    w.actMergeExecute();
    ASSERT_EQ(dialogs->Errors.size(), 1u);
    // In the language of the catalogue loaded (English: "Cannot open file ...").
    EXPECT_TRUE(dialogs->Errors[0].endsWith(QString::fromStdString(" " + folder)))
        << dialogs->Errors[0].toStdString();
    // ErrorDetails runs parallel to Errors: the entry at an index explains the error at the same
    // index.
    EXPECT_EQ(dialogs->ErrorDetails[0],
              QString::fromStdString("open on \"" + folder + "\": it is a folder"));
    EXPECT_EQ(Records().size(), 1u);
}

// Every collection numbers its riffs from 1: a riff whose number the open collection holds gets the
// next free one, the others keep theirs.
TEST_F(Commands, MergeGivesTakenNumbersNewOnesAndSaysHowMany) {
    const std::string source = home.Path("source.kvr");
    MakeCollectionWith(source, {StoredRiff("X", {}), StoredRiff("Y", {}), StoredRiff("Z", {})});
    // Set by hand instead of through OpenOn, because record 2 has to go before the window opens
    // the file.
    path = home.Path("c.kvr");
    MakeCollectionWith(path, {StoredRiff("A", {}), StoredRiff("B", {}), StoredRiff("C", {})});
    {
        TKvrTable cursor;  // the target holds 1 and 3
        OpenRiffTable(cursor, path);
        // Locate moves the cursor to the record with this ID, and Delete removes the record the
        // cursor stands on.
        cursor.Locate("ID", TKvrVariant(std::int64_t{2}), 0);
        cursor.Delete();
    }
    TfmKelvoro& w = MakeWindow();
    w.OpenCollection(path);
    dialogs->OpenFiles.push_back(QString::fromStdString(source));
    w.actMergeExecute();
    EXPECT_TRUE(dialogs->Errors.empty());
    ASSERT_EQ(dialogs->Infos.size(), 1u);
    EXPECT_EQ(dialogs->Infos[0], QStringLiteral("Riffs copied: 3\nWith a new number: 2"));
    std::map<std::int32_t, std::string> names;
    for (const TRiffRecord& record : Records()) names[record.ID] = record.Riff.Name;
    // The target holds 1 and 3, so Y keeps 2, while X and Z find their numbers taken and get 4 and
    // 5. Keying by ID makes the comparison independent of the order of the records.
    EXPECT_EQ(names, (std::map<std::int32_t, std::string>{
                         {1, "A"}, {2, "Y"}, {3, "C"}, {4, "X"}, {5, "Z"}}));
    EXPECT_EQ(w.EntryCount(), 5);
    ExpectSound();
}

TEST_F(Commands, AMergeTheCollectionRefusesStopsOnceAndLeavesTheWindowUsable) {
    const std::string source = home.Path("source.kvr");
    MakeCollectionWith(source, {StoredRiff("X", {}), StoredRiff("Y", {})});
    TfmKelvoro& w = OpenOn({StoredRiff("A", {})});
    w.tblMidis.Close();  // opened read-only, the collection refuses every append
    w.tblMidis.SetReadOnly(true);
    w.tblMidis.Open();
    dialogs->OpenFiles.push_back(QString::fromStdString(source));
    w.actMergeExecute();
    // Two riffs were to be copied but one error is reported: the merge gives up at the first
    // append refused.
    ASSERT_EQ(dialogs->Errors.size(), 1u);
    EXPECT_TRUE(dialogs->Errors[0].startsWith(QStringLiteral("tblMidis: ")))
        << dialogs->Errors[0].toStdString();
    EXPECT_EQ(w.tblMidis.State(), dsBrowse);
    EXPECT_EQ(w.EntryCount(), 1);

    // Nothing pending comes back at the next steps.
    w.FillRiffList();
    w.BeginToPlay();
    EXPECT_EQ(dialogs->Errors.size(), 1u);
    EXPECT_EQ(Records().size(), 1u);
    ExpectSound();
}

TEST_F(Commands, PackKeepsEveryRiffAndTheList) {
    std::vector<TRiffImport> riffs;
    for (int i = 0; i < 6; ++i) riffs.push_back(StoredRiff("R" + std::to_string(i), {}));
    TfmKelvoro& w = OpenOn(riffs);
    Focus(1);
    dialogs->YesNo.push_back(true);
    w.actDeleteExecute();
    // Taken after the deletion, so the five remaining records are compared and the file has a gap
    // for Pack to deal with.
    const auto before = Records();
    const auto size = std::filesystem::file_size(path);
    w.actPackExecute();
    EXPECT_TRUE(dialogs->Errors.empty());
    const auto after = Records();
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
        // Packing must not renumber: the keys stay 1, 3, 4, 5 and 6.
        EXPECT_EQ(after[i].ID, before[i].ID);
        EXPECT_EQ(after[i].Riff.Data, before[i].Riff.Data);
    }
    // Packing may leave the size as it is, but must not make the file larger.
    EXPECT_LE(std::filesystem::file_size(path), size);
    EXPECT_EQ(w.EntryCount(), 5);
    EXPECT_EQ(w.Mru().Files().front(), path);
    ExpectSound();
}

TEST_F(Commands, NewOverTheOpenCollectionClosesItFirst) {
    TfmKelvoro& w = OpenOn({StoredRiff("A", {}), StoredRiff("B", {})});
    // The answer to the save dialog is the collection that is open, so it has to be closed before
    // a new file can take its place.
    dialogs->SaveFiles.push_back(QString::fromStdString(path));
    w.actNewFileExecute();
    EXPECT_TRUE(dialogs->Errors.empty());
    EXPECT_TRUE(w.tblMidis.Active());
    EXPECT_EQ(w.EntryCount(), 0);
    EXPECT_TRUE(Records().empty());
    // Adding a riff shows that the new collection is open for writing, not merely empty.
    Add({WriteFile("a.mid", SoloRiff({60, 70}))});
    EXPECT_EQ(Records().size(), 1u);
}

TEST_F(Commands, NewWhereNoFileCanBeMadeDoesNothing) {
    TfmKelvoro& w = OpenOn({StoredRiff("A", {})});
    // The parent folders do not exist, so the file cannot be created; the open collection has to
    // remain open, with its entry listed.
    dialogs->SaveFiles.push_back(QString::fromStdString(home.Path("no/such/folder/x.kvr")));
    w.actNewFileExecute();
    EXPECT_TRUE(dialogs->Errors.empty());
    EXPECT_EQ(w.tblMidis.DatabaseName(), path);
    EXPECT_EQ(w.EntryCount(), 1);
}

}  // namespace
}  // namespace kelvoro::test

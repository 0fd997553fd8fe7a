// The main window's start-up, settings, recent collections, opening a collection and the riff
// list, on the fake services with scripted dialogs.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QMenu>
#include <QScreen>
#include <QScrollBar>

#include <fstream>

#include "tests/app/main_window_support.h"

namespace kelvoro::test {
namespace {

// Each test lays out its inputs first (collections and settings under a temporary home, fake
// devices, scripted answers), then builds the window and reads its widgets, the recorded dialogs
// and the settings it wrote back. That order matters, because building the window already loads
// the settings, picks a device and opens the first recent collection, while the welcome questions
// and the search for a starter collection wait for FormShow. Tests that start several windows
// destroy the old one before they touch the settings again, since a window also saves when it
// goes.
constexpr const char* kSetup = "Software\\Fernwick\\Kelvoro\\Setup";
// The values under this key are named by position, "0" being the most recent file.
constexpr const char* kRecent = "Software\\Fernwick\\Kelvoro\\Recent";

class MainWindow : public TWindowTest {
  protected:
    // Writes the collection to disk and returns its full path without opening it in a window; with
    // no riffs given the collection is empty. The name may hold a subfolder, as in
    // "exe/Starter.kvr".
    std::string Collection(const std::string& name, const std::vector<TRiffImport>& riffs = {}) {
        const std::string path = home.Path(name);
        MakeCollectionWith(path, riffs);
        return path;
    }

    // Separators become "-", so a single list comparison checks the order and the grouping
    // together. The window must exist before the call.
    QStringList FileMenuTexts() {
        QStringList texts;
        for (QAction* action : window->mnuFile.actions())
            texts << (action->isSeparator() ? QStringLiteral("-") : action->text());
        return texts;
    }
};

TEST_F(MainWindow, FirstStartWithNoSettingsAsksTheWelcomeQuestion) {
    // The software synthesizer is deliberately second: a start-up that simply took the first
    // device would select index 0, not 1.
    services.Outputs = {{"Hardware Port", kModMidiPort, false},
                        {"Soft Synth", kModSoftwareSynth, false}};
    TfmKelvoro& w = MakeWindow();
    EXPECT_EQ(w.cbxSaxTone.currentText(), QStringLiteral("Alto"));
    EXPECT_TRUE(w.chkReplay.isChecked());
    EXPECT_EQ(w.cbxMidiOut.currentIndex(), 1);  // the first software synthesizer
    // The preselection in the list does not reach the game by itself; the device stays -1 until
    // cbxMidiOutSelect runs.
    EXPECT_EQ(w.Game().RiffDevice(), -1);
    EXPECT_TRUE(w.Mru().Files().empty());
    EXPECT_FALSE(w.btnPlay.isEnabled());
    EXPECT_FALSE(w.actAdd.isEnabled());

    // The answers are used in order: no to creating a file, then no to opening one. The second
    // question comes only because the first was refused.
    dialogs->YesNo = {false, false};
    w.FormShow();
    // An assertion that ends the test, because the lines below index both questions.
    ASSERT_EQ(dialogs->Questions.size(), 2u);
    EXPECT_EQ(dialogs->Questions[0],
              QStringLiteral("Welcome to Kelvoro.\nYou can download recent riffs from menu "
                             "\"Riffs / Online\"\n\nDo you want to create a file now ?"));
    EXPECT_EQ(dialogs->Questions[1], QStringLiteral("Do you want to open a file ?"));
    EXPECT_TRUE(dialogs->FileDialogs.empty());
}

TEST_F(MainWindow, WelcomeYesCreatesAndOpensANewCollection) {
    TfmKelvoro& w = MakeWindow();
    dialogs->YesNo = {true};
    // The path the save dialog will return; no such file exists yet, so opening it afterwards
    // proves that it was created.
    dialogs->SaveFiles = {QString::fromStdString(home.Path("mine.kvr"))};
    w.FormShow();
    ASSERT_EQ(dialogs->FileDialogs.size(), 1u);
    EXPECT_EQ(dialogs->FileDialogs[0].Title, QStringLiteral("New Collection"));
    EXPECT_EQ(dialogs->FileDialogs[0].Filter, QStringLiteral("Kelvoro files (*.kvr)|*.kvr"));
    EXPECT_EQ(dialogs->FileDialogs[0].DefaultExt, QStringLiteral(".kvr"));
    EXPECT_TRUE(w.tblMidis.Active());
    EXPECT_EQ(w.tblMidis.DatabaseName(), home.Path("mine.kvr"));
    EXPECT_TRUE(w.actAdd.isEnabled());
    EXPECT_TRUE(w.actPack.isEnabled());
    EXPECT_EQ(w.Mru().Files(), std::vector<std::string>{home.Path("mine.kvr")});
}

TEST_F(MainWindow, WelcomeNoThenYesAsksForACollectionToOpen) {
    const std::string path = Collection("other.kvr", {StoredRiff("Blues", {})});
    TfmKelvoro& w = MakeWindow();
    dialogs->YesNo = {false, true};
    dialogs->OpenFiles = {QString::fromStdString(path)};
    w.FormShow();
    // at(0) throws when no dialog was shown, so the test fails cleanly instead of reading past the
    // end.
    EXPECT_EQ(dialogs->FileDialogs.at(0).Title, QStringLiteral("Open a Collection"));
    EXPECT_EQ(w.EntryCount(), 1);
}

TEST_F(MainWindow, ACollectionBesideTheProgramIsOpenedWithoutAQuestion) {
    Collection("exe/Starter.kvr", {StoredRiff("Blues", {})});
    TfmKelvoro& w = MakeWindow();
    w.FormShow();
    EXPECT_TRUE(dialogs->Questions.empty());
    EXPECT_EQ(w.tblMidis.DatabaseName(), home.Path("exe/Starter.kvr"));
    EXPECT_EQ(w.EntryCount(), 1);
}

TEST_F(MainWindow, AnInstalledCollectionIsCopiedToTheUsersFolderFirst) {
    std::filesystem::create_directories(home.Path("share"));
    const std::string installed = Collection("share/Starter.kvr", {StoredRiff("Blues", {})});
    // With the file at 0444 and its folder at 0555, an ordinary user can neither change the
    // collection nor create anything beside it, as in a system-wide installation.
    chmod(installed.c_str(), 0444);
    chmod(home.Path("share").c_str(), 0555);
    TfmKelvoro& w = MakeWindow();
    w.FormShow();
    // Write permission returns before the checks, since files can be removed from a folder only if
    // it is writable and the temporary home has to be cleaned up even when a check fails.
    chmod(home.Path("share").c_str(), 0755);
    const std::string copy = home.Path("data/Kelvoro/Starter.kvr");
    EXPECT_EQ(w.tblMidis.DatabaseName(), copy);
    EXPECT_TRUE(std::filesystem::exists(copy));
    EXPECT_EQ(w.EntryCount(), 1);
    EXPECT_TRUE(dialogs->Questions.empty());
    // The window saves its recent list as it goes, so it must go before the settings are deleted
    // below; otherwise it would write them back.
    window.reset();

    // The next start opens the user's copy, with whatever the user changed in it.
    {
        // The inner scope ends the cursor's life before the next window opens the same file.
        TKvrTable cursor;
        OpenRiffTable(cursor, copy);
        AppendRiffRecord(cursor, StoredRiff("Mine", {}));
    }
    // Without this the copy would be reopened simply as the first recent file. With the settings
    // gone, the second start has to find it by the starter search.
    std::filesystem::remove_all(home.Path("config"));
    TfmKelvoro& again = MakeWindow();
    again.FormShow();
    EXPECT_EQ(again.tblMidis.DatabaseName(), copy);
    // The copied riff plus the added one. A count of 1 would mean that the installed file had been
    // copied over the user's changes.
    EXPECT_EQ(again.EntryCount(), 2);
}

TEST_F(MainWindow, StoredSettingsAreRestoredWithTheirFallbacks) {
    struct Case {
        const char* Sax;  // nullptr: not stored
        const char* Chosen;
    };
    // There are two different fallbacks: nothing stored gives Alto, a name not in the list gives
    // Tenor. Letter case is ignored ("baritone" matches), but spaces are not trimmed, so "Alto "
    // counts as unknown.
    const Case cases[] = {{nullptr, "Alto"},
                          {"baritone", "Baritone"},
                          {"Alto ", "Tenor"},
                          {"Saxophone alto", "Tenor"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Sax == nullptr ? "(none)" : c.Sax);
        // Each start writes its choice back, so the settings are wiped for every case to keep one
        // result from feeding the next.
        std::filesystem::remove_all(home.Path("config"));
        if (c.Sax != nullptr) RegWriteString(rrCurrentUser, kSetup, "Sax", c.Sax);
        TfmKelvoro& w = MakeWindow();
        EXPECT_EQ(w.cbxSaxTone.currentText(), QString::fromLatin1(c.Chosen));
        // Written back at start-up, as the list shows it.
        EXPECT_EQ(RegReadString(rrCurrentUser, kSetup, "Sax", ""), c.Chosen);
        window.reset();
    }
}

TEST_F(MainWindow, ReplayIsTickedUnlessZeroIsStoredAsAnInteger) {
    struct Case {
        const char* What;
        std::function<void()> Store;
        bool Ticked;
    };
    // Of the integers tried, 1 ticks the box while 0 and 7 leave it clear. A value that is not a
    // proper integer counts as absent and gives the ticked default: the two zero bytes would read
    // as 0 if their size were accepted, yet the box is ticked.
    const Case cases[] = {
        {"integer 0", [] { RegWriteInteger(rrCurrentUser, kSetup, "Repeat", 0); }, false},
        {"integer 1", [] { RegWriteInteger(rrCurrentUser, kSetup, "Repeat", 1); }, true},
        {"integer 7", [] { RegWriteInteger(rrCurrentUser, kSetup, "Repeat", 7); }, false},
        {"string", [] { RegWriteString(rrCurrentUser, kSetup, "Repeat", "abc"); }, true},
        {"2 bytes",
         [] {
             RegWriteRaw(rrCurrentUser, kSetup, "Repeat", rtInteger, {0, 0});
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        std::filesystem::remove_all(home.Path("config"));
        // Must run after the wipe and before the window is built, which is when the value is read.
        c.Store();
        TfmKelvoro& w = MakeWindow();
        EXPECT_EQ(w.chkReplay.isChecked(), c.Ticked);
        window.reset();
    }
}

TEST_F(MainWindow, ARememberedDeviceIsSelectedAndAChosenOneRemembered) {
    services.Outputs = {{"Soft Synth", kModSoftwareSynth, false}, {"USB Synth", kModSynth, false}};
    // Stored in another letter case than the device's name, and for the second device. Index 1
    // therefore shows a match that ignores case; without a remembered device the software
    // synthesizer at 0 would win.
    TMidiDeviceReg::WriteDeviceChoice("Kelvoro", "usb synth", false);
    TfmKelvoro& w = MakeWindow();
    EXPECT_EQ(w.cbxMidiOut.currentIndex(), 1);
    EXPECT_EQ(w.Game().RiffDevice(), -1);  // until the user picks one
    w.cbxMidiOut.setCurrentIndex(0);
    // The handler is called directly after the index is set, standing for a pick by the user. It
    // passes the device to the game and stores its name as the device list spells it.
    w.cbxMidiOutSelect();
    EXPECT_EQ(w.Game().RiffDevice(), 0);
    EXPECT_EQ(TMidiDeviceReg::ReadDeviceChoice("Kelvoro", false), "Soft Synth");
}

TEST_F(MainWindow, TheRecentListDropsMissingFilesAndTwinsAndOpensTheFirst) {
    const std::string a = Collection("a.kvr", {StoredRiff("Blues", {})});
    // Three stored values, of which one survives: "1" names a file that does not exist and "2"
    // repeats "0".
    RegWriteString(rrCurrentUser, kRecent, "0", a);
    RegWriteString(rrCurrentUser, kRecent, "1", home.Path("missing.kvr"));
    RegWriteString(rrCurrentUser, kRecent, "2", a);
    TfmKelvoro& w = MakeWindow();
    EXPECT_EQ(w.Mru().Files(), std::vector<std::string>{a});
    // The freed positions are overwritten with empty text, not removed: a missing value would
    // return the default "?" instead.
    EXPECT_EQ(RegReadString(rrCurrentUser, kRecent, "1", "?"), "");
    EXPECT_EQ(RegReadString(rrCurrentUser, kRecent, "2", "?"), "");
    // Opened while the window was being built; FormShow has not been called.
    EXPECT_EQ(w.tblMidis.DatabaseName(), a);
    EXPECT_EQ(w.EntryCount(), 1);
    // The file menu after its separator: the recent files, a separator and Close.
    EXPECT_EQ(FileMenuTexts(),
              (QStringList{"Open...", "New...", "-", "Merge", "Pack", "-", "a", "-", "Close"}));
}

TEST_F(MainWindow, TheRecentListKeepsFiveAndMovesAReopenedOneToTheFront) {
    TfmKelvoro& w = MakeWindow();
    std::vector<std::string> paths;
    for (int i = 0; i < 6; ++i) paths.push_back(Collection("c" + std::to_string(i) + ".kvr"));
    // Six files go through a list of five, so paths[0], the oldest, falls out.
    for (const std::string& path : paths) w.OpenCollection(path);
    EXPECT_EQ(w.Mru().Files(),
              (std::vector<std::string>{paths[5], paths[4], paths[3], paths[2], paths[1]}));

    // Another letter case of a listed path: moved to the front, no twin.
    std::string upper = paths[3];
    // The path ends in "c3.kvr", six characters, so the replacement starts at the "c" and turns
    // "c3" into "C3" without touching the folder.
    upper.replace(upper.size() - 6, 2, "C3");
    w.Mru().AddFile(upper);
    EXPECT_EQ(w.Mru().Files(),
              (std::vector<std::string>{upper, paths[5], paths[4], paths[2], paths[1]}));

    // A click on a recent item opens it and moves it to the front.
    w.RebuildRecentMenu();
    // Positions count from 0: upper, paths[5], paths[4], then paths[2] at 3. The menu was rebuilt
    // first because the list had been changed directly through Mru().
    w.RecentMenuClick(3);
    EXPECT_EQ(w.tblMidis.DatabaseName(), paths[2]);
    EXPECT_EQ(w.Mru().Files().front(), paths[2]);

    // Saved when the window goes; values beyond the count stay as they were.
    RegWriteString(rrCurrentUser, kRecent, "7", "kept");
    window.reset();
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(RegReadString(rrCurrentUser, kRecent, std::to_string(i), "").empty());
    EXPECT_EQ(RegReadString(rrCurrentUser, kRecent, "7", ""), "kept");
}

// A file that does not open leaves the collection in use open, listed, playing and first in the
// recent list; with nothing open before, nothing is left half open.
TEST_F(MainWindow, ACollectionThatFailsToOpenLeavesTheOneInUseAndNothingHalfOpen) {
    const std::string good = Collection("good.kvr", {StoredRiff("Blues", {})});
    const std::string bad = home.Path("bad.kvr");
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // window tries to read it.
    std::ofstream(bad) << "not a collection at all";
    TfmKelvoro& w = MakeWindow();

    // Nothing open: an empty list and no command that needs a collection.
    w.OpenCollection(bad);
    // The errors add up over the whole test: 1 here, still 1 after the good file opens, 2 after
    // the second failure.
    EXPECT_EQ(dialogs->Errors.size(), 1u);
    EXPECT_FALSE(w.tblMidis.Active());
    EXPECT_EQ(w.EntryCount(), 0);
    EXPECT_FALSE(w.btnPlay.isEnabled());
    for (QAction* action : {&w.actAdd, &w.actPack, &w.actMerge, &w.actDelete, &w.actEditMidi})
        EXPECT_FALSE(action->isEnabled()) << action->text().toStdString();
    EXPECT_EQ(w.windowTitle(), QStringLiteral("Kelvoro"));
    EXPECT_TRUE(w.Mru().Files().empty());

    w.OpenCollection(good);
    EXPECT_EQ(dialogs->Errors.size(), 1u);
    ASSERT_EQ(w.EntryCount(), 1);
    EXPECT_TRUE(w.btnPlay.isEnabled());
    EXPECT_TRUE(w.actAdd.isEnabled());
    // Started before the second failing open, so that the state check afterwards can show that the
    // pass was not interrupted.
    w.BeginToPlay();

    // A collection in use stays open, listed, playing and alone in the recent list.
    w.OpenCollection(bad);
    ASSERT_EQ(dialogs->Errors.size(), 2u);
    EXPECT_TRUE(dialogs->Errors[1].contains(QStringLiteral("bad.kvr")))
        << dialogs->Errors[1].toStdString();
    EXPECT_EQ(w.GameState(), gsPlaying);
    EXPECT_TRUE(w.tblMidis.Active());
    EXPECT_EQ(w.tblMidis.DatabaseName(), good);
    EXPECT_EQ(w.EntryCount(), 1);
    EXPECT_TRUE(w.actAdd.isEnabled());
    EXPECT_EQ(w.Mru().Files(), std::vector<std::string>{good});
    EXPECT_EQ(w.windowTitle(), QStringLiteral("good - Kelvoro"));
}

TEST_F(MainWindow, TheListShowsTheRiffsThatFitTheSaxophoneInKeyOrder) {
    TRiffSpec soprano;
    // Too high for the alto, which a window without stored settings selects.
    soprano.Notes = {82, 88};
    TRiffSpec wide;
    wide.Notes = {30, 40};  // admitted once, fits no saxophone
    TRiffImport longName = StoredRiff(std::string(50, 'n'), {});
    const std::string path =
        Collection("list.kvr", {StoredRiff("One", {}), StoredRiff("High", soprano),
                                StoredRiff("Wide", wide), StoredRiff("Two", {}), longName});
    TfmKelvoro& w = MakeWindow();
    w.OpenCollection(path);
    ASSERT_EQ(w.EntryCount(), 3);
    EXPECT_EQ(w.vtMidiRiffs.topLevelItem(0)->text(0), QStringLiteral("One"));
    EXPECT_EQ(w.vtMidiRiffs.topLevelItem(1)->text(0), QStringLiteral("Two"));
    // The ID is the record's key, not its row: "Two" was stored fourth and moves up to the second
    // row because "High" and "Wide" are left out.
    EXPECT_EQ(w.Entry(w.vtMidiRiffs.topLevelItem(1)).ID, 4);
    // The name is kept at its full 50 characters.
    EXPECT_EQ(w.Entry(w.vtMidiRiffs.topLevelItem(2)).Name.size(), 50u);
    EXPECT_EQ(w.vtMidiRiffs.headerItem()->text(0), QStringLiteral("Available Midi Riffs"));

    // The commands that need an entry follow the list's focus.
    EXPECT_FALSE(w.actDelete.isEnabled());
    w.vtMidiRiffs.setCurrentItem(w.vtMidiRiffs.topLevelItem(0));
    for (QAction* action : {&w.actDelete, &w.actClone, &w.actEditMidi, &w.actExtract})
        EXPECT_TRUE(action->isEnabled());
}

TEST_F(MainWindow, ActionsCarryTheirCaptionsHintsAndPictures) {
    TfmKelvoro& w = MakeWindow();
    struct Case {
        QAction* Action;
        const char* Caption;
        const char* Hint;
        const char* Category;
    };
    // The cases point at the window's own actions, so the window has to be built before this
    // table.
    const Case cases[] = {
        {&w.actOpen, "Open...", "Open a collection of riffs", "collection"},
        {&w.actNewFile, "New...", "Create a collection of riffs", "collection"},
        {&w.actMerge, "Merge", "Import riffs from another collection", "collection"},
        {&w.actPack, "Pack", "Compact current collection", "collection"},
        {&w.actAdd, "Add", "Add a riff", "midifile"},
        {&w.actDelete, "Delete", "Delete this riff", "midifile"},
        {&w.actClone, "Clone", "Make a copy of the selected riff", "midifile"},
        {&w.actEditMidi, "Edit", "Edit the selected riff", "midifile"},
        {&w.actExtract, "Extract", "", "midifile"},
        {&w.actOnline, "Online", "", "midifile"},
        {&w.actClose, "Close", "Bye bye :-)", ""},
        {&w.actAbout, "About...", "", ""},
        {&w.actPlayRiff, "Play this riff", "Play the selected riff again and again, until Stop",
         "midifile"},
        {&w.actProgress, "Progress...", "Your practice over days and weeks", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Caption);
        EXPECT_EQ(c.Action->text(), QString::fromUtf8(c.Caption));
        // Empty hints are not compared, because Qt answers with a tooltip made from the action's
        // text when none was set.
        if (*c.Hint != 0) {
            EXPECT_EQ(c.Action->toolTip(), QString::fromUtf8(c.Hint));
        }
        EXPECT_EQ(c.Action->property("category").toString(), QString::fromUtf8(c.Category));
        EXPECT_FALSE(c.Action->icon().isNull());
        // Crisp at 2x: the picture is drawn at the device's own size.
        const QPixmap sharp = c.Action->icon().pixmap(QSize(16, 16), 2.0);
        // 16 by 16 at a ratio of 2 is 32 by 32 device pixels. QIcon does not enlarge a smaller
        // pixmap, so a picture available only at 16 would fail here.
        EXPECT_EQ(sharp.size(), QSize(32, 32));
    }
    EXPECT_EQ(w.popRiffs.actions().size(), 8);  // Play this riff, then a separator
    EXPECT_EQ(w.tlbMain.actions().size(), 6);
}

TEST_F(MainWindow, ASoundfontProblemIsToldOnceAndStaysInTheStatusBar) {
    services.SoundFontProblemText = "The built-in synthesizer is silent.";
    TfmKelvoro& w = MakeWindow();
    // Runs whatever start-up may have queued, so that a delayed message, or a second one, is
    // counted below.
    QCoreApplication::processEvents();
    ASSERT_EQ(dialogs->Errors.size(), 1u);
    EXPECT_EQ(dialogs->Errors[0], QStringLiteral("The built-in synthesizer is silent."));
    EXPECT_EQ(w.stbMain.currentMessage(), QStringLiteral("The built-in synthesizer is silent."));
}

TEST_F(MainWindow, ClosingStopsTheGameAndClosesTheCollection) {
    const std::string path = Collection("close.kvr", {StoredRiff("Blues", {})});
    TfmKelvoro& w = MakeWindow();
    w.OpenCollection(path);
    w.BeginToPlay();
    // Lets the riff get under way, so that closing has a running game to stop.
    services.Run(40);
    // Called directly, this does the closing work but leaves the window alive, so the game and the
    // table can still be examined.
    EXPECT_TRUE(w.FormCloseQuery());
    EXPECT_FALSE(w.tblMidis.Active());
    EXPECT_FALSE(w.Game().Sounding());
    EXPECT_FALSE(w.Game().KeyboardOpen());
    EXPECT_EQ(OpenPhysicalPortCount(), 0);
    // Every note the riff started was ended.
    int on = 0;
    // The mask drops the channel from the status byte: 0x93 becomes 0x90. In MIDI a note-on with
    // velocity 0 is a note-off, so it counts down like 0x80.
    for (const TRecordedMessage& m : services.Messages) {
        if ((m.Status & 0xF0) == 0x90 && m.Data2 > 0) ++on;
        if ((m.Status & 0xF0) == 0x80 || ((m.Status & 0xF0) == 0x90 && m.Data2 == 0)) --on;
    }
    // The balance may be negative, since extra note-offs for silent notes do no harm.
    EXPECT_LE(on, 0);
}

// The list's faint picture stays in its corner while the rows scroll over it: what the screen shows
// after a scroll is what a fresh paint of the list gives.
TEST_F(MainWindow, TheListsPictureDoesNotSmearWhenTheListScrolls) {
    std::vector<TRiffImport> riffs;
    for (int i = 0; i < 60; ++i) riffs.push_back(StoredRiff("Riff " + std::to_string(i), {}));
    TfmKelvoro& w = MakeWindow();
    w.OpenCollection(Collection("many.kvr", riffs));
    w.show();
    QApplication::processEvents();
    QWidget* viewport = w.vtMidiRiffs.viewport();
    // Events are processed after every step so that each scroll is painted by itself; a single
    // repaint at the end could hide the smear.
    for (int step = 0; step < 6; ++step) {
        w.vtMidiRiffs.verticalScrollBar()->setValue(w.vtMidiRiffs.verticalScrollBar()->value() + 3);
        QApplication::processEvents();
    }
    // The screen is grabbed relative to the whole window, so the viewport's corner is first
    // converted to the window's coordinates.
    const QPoint origin = viewport->mapTo(&w, QPoint(0, 0));
    const QImage shown =
        w.screen()
            ->grabWindow(w.winId(), origin.x(), origin.y(), viewport->width(), viewport->height())
            .toImage()
            .convertToFormat(QImage::Format_RGB32);
    // grab() renders the viewport anew, whereas the screen grab holds what scrolling left there.
    // Both are converted to RGB32 so that the comparison does not depend on their pixel formats.
    const QImage painted = viewport->grab().toImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(shown.size(), painted.size());
    EXPECT_TRUE(shown == painted);
}

}  // namespace
}  // namespace kelvoro::test

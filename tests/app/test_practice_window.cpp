// What the main window adds to the practice: its choices remembered and applied, the marks after a
// response pass with their keys, "Play this riff", the progress window and its "Practise these",
// and a history file that cannot be used costing only the history.

#include <gtest/gtest.h>

#include <QTest>

#include <fstream>
#include <set>

#include "app/progress_window.h"
#include "practice/practice_settings.h"
#include "tests/app/main_window_support.h"

namespace kelvoro::test {
namespace {

// Drives the real main window through practice passes, with its buttons, keys and hand-fired
// timers, and checks the game, the stored settings and the history. OpenOn writes a collection of
// riffs and opens it in a new window, so settings or files that the window should find must be in
// place before that call. A full round is the call played to its end, the play timer fired, the
// response played to its end, and then a mark. Recorded counts the passes that reached the
// history.
class PracticeWindow : public TWindowTest {
  protected:
    TfmKelvoro& OpenOn(int riffs) {
        std::vector<TRiffImport> list;
        for (int i = 0; i < riffs; ++i) {
            TRiffSpec spec;  // each riff of its own: the history knows riffs by their bytes
            spec.Notes = {61 + i, 64, 66};
            list.push_back(StoredRiff("Riff " + std::to_string(i), spec));
        }
        path = home.Path("practice.kvr");
        MakeCollectionWith(path, list);
        TfmKelvoro& w = MakeWindow();
        w.OpenCollection(path);
        return w;
    }
    int Recorded() {
        // Passes may still be waiting to be stored, so they are flushed before the count.
        window->History().Flush(std::chrono::seconds(5));
        int passes = 0;
        // Summing over the days keeps the count right when a test runs past midnight.
        for (const TDayPasses& day : window->History().PassesPerDay(0, 1'000'000))
            passes += day.Passes;
        return passes;
    }
    std::string path;
};

TEST_F(PracticeWindow, TheChoicesAreRememberedAndApplied) {
    TPracticeSettings stored;
    stored.TempoPercent = 85;
    stored.CountIn = true;
    // Must come before OpenOn, which makes the window that takes up these choices.
    WritePracticeSettings(stored);
    TfmKelvoro& w = OpenOn(1);
    EXPECT_EQ(w.spnTempo.value(), 85);
    EXPECT_TRUE(w.chkCountIn.isChecked());
    EXPECT_FALSE(w.spnLadderStart.isEnabled());
    w.BeginToPlay();
    EXPECT_EQ(w.Game().PlayerTempoPercent(), 85);
    EXPECT_GE(w.Game().Pulse().Track, 0);
    EXPECT_FALSE(w.lblBpm.text().isEmpty());

    w.spnTempo.setValue(120);  // applies at once, and is remembered
    EXPECT_EQ(w.Game().PlayerTempoPercent(), 120);
    // The ladder sets the tempo itself, so switching it on disables the fixed tempo and enables
    // the start of the ladder.
    w.chkLadder.click();
    EXPECT_FALSE(w.spnTempo.isEnabled());
    EXPECT_TRUE(w.spnLadderStart.isEnabled());
    // Read while the window is still open, which shows that a change is stored when it is made and
    // not at closing.
    const TPracticeSettings read = ReadPracticeSettings();
    EXPECT_EQ(read.TempoPercent, 120);
    EXPECT_TRUE(read.Ladder);
}

TEST_F(PracticeWindow, AfterTheResponseTheKeysGAndMMarkTheAnswer) {
    TfmKelvoro& w = OpenOn(2);
    w.show();
    QApplication::setActiveWindow(&w);  // the keys are the window's shortcuts
    w.BeginToPlay();
    PlayToEnd();
    EXPECT_FALSE(w.btnGotIt.isVisible());
    // Firing the timer by hand starts the response pass; until that pass ends there is nothing to
    // mark.
    ASSERT_TRUE(PlayTimer().Fire());
    PlayToEnd();  // the response ended
    ASSERT_TRUE(w.btnGotIt.isVisible());
    EXPECT_TRUE(w.btnMissed.isVisible());
    EXPECT_TRUE(w.lblPass.text().contains(QStringLiteral("Got it (G)")));
    QTest::keyClick(w.windowHandle(), Qt::Key_G);
    EXPECT_FALSE(w.btnGotIt.isVisible());
    EXPECT_EQ(Recorded(), 1);
    EXPECT_TRUE(w.stbMain.currentMessage().contains(QStringLiteral("clean")));
    // The G above used up the only pending mark, so the count must stay at 1.
    QTest::keyClick(w.windowHandle(), Qt::Key_M);  // nothing waits for a mark now
    EXPECT_EQ(Recorded(), 1);
    w.StopToPlay();
}

TEST_F(PracticeWindow, PlayThisRiffRepeatsTheChosenRiffUntilStop) {
    TfmKelvoro& w = OpenOn(5);
    QTreeWidgetItem* chosen = w.vtMidiRiffs.topLevelItem(3);
    w.vtMidiRiffs.setCurrentItem(chosen);
    ASSERT_TRUE(w.actPlayRiff.isEnabled());
    w.actPlayRiff.trigger();
    // Each round has three passes with the play timer fired between them, hence twice, and then
    // the next-riff timer. Three rounds on the same node out of five show that the riff is held,
    // not drawn.
    for (int riff = 0; riff < 3; ++riff) {
        EXPECT_EQ(w.CurrentNode(), chosen);
        for (int pass = 0; pass < 3; ++pass) {
            PlayToEnd();
            if (pass < 2) {
                ASSERT_TRUE(PlayTimer().Fire());
            }
        }
        ASSERT_TRUE(NextRiffTimer().Fire());
    }
    w.btnStop.click();
    EXPECT_FALSE(w.Game().FixedRiff().has_value());
}

TEST_F(PracticeWindow, TheProgressWindowShowsTheHistoryAndPractisesTheWeakest) {
    TfmKelvoro& w = OpenOn(6);
    // Riffs 2 and 5 missed, the others clean.
    for (int i = 0; i < 6; ++i) {
        w.Game().PlayRiff(w.Entry(w.vtMidiRiffs.topLevelItem(i)).ID);
        PlayToEnd();
        ASSERT_TRUE(PlayTimer().Fire());
        PlayToEnd();
        (i == 2 || i == 5 ? w.btnMissed : w.btnGotIt).click();
        w.StopToPlay();
    }
    ASSERT_EQ(Recorded(), 6);
    // Kept as IDs, because the draws at the end are compared by ID and not by row.
    std::set<std::int32_t> weakest{w.Entry(w.vtMidiRiffs.topLevelItem(2)).ID,
                                   w.Entry(w.vtMidiRiffs.topLevelItem(5)).ID};
    // The export button asks for a file name and takes this one from the queue; with an empty
    // queue it would get an empty name.
    dialogs->SaveFiles.push_back(QString::fromStdString(home.Path("history.csv")));
    // Runs in place of the modal loop, so it must be set before the action is triggered. The
    // result it returns is what the window sees as the dialog's answer.
    dialogs->OnExec = [&](QDialog& dialog) {
        auto& progress = dynamic_cast<TfmProgress&>(dialog);
        EXPECT_EQ(progress.vtTempos.topLevelItemCount(), 6);
        EXPECT_EQ(progress.vtWeakest.topLevelItemCount(), 2);
        EXPECT_NE(progress.chtDays.chart(), nullptr);
        progress.btnExport.click();
        progress.btnPractise.click();
        return progress.result();
    };
    w.actProgress.trigger();
    std::ifstream csv(home.Path("history.csv"));
    int lines = 0;
    for (std::string line; std::getline(csv, line);) ++lines;
    EXPECT_EQ(lines, 7);  // a header and six passes
    ASSERT_TRUE(w.Game().Running());
    std::set<std::int32_t> drawn;
    // Thirty draws give both riffs ample chance to appear, and the comparison of sets also fails
    // if any other riff is drawn.
    for (int i = 0; i < 30; ++i) {
        w.Game().DrawNextRiff();
        drawn.insert(w.Game().CurrentNode()->ID);
    }
    EXPECT_EQ(drawn, weakest);
    w.StopToPlay();
}

TEST_F(PracticeWindow, AHistoryThatCannotBeUsedCostsTheHistoryOnly) {
    // The unusable file has to be there before the window is made and looks for its history.
    std::filesystem::create_directories(home.Path("data/Kelvoro"));
    std::ofstream(home.Path("data/Kelvoro/practice.sqlite3")) << "this is no database at all";
    TfmKelvoro& w = OpenOn(1);
    // Lets queued events run, so that a notice posted to the window can reach the status bar.
    QCoreApplication::processEvents();
    EXPECT_FALSE(w.stbMain.currentMessage().isEmpty());
    EXPECT_TRUE(dialogs->Errors.empty());
    w.BeginToPlay();
    PlayToEnd();
    ASSERT_TRUE(PlayTimer().Fire());
    PlayToEnd();
    w.btnGotIt.click();  // nothing is kept, nothing fails
    EXPECT_EQ(w.GameState(), gsWaiting);
    w.StopToPlay();
}

}  // namespace
}  // namespace kelvoro::test

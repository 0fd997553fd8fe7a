// What the main window makes of the listening: only "Off" without a microphone, the verdicts on
// the keys in written pitch and the summary line under them (and a heard pass in the practice
// history), the verdicts kept through the reveal and cleared by the next call, and a microphone
// that goes away during a pass stopping the listening, not the game. The capture and the analysis
// themselves are tested in tests/listen.

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/pitch_picture_window.h"
#include "tests/app/main_window_support.h"

namespace kelvoro::test {
namespace {

class ListenWindow : public TWindowTest {
  protected:
    void SetUp() override {
        TWindowTest::SetUp();
        // No audio system at all: the window must not need one.
        setenv("PULSE_SERVER", "unix:/nonexistent/kelvoro-no-server", 1);
    }
    TfmKelvoro& OpenOn() {
        const std::string path = home.Path("listen.kvr");
        MakeCollectionWith(path, {StoredRiff("Blues", {})});
        TfmKelvoro& w = MakeWindow();
        w.OpenCollection(path);
        return w;
    }
    static TNoteVerdict Verdict(int written, TVerdict verdict, int played = -1) {
        TNoteVerdict v;
        v.Expected.Written = written;
        v.Expected.Sounding = written - 9;
        v.Verdict = verdict;
        v.Played = played;
        return v;
    }
};

TEST_F(ListenWindow, WithoutAMicrophoneOnlyOffIsOfferedAndTheGamePlays) {
    TfmKelvoro& w = OpenOn();
    EXPECT_EQ(w.cbxMicrophone.count(), 1);
    EXPECT_EQ(w.cbxMicrophone.currentText(), QStringLiteral("Off"));
    EXPECT_FALSE(w.Listener()->IsOpen());
    EXPECT_FALSE(w.btnCalibrate.isEnabled());
    w.BeginToPlay();
    EXPECT_EQ(w.GameState(), gsPlaying);
}

TEST_F(ListenWindow, VerdictsShowOnTheKeysInWrittenPitchWithTheSummaryUnder) {
    TfmKelvoro& w = OpenOn();
    TListener& listener = *w.Listener();
    w.BeginToPlay();
    PlayToEnd();
    ASSERT_TRUE(PlayTimer().Fire());  // the response
    // The alto: written = sounding + 9.
    listener.OnVerdict(listener, Verdict(70, vdRight));
    listener.OnVerdict(listener, Verdict(73, vdWrong, 62));  // played 62 sounds, written 71
    listener.OnVerdict(listener, Verdict(75, vdLate));
    listener.OnVerdict(listener, Verdict(77, vdMissed));
    EXPECT_EQ(w.Keys1.KeyMark(70), VerdictColour(vdRight));
    EXPECT_EQ(w.Keys1.KeyMark(73), VerdictColour(vdWrong));
    EXPECT_TRUE(w.Keys1.KeyOutlined(71));
    EXPECT_EQ(w.Keys1.KeyMark(75), VerdictColour(vdLate));
    EXPECT_EQ(w.Keys1.KeyMark(77), VerdictColour(vdMissed));

    TAnswerSummary summary;
    summary.Notes = 4;
    summary.Right = 1;
    summary.Wrong = 1;
    summary.Late = 1;
    summary.Missed = 1;
    summary.MeanOnsetMs = 35;
    summary.MeanCents = 12;
    listener.OnPassEnd(listener, summary);
    EXPECT_EQ(
        w.lblVerdict.text(),
        QStringLiteral("1 of 4 notes - timing +35 ms late on average - intonation 12 cents sharp"));
    w.History().Flush(std::chrono::seconds(5));
    int passes = 0;
    for (const TDayPasses& day : w.History().PassesPerDay(0, 1'000'000)) passes += day.Passes;
    EXPECT_EQ(passes, 1);

    PlayToEnd();
    ASSERT_TRUE(PlayTimer().Fire());  // the reveal: the verdicts stay
    EXPECT_EQ(w.Keys1.KeyMark(70), VerdictColour(vdRight));
    PlayToEnd();
    ASSERT_TRUE(NextRiffTimer().Fire());  // the next call: they go
    EXPECT_FALSE(w.Keys1.KeyMark(70).isValid());
    EXPECT_FALSE(w.Keys1.KeyOutlined(71));
    EXPECT_TRUE(w.lblVerdict.text().isEmpty());
    w.StopToPlay();
}

TEST_F(ListenWindow, AMicrophoneThatGoesAwayStopsTheListeningNotTheGame) {
    TfmKelvoro& w = OpenOn();
    TListener& listener = *w.Listener();
    w.BeginToPlay();
    PlayToEnd();
    ASSERT_TRUE(PlayTimer().Fire());
    listener.OnStopped(listener, "The microphone \"USB Mic\" is gone: listening stopped.");
    EXPECT_EQ(w.stbMain.currentMessage(),
              QStringLiteral("The microphone \"USB Mic\" is gone: listening stopped."));
    EXPECT_EQ(w.cbxMicrophone.currentIndex(), 0);
    EXPECT_TRUE(dialogs->Errors.empty());
    EXPECT_EQ(w.GameState(), gsPlaying);
    PlayToEnd();
    EXPECT_FALSE(w.btnGotIt.isHidden());  // the player's own mark instead
    w.StopToPlay();
}

}  // namespace
}  // namespace kelvoro::test

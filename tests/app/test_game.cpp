// What the main window shows of the call-and-response game, on the fake services: the panel's
// colours, the list's selection and commands, the keys lit in written pitch, the keyboard, the
// error boxes. The game's own rules are tested without a window (tests/riffs/test_game.cpp).

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include <algorithm>

#include "tests/app/main_window_support.h"

namespace kelvoro::test {
namespace {

const QColor kBlue(68, 171, 193);
const QColor kRed(255, 106, 106);
const QColor kPink(255, 191, 191);

class Game : public TWindowTest {
  protected:
    // A window on a collection of the given riffs, Alto chosen.
    TfmKelvoro& OpenOn(const std::vector<TRiffImport>& riffs) {
        const std::string path = home.Path("game.kvr");
        MakeCollectionWith(path, riffs);
        TfmKelvoro& w = MakeWindow();
        w.OpenCollection(path);
        return w;
    }

    // Note-ons of a channel sent since the last Clear.
    std::vector<int> SentNotes(int channel) const {
        std::vector<int> notes;
        for (const TRecordedMessage& m : services.Messages)
            if (m.Status == 0x90 + channel && m.Data2 > 0) notes.push_back(m.Data1);
        return notes;
    }

    bool Sent(std::uint8_t status, std::uint8_t data1) const {
        return std::any_of(
            services.Messages.begin(), services.Messages.end(),
            [&](const TRecordedMessage& m) { return m.Status == status && m.Data1 == data1; });
    }

    void ExpectStopped() {
        EXPECT_EQ(window->GameState(), gsStopped);
        EXPECT_FALSE(PlayTimer().Enabled());
        EXPECT_FALSE(NextRiffTimer().Enabled());
        EXPECT_EQ(window->PanelColour(), TfmKelvoro::ButtonFaceColour());
        EXPECT_FALSE(window->btnReplay.isEnabled());
        EXPECT_FALSE(window->Game().Sounding());
        EXPECT_TRUE(LitKeys().empty());
    }
};

// The hands are on the horn: F5 and the media key Play start the game as the button does (not
// while the button is off), Esc and the media key Stop stop it.
TEST_F(Game, PlayAndStopHaveKeysThatDoWhatTheButtonsDo) {
    TfmKelvoro& empty = MakeWindow();
    empty.show();
    QApplication::setActiveWindow(&empty);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&empty));
    QTest::keyClick(&empty, Qt::Key_F5);
    EXPECT_EQ(empty.GameState(), gsStopped);  // no collection, no riff: Play is off
    window.reset();

    TfmKelvoro& w = OpenOn({StoredRiff("Blues", {})});
    w.show();
    QApplication::setActiveWindow(&w);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    for (const auto& [play, stop] :
         {std::pair{Qt::Key_F5, Qt::Key_Escape}, std::pair{Qt::Key_MediaPlay, Qt::Key_MediaStop}}) {
        QTest::keyClick(&w, play);
        EXPECT_EQ(w.GameState(), gsPlaying);
        QTest::keyClick(&w, stop);
        ExpectStopped();
    }
    EXPECT_TRUE(w.btnPlay.toolTip().contains(QStringLiteral("F5")));
    EXPECT_TRUE(w.btnStop.toolTip().contains(QStringLiteral("Esc")));
}

TEST_F(Game, AWholeCycleCallResponseRevealAndTheNextRiff) {
    TRiffSpec spec;
    spec.SaxProgram = 0;  // the game puts the saxophone's own sound in its place
    spec.AccompanimentOnSaxChannel = true;
    TfmKelvoro& w = OpenOn({StoredRiff("Blues", spec)});
    ASSERT_EQ(w.EntryCount(), 1);
    ASSERT_TRUE(w.btnPlay.isEnabled());

    // The call: the alto's sound on the sax channel, the sax part lit in written pitch (+9), and
    // the accompaniment on the sax channel too; the bass on channel 1 lights nothing.
    w.BeginToPlay();
    EXPECT_EQ(w.GameState(), gsPlaying);
    EXPECT_EQ(w.PassCount(), 1);
    EXPECT_EQ(w.PanelColour(), kBlue);
    EXPECT_TRUE(w.btnReplay.isEnabled());
    services.Run(40);
    w.ProcessPending();
    EXPECT_TRUE(Sent(0xC0, 65));
    EXPECT_EQ(LitKeys(), (std::vector<int>{57, 70}));
    services.Run(600);
    w.ProcessPending();
    EXPECT_EQ(LitKeys(), (std::vector<int>{73}));  // 64 + 9; the first notes ended
    ASSERT_NE(w.CurrentNode(), nullptr);
    EXPECT_FALSE(w.CurrentNode()->isSelected());  // the list never shows what plays

    // The response: the sax track muted, red panel, 500 ms.
    PlayToEnd();
    EXPECT_EQ(w.GameState(), gsWaiting);
    EXPECT_EQ(w.PanelColour(), kRed);
    EXPECT_TRUE(PlayTimer().Enabled());
    EXPECT_EQ(PlayTimer().Interval(), 500);
    EXPECT_TRUE(w.Game().TrackMuted(1));
    services.Messages.clear();
    ASSERT_TRUE(PlayTimer().Fire());
    EXPECT_EQ(w.PassCount(), 2);
    services.Run(40);
    w.ProcessPending();
    EXPECT_TRUE(SentNotes(0) == std::vector<int>{48});  // the piano on the sax channel only
    EXPECT_EQ(LitKeys(), std::vector<int>{57});
    EXPECT_FALSE(SentNotes(1).empty());  // the bass goes on

    // The reveal: the riff selected at the top, its commands on, pink panel, 800 ms.
    PlayToEnd();
    EXPECT_EQ(w.PanelColour(), kPink);
    EXPECT_EQ(PlayTimer().Interval(), 800);
    EXPECT_TRUE(w.CurrentNode()->isSelected());
    EXPECT_EQ(w.FocusedEntry(), w.CurrentNode());
    EXPECT_TRUE(w.actDelete.isEnabled());
    EXPECT_TRUE(w.actEditMidi.isEnabled());
    EXPECT_FALSE(w.Game().TrackMuted(1));
    services.Messages.clear();
    ASSERT_TRUE(PlayTimer().Fire());
    services.Run(40);
    EXPECT_EQ(SentNotes(0), (std::vector<int>{61, 48}));

    // After the third pass: the commands off again, a cancellable 500 ms pause, the next riff.
    PlayToEnd();
    EXPECT_FALSE(w.actDelete.isEnabled());
    EXPECT_EQ(w.GameState(), gsPausing);
    EXPECT_TRUE(NextRiffTimer().Enabled());
    EXPECT_EQ(NextRiffTimer().Interval(), 500);
    ASSERT_TRUE(NextRiffTimer().Fire());
    EXPECT_EQ(w.GameState(), gsPlaying);
    EXPECT_EQ(w.PassCount(), 1);
    EXPECT_EQ(w.PanelColour(), kBlue);
}

TEST_F(Game, WithoutReplayTheNextRiffFollowsTheResponse) {
    TfmKelvoro& w = OpenOn({StoredRiff("Blues", {})});
    w.chkReplay.click();
    EXPECT_EQ(RegReadInteger(rrCurrentUser, "Software\\Fernwick\\Kelvoro\\Setup", "Repeat", 1), 0);
    w.BeginToPlay();
    PlayToEnd();
    ASSERT_TRUE(PlayTimer().Fire());
    PlayToEnd();
    EXPECT_EQ(w.GameState(), gsPausing);
    EXPECT_EQ(w.PanelColour(), kRed);  // unchanged
    EXPECT_FALSE(w.actDelete.isEnabled());
}

// What the window shows of a stopped game; the game's own stops are tested without a window.
TEST_F(Game, StopDuringTheRevealWaitShowsTheGameStopped) {
    TfmKelvoro& w = OpenOn({StoredRiff("Blues", {})});
    w.BeginToPlay();
    PlayToEnd();
    ASSERT_TRUE(PlayTimer().Fire());
    PlayToEnd();
    ASSERT_TRUE(w.CurrentNode()->isSelected());
    w.btnStop.click();
    ExpectStopped();
    EXPECT_EQ(w.lblPass.text().toStdString(),
              "Press Play: listen to the riff, then play it back on your saxophone.");
    services.Messages.clear();
    services.Run(3000);
    w.ProcessPending();
    EXPECT_TRUE(SentNotes(0).empty());
}

TEST_F(Game, AnEmptyListNeverPlays) {
    TRiffSpec tenorOnly;
    tenorOnly.Notes = {44, 46};
    TfmKelvoro& w = OpenOn({StoredRiff("Low", tenorOnly)});
    EXPECT_EQ(w.EntryCount(), 0);
    EXPECT_FALSE(w.btnPlay.isEnabled());
    w.BeginToPlay();
    services.Run(1000);
    EXPECT_TRUE(SentNotes(0).empty());
    EXPECT_EQ(w.GameState(), gsStopped);

    // Choosing the tenor lists it; the saxophone is remembered.
    w.cbxSaxTone.setCurrentIndex(2);
    w.SelSaxTone();
    EXPECT_EQ(w.EntryCount(), 1);
    EXPECT_TRUE(w.btnPlay.isEnabled());
    EXPECT_EQ(RegReadString(rrCurrentUser, "Software\\Fernwick\\Kelvoro\\Setup", "Sax", ""),
              "Tenor");
}

TEST_F(Game, ChangingTheSaxophoneWhileARiffPlaysStopsAndRefills) {
    TfmKelvoro& w = OpenOn({StoredRiff("Blues", {})});
    w.BeginToPlay();
    services.Run(40);
    w.cbxSaxTone.setCurrentIndex(0);
    w.SelSaxTone();
    ExpectStopped();
    EXPECT_EQ(w.EntryCount(), 1);  // 61..66 fits the soprano too
    EXPECT_EQ(w.SaxTransposition(), 2);
}

TEST_F(Game, AKeyPressSoundsTheSaxophoneOnChannelOneThroughTheKeyboardPort) {
    TfmKelvoro& w = OpenOn({StoredRiff("Blues", {})});
    w.cbxSaxTone.setCurrentIndex(3);  // baritone: written 70 sounds 49
    w.SelSaxTone();
    services.Messages.clear();
    w.Keys1.NoteOn(70, 100, true);
    w.Keys1.NoteOff(70, 0, true);
    ASSERT_EQ(services.Messages.size(), 3u);
    EXPECT_EQ(services.Sent(),
              (std::vector<std::uint32_t>{PackShortMsg(0xC0, 67, 0), PackShortMsg(0x90, 49, 127),
                                          PackShortMsg(0x80, 49, 0)}));
    EXPECT_TRUE(w.Game().KeyboardOpen());
}

TEST_F(Game, ARiffTheSongModelRejectsLeavesTheGameStoppedAndPlayDrawsAgain) {
    TRiffImport broken = StoredRiff("Broken", {});
    broken.Data = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, 9};  // cut short
    TfmKelvoro& w = OpenOn({broken});
    w.BeginToPlay();
    ASSERT_EQ(dialogs->Errors.size(), 1u);
    ExpectStopped();
    EXPECT_FALSE(w.Game().RiffLoaded());
    EXPECT_FALSE(w.Game().Song().Active());
    EXPECT_TRUE(w.btnPlay.isEnabled());
    w.BeginToPlay();
    EXPECT_EQ(dialogs->Errors.size(), 2u);
    ExpectStopped();
}

TEST_F(Game, ARiffDeletedElsewhereIsNotPlayedInPlaceOfAnother) {
    const std::string path = home.Path("game.kvr");
    MakeCollectionWith(path, {StoredRiff("Blues", {})});
    TfmKelvoro& w = MakeWindow();
    w.OpenCollection(path);
    {
        TKvrTable other;
        OpenRiffTable(other, path);
        other.First();
        other.Delete();
    }
    w.BeginToPlay();
    ExpectStopped();
    EXPECT_EQ(dialogs->Errors.size(), 1u);
    EXPECT_EQ(w.EntryCount(), 0);
    EXPECT_FALSE(w.btnPlay.isEnabled());
}

}  // namespace
}  // namespace kelvoro::test

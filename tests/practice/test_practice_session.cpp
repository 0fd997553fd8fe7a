// The practice around the game, on the fake services: the marks after a response pass (and what
// ignoring them does), the listener's verdicts in their place, the tempo chosen and the tempo
// ladder, the weakest riffs in focus, and the game left as it plays alone with the defaults.

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <set>

#include "playback/services_fake.h"
#include "practice/practice_session.h"
#include "practice/riff_key.h"
#include "tests/practice/practice_fixtures.h"
#include "tests/riffs/riff_fixtures.h"

namespace kelvoro::test {
namespace {

class PracticeSession : public ::testing::Test {
  protected:
    PracticeSession() {
        for (int i = 1; i <= 4; ++i) {
            TRiffSpec spec;
            spec.Notes = {60 + i, 64, 66};
            riffs.Records.push_back({i, StoredRiff("Riff " + std::to_string(i), spec)});
        }
        history.Open(home.Path("data/practice.sqlite3"));
        session.SetCollection(home.Path("lesson.kvr"), 1);
        session.OnMarkWanted = [this](TPracticeSession&, bool wanted) { marks.push_back(wanted); };
    }
    ~PracticeSession() override { history.Close(); }

    // Plays the riff's pass to its end and lets the game hear of it, as the window would.
    void EndPass() {
        services.Run(3000);
        if (const std::uint32_t generation = std::exchange(mailbox.Stop, 0))
            game.EndOfPass(generation);
    }
    void FirePlayTimer() { static_cast<TManualTimer&>(game.PlayTimer()).Fire(); }

    int Recorded() { return RecordedPasses(history); }

    TTempHome home;
    TFakeServices services;
    TScopedServices scoped{services};
    TRecordedRiffs riffs;
    TStopMailbox mailbox;
    TGame game{riffs, mailbox, [] { return std::make_unique<TManualTimer>(); }};
    TPracticeHistory history;
    TPracticeSession session{game, riffs, history};
    std::vector<bool> marks;
};

// The session hears the game as the window passes it on.
class PracticeGame : public PracticeSession {
  protected:
    PracticeGame() {
        game.OnRiffLoaded = [this](TGame&, const TRiffRecord& riff) { session.RiffLoaded(riff); };
        game.OnPassBegan = [this](TGame&, TPassKind kind) { session.PassBegan(kind); };
        game.OnPassEnded = [this](TGame&, TPassKind kind) { session.PassEnded(kind); };
        game.OnStopped = [this](TGame&) { session.Stopped(); };
    }
};

TEST_F(PracticeGame, AMarkAfterTheResponseRecordsThePassAndIgnoringItRecordsNothing) {
    session.SetSettings({});
    game.PlayRiff(2);
    EndPass();  // the call
    EXPECT_TRUE(marks.empty());
    FirePlayTimer();
    EndPass();  // the response
    ASSERT_EQ(marks, std::vector<bool>{true});
    EXPECT_TRUE(session.AwaitingMark());
    session.Mark(pmGotIt);
    EXPECT_EQ(marks, (std::vector<bool>{true, false}));
    session.Mark(pmGotIt);  // once only
    EXPECT_EQ(Recorded(), 1);
    const TRiffStatsTable::TEntry* entry = history.Stats().Find(2);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->Hash, RiffHash(riffs.Records[1].Riff.Data));
    EXPECT_EQ(entry->Stats.Tries, 1);
    EXPECT_TRUE(entry->Stats.LastClean);

    // The next riff's call begins with the mark still open: nothing is kept of that answer.
    FirePlayTimer();
    EndPass();  // the reveal
    static_cast<TManualTimer&>(game.NextRiffTimer()).Fire();
    EndPass();
    FirePlayTimer();
    EndPass();  // the response: a mark is wanted
    EXPECT_EQ(marks.back(), true);
    FirePlayTimer();  // the reveal, with no mark given
    services.Run(100);
    game.ReplayRiff();
    EndPass();
    FirePlayTimer();  // "1 More Time": the call again
    EXPECT_EQ(marks.back(), false);
    EXPECT_EQ(Recorded(), 1);
    game.Stop();
    EXPECT_FALSE(session.AwaitingMark());
}

TEST_F(PracticeGame, WhileListeningTheVerdictsRecordThePassInsteadOfAMark) {
    session.SetListening(true);
    game.PlayRiff(1);
    EndPass();
    FirePlayTimer();
    EndPass();
    EXPECT_TRUE(marks.empty());
    TListenCounts heard;
    heard.Notes = heard.Right = 3;
    session.Heard(heard);
    EXPECT_EQ(Recorded(), 1);
    EXPECT_TRUE(history.Stats().Find(1)->Stats.LastClean);
}

TEST_F(PracticeGame, TheLadderSetsEachRiffsTempoAndClimbsAfterACleanAnswer) {
    TPracticeSettings settings;
    settings.Ladder = true;
    session.SetSettings(settings);
    const int rounds[][2] = {{70, pmGotIt}, {75, pmGotIt}, {80, pmMissed}, {75, pmGotIt}};
    for (const auto& [tempo, mark] : rounds) {
        SCOPED_TRACE(tempo);
        game.PlayRiff(3);
        EXPECT_EQ(session.CurrentTempo(), tempo);
        EXPECT_EQ(game.PlayerTempoPercent(), tempo);
        EndPass();
        FirePlayTimer();
        EndPass();
        session.Mark(static_cast<TPassMark>(mark));
        game.Stop();
    }
}

TEST_F(PracticeGame, TheChosenTempoAppliesToEveryPassAndAtOnce) {
    TPracticeSettings settings;
    settings.TempoPercent = 50;
    session.SetSettings(settings);
    game.PlayRiff(1);
    EXPECT_EQ(game.PlayerTempoPercent(), 50);
    // At half speed the second quarter note sounds after 1200 ms, not 600.
    services.Messages.clear();
    services.Run(1100);
    std::set<int> played;
    for (const TRecordedMessage& m : services.Messages)
        if (m.Status == 0x90 && m.Data2 > 0) played.insert(m.Data1);
    EXPECT_EQ(played.count(64), 0u);
    services.Run(200);
    played.clear();
    for (const TRecordedMessage& m : services.Messages)
        if (m.Status == 0x90 && m.Data2 > 0) played.insert(m.Data1);
    EXPECT_EQ(played.count(64), 1u);
    settings.TempoPercent = 120;
    session.SetSettings(settings);
    EXPECT_EQ(game.PlayerTempoPercent(), 120);
}

TEST_F(PracticeGame, WeakestRiffsInFocusAreTheOnlyOnesDrawnUntilStop) {
    TPracticeSettings settings;
    settings.Order = poWeakFirst;
    session.SetSettings(settings);
    session.FocusOn({2, 4});
    std::set<std::int32_t> drawn;
    for (int i = 0; i < 40; ++i) {
        game.DrawNextRiff();
        drawn.insert(game.CurrentNode()->ID);
    }
    EXPECT_EQ(drawn, (std::set<std::int32_t>{2, 4}));
    game.Stop();
    EXPECT_TRUE(session.Focus().empty());
}

TEST_F(PracticeSession, WithTheDefaultsTheGamePlaysAsItDoesAlone) {
    session.SetSettings({});
    game.Start();
    EXPECT_EQ(game.PlayerTempoPercent(), 100);
    EXPECT_EQ(game.Pulse().Track, -1);
    EXPECT_EQ(game.Song().TrackCount(), 4);  // nothing added
    std::set<std::int32_t> drawn;
    for (int i = 0; i < 200; ++i) {
        game.DrawNextRiff();
        drawn.insert(game.CurrentNode()->ID);
    }
    EXPECT_EQ(drawn.size(), 4u);  // the uniform draw, repeats allowed
}

}  // namespace
}  // namespace kelvoro::test

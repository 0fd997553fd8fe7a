// The game without a window: the passes after each end of song, "1 More Time" and Stop in every
// state, the reveal, the key highlights in written pitch, refused and vanished riffs, the draw. On
// the fake services (the test moves time), timers fired by hand and a mailbox the test empties.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "playback/services_fake.h"
#include "riffs/game.h"
#include "tests/riffs/riff_fixtures.h"

namespace kelvoro::test {
namespace {

// The listed riffs, with their stored records; a riff can vanish from the "collection".
class TListedRecords : public TRiffSource {
  public:
    std::vector<TRiffRecord> Records;
    std::set<std::int32_t> Vanished;
    int Loads = 0;

    int RiffCount() const override { return static_cast<int>(Records.size()); }
    TRiffEntry RiffAt(int position) const override {
        return EntryOf(Records[static_cast<std::size_t>(position)]);
    }
    std::optional<TRiffRecord> LoadRiff(std::int32_t id) override {
        ++Loads;
        if (Vanished.count(id) != 0) return std::nullopt;
        for (const TRiffRecord& record : Records)
            if (record.ID == id) return record;
        return std::nullopt;
    }
};

// Keeps what the timer thread posts until the test delivers it, as the window's event loop would.
class TQueuedMailbox : public TGameMailbox {
  public:
    void PostNote(int message, std::uint8_t note, std::int64_t) override {
        notes_.push_back({message, note});
    }
    void PostStop(std::uint32_t generation) override { stop_ = generation; }
    void Discard() override {
        notes_.clear();
        stop_ = 0;
    }
    void Deliver(TGame& game) {
        for (const auto& [message, note] : notes_) {
            if (message == kMsgNoteOn)
                game.LightNote(note);
            else
                game.DarkenNote(note);
        }
        notes_.clear();
        if (const std::uint32_t generation = std::exchange(stop_, 0); generation != 0)
            game.EndOfPass(generation);
    }

  private:
    std::vector<std::pair<int, int>> notes_;
    std::uint32_t stop_ = 0;
};

const char* KindName(TPassKind kind) {
    switch (kind) {
        case pkCall:
            return "call";
        case pkResponse:
            return "response";
        case pkReveal:
            return "reveal";
    }
    return "?";
}

class Game : public ::testing::Test {
  protected:
    Game() {
        riffs.Records = {Record(1, "Blues", {})};
        game.OnPassBegan = [this](TGame&, TPassKind kind) {
            said.push_back(std::string("began ") + KindName(kind));
        };
        game.OnPassEnded = [this](TGame&, TPassKind kind) {
            said.push_back(std::string("ended ") + KindName(kind));
        };
        game.OnReveal = [this](TGame&, const TRiffEntry& riff) {
            said.push_back("reveal " + riff.Name);
        };
        game.OnStopped = [this](TGame&) { said.push_back("stopped"); };
        game.OnRiffMissing = [this](TGame&) { said.push_back("missing"); };
        game.OnError = [this](TGame&, const std::string& message) { errors.push_back(message); };
        game.OnKey = [this](TGame&, int written, bool lit) {
            if (lit)
                keys.insert(written);
            else
                keys.erase(written);
        };
        game.OnAllKeysOff = [this](TGame&) { keys.clear(); };
        game.SetSaxIndex(1);  // alto: written = sounding + 9
    }

    static TRiffRecord Record(std::int32_t id, const std::string& name, const TRiffSpec& spec) {
        return {id, StoredRiff(name, spec)};
    }

    TManualTimer& PlayTimer() { return static_cast<TManualTimer&>(game.PlayTimer()); }
    TManualTimer& NextRiffTimer() { return static_cast<TManualTimer&>(game.NextRiffTimer()); }

    // Plays until the song of the pass ends, and lets the game hear of it.
    void PlayToEnd(int ms = 3000) {
        services.Run(ms);
        mailbox.Deliver(game);
    }
    void Play(int ms) {
        services.Run(ms);
        mailbox.Deliver(game);
    }

    std::vector<int> SentNotes(int channel) const {
        std::vector<int> notes;
        for (const TRecordedMessage& m : services.Messages)
            if (m.Status == 0x90 + channel && m.Data2 > 0) notes.push_back(m.Data1);
        return notes;
    }

    bool SaxMuted() { return game.TrackMuted(1); }

    void ExpectStopped() {
        EXPECT_EQ(game.State(), gsStopped);
        EXPECT_EQ(game.Panel(), gpIdle);
        EXPECT_FALSE(PlayTimer().Enabled());
        EXPECT_FALSE(NextRiffTimer().Enabled());
        EXPECT_FALSE(game.Sounding());
        EXPECT_FALSE(game.KeyboardOpen());
        EXPECT_TRUE(keys.empty());
    }

    TFakeServices services;
    TScopedServices scoped{services};
    TListedRecords riffs;
    TQueuedMailbox mailbox;
    TGame game{riffs, mailbox, [] { return std::make_unique<TManualTimer>(); }};
    std::vector<std::string> said;
    std::vector<std::string> errors;
    std::set<int> keys;
};

// What follows the end of each pass of a riff, with and without the reveal.
TEST_F(Game, EachEndOfPassSetsUpTheNextPass) {
    struct Step {
        TPassKind Ended;
        bool MutedAfter;
        TGamePanel PanelAfter;
        TGameState StateAfter;
        int WaitMs;
    };
    struct Case {
        bool Reveal;
        std::vector<Step> Steps;
    };
    const Case cases[] = {
        {true,
         {{pkCall, true, gpCallDone, gsWaiting, 500},
          {pkResponse, false, gpReveal, gsWaiting, 800},
          {pkReveal, false, gpReveal, gsPausing, 500}}},
        {false,
         {{pkCall, true, gpCallDone, gsWaiting, 500},
          {pkResponse, false, gpCallDone, gsPausing, 500}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Reveal ? "with the reveal" : "without the reveal");
        game.SetRevealRiff(c.Reveal);
        game.Start();
        EXPECT_EQ(game.Panel(), gpDrawn);
        EXPECT_EQ(game.PassCount(), 1);
        for (std::size_t i = 0; i < c.Steps.size(); ++i) {
            const Step& step = c.Steps[i];
            SCOPED_TRACE(KindName(step.Ended));
            said.clear();
            PlayToEnd();
            EXPECT_EQ(said.front(), std::string("ended ") + KindName(step.Ended));
            EXPECT_EQ(SaxMuted(), step.MutedAfter);
            EXPECT_EQ(game.Panel(), step.PanelAfter);
            EXPECT_EQ(game.State(), step.StateAfter);
            TManualTimer& timer = step.StateAfter == gsPausing ? NextRiffTimer() : PlayTimer();
            EXPECT_TRUE(timer.Enabled());
            EXPECT_EQ(timer.Interval(), step.WaitMs);
            EXPECT_EQ(step.Ended == pkResponse && c.Reveal,
                      std::count(said.begin(), said.end(), "reveal Blues") == 1);
            ASSERT_TRUE(timer.Fire());
        }
        // The next riff: a call pass again.
        EXPECT_EQ(game.State(), gsPlaying);
        EXPECT_EQ(game.PassCount(), 1);
        EXPECT_EQ(game.Panel(), gpDrawn);
        EXPECT_EQ(said.back(), "began call");
        game.Stop();
    }
}

// "1 More Time" only sets the pass count to 0; the pass that ends next decides what follows.
TEST_F(Game, OneMoreTimeInEveryState) {
    struct Case {
        const char* When;
        int PassesBefore;       // passes ended before the press
        bool DuringWait;        // pressed during the wait after them, not during the next pass
        TPassKind NextPass;     // the kind of the pass after the one that follows the press
        TGamePanel PanelAfter;  // the panel once the pass that follows the press has ended
    };
    const Case cases[] = {
        {"during the call", 0, false, pkCall, gpDrawn},
        {"during the wait before the response", 1, true, pkResponse, gpCallDone},
        {"during the response", 1, false, pkCall, gpDrawn},
        {"during the wait before the reveal", 2, true, pkResponse, gpCallDone},
        {"during the reveal", 2, false, pkCall, gpDrawn},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.When);
        game.Start();
        for (int i = 0; i < c.PassesBefore; ++i) {
            PlayToEnd();
            if (i + 1 < c.PassesBefore) {
                ASSERT_TRUE(PlayTimer().Fire());
            }
        }
        if (c.DuringWait) {
            ASSERT_EQ(game.State(), gsWaiting);
            game.ReplayRiff();
            ASSERT_TRUE(PlayTimer().Fire());
        } else {
            if (c.PassesBefore > 0) {
                ASSERT_TRUE(PlayTimer().Fire());
            }
            Play(100);
            game.ReplayRiff();
        }
        PlayToEnd();
        EXPECT_EQ(game.State(), gsWaiting);
        EXPECT_EQ(game.Panel(), c.PanelAfter);
        said.clear();
        ASSERT_TRUE(PlayTimer().Fire());
        EXPECT_EQ(said, std::vector<std::string>{std::string("began ") + KindName(c.NextPass)});
        game.Stop();
    }
    // Stopped, it changes nothing.
    game.ReplayRiff();
    ExpectStopped();
}

TEST_F(Game, StopInEveryStateEndsTheGame) {
    enum Where { Playing, Waiting, RevealWait, Pausing, ReportPending, Stopped };
    for (Where where : {Playing, Waiting, RevealWait, Pausing, ReportPending, Stopped}) {
        SCOPED_TRACE(where);
        if (where != Stopped) game.Start();
        Play(40);
        const int passes = where == Waiting      ? 1
                           : where == RevealWait ? 2
                           : where == Pausing    ? 3
                                                 : 0;
        for (int i = 0; i < passes; ++i) {
            PlayToEnd();
            if (i + 1 < passes) {
                ASSERT_TRUE(PlayTimer().Fire());
            }
        }
        if (where == Pausing) {
            ASSERT_EQ(game.State(), gsPausing);
        }
        if (where == ReportPending) services.Run(3000);  // the song ended; not yet delivered

        said.clear();
        game.Stop();
        ExpectStopped();
        EXPECT_EQ(said, std::vector<std::string>{"stopped"});
        mailbox.Deliver(game);
        EXPECT_FALSE(PlayTimer().Fire());
        EXPECT_FALSE(NextRiffTimer().Fire());
        services.Messages.clear();
        Play(3000);
        EXPECT_TRUE(SentNotes(0).empty());
        ExpectStopped();
    }
}

TEST_F(Game, KeysLightInWrittenPitchForTheSaxChannelOnly) {
    TRiffSpec spec;
    spec.AccompanimentOnSaxChannel = true;
    riffs.Records = {Record(1, "Blues", spec)};
    game.Start();
    Play(40);
    // 61 + 9 and the piano's 48 + 9 on the sax channel; the bass on channel 1 lights nothing.
    EXPECT_EQ(keys, (std::set<int>{57, 70}));
    PlayToEnd();
    ASSERT_TRUE(PlayTimer().Fire());
    Play(40);
    EXPECT_EQ(keys, std::set<int>{57});  // the response: the sax track is silent
    EXPECT_FALSE(SentNotes(1).empty());  // the band goes on

    TEventData off{0x90, 48, 0, nullptr};
    game.Outputs().OnEvent()(nullptr, 4, off);  // a note-on of velocity 0 darkens
    mailbox.Deliver(game);
    EXPECT_TRUE(keys.empty());
}

TEST_F(Game, ARiffThatCannotBePlayedLeavesTheGameStoppedAndPlayDrawsAgain) {
    struct Case {
        const char* What;
        bool Vanished;
        std::size_t Errors;
        const char* Said;
    };
    const Case cases[] = {
        {"bytes the song model rejects", false, 1, "stopped"},
        {"deleted from the collection since the list was filled", true, 0, "missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        TRiffRecord broken = Record(1, "Broken", {});
        broken.Riff.Data = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, 9};  // cut short
        riffs.Records = {c.Vanished ? Record(1, "Gone", {}) : broken};
        riffs.Vanished = c.Vanished ? std::set<std::int32_t>{1} : std::set<std::int32_t>{};
        errors.clear();
        said.clear();
        game.Start();
        EXPECT_EQ(errors.size(), c.Errors);
        EXPECT_EQ(said.back(), c.Said);
        ExpectStopped();
        EXPECT_FALSE(game.RiffLoaded());
        EXPECT_FALSE(game.Song().Active());
        const int loads = riffs.Loads;
        game.Start();
        EXPECT_EQ(riffs.Loads, loads + 1);
        ExpectStopped();
    }
}

TEST_F(Game, ASaxTrackPastTheLastTrackPlaysEveryPassUnmuted) {
    TRiffSpec spec;
    spec.SaxProgram = 0;
    TRiffRecord odd = Record(1, "Odd", spec);
    odd.Riff.Track = 9;
    riffs.Records = {odd};
    game.Start();
    Play(40);
    EXPECT_EQ(keys, std::set<int>{70});
    PlayToEnd();
    services.Messages.clear();
    ASSERT_TRUE(PlayTimer().Fire());
    Play(40);
    EXPECT_EQ(SentNotes(0), std::vector<int>{61});  // nothing to mute
    EXPECT_EQ(said.back(), "began call");           // so the pass is no response either
}

TEST_F(Game, TheDrawIsUniformAndEachDrawnRiffIsForgettable) {
    riffs.Records.clear();
    for (int i = 0; i < 4; ++i)
        riffs.Records.push_back(Record(i + 1, "Riff " + std::to_string(i), {}));
    std::map<std::int32_t, int> seen;
    for (int draw = 0; draw < 400; ++draw) {
        game.DrawNextRiff();
        ASSERT_TRUE(game.CurrentNode().has_value());
        ++seen[game.CurrentNode()->ID];
    }
    ASSERT_EQ(seen.size(), 4u);
    for (const auto& [id, count] : seen) EXPECT_GT(count, 50) << id;

    game.ForgetRiff(game.CurrentNode()->ID);
    EXPECT_FALSE(game.CurrentNode().has_value());
    game.Stop();

    // An empty list never plays.
    riffs.Records.clear();
    game.Start();
    ExpectStopped();
}

TEST_F(Game, AKeyPressSoundsTheSaxophoneOnChannelOne) {
    game.SetSaxIndex(3);  // baritone: written 70 sounds 49
    services.Messages.clear();
    game.PlayKeyOn(70);
    game.PlayKeyOff(70, 0);
    EXPECT_EQ(services.Sent(),
              (std::vector<std::uint32_t>{PackShortMsg(0xC0, 67, 0), PackShortMsg(0x90, 49, 127),
                                          PackShortMsg(0x80, 49, 0)}));
}

// The count-in leads into the call only: the response and the reveal start where the riff does,
// so the answer comes in on the band's first beat; the click sounds through every pass.
TEST_F(Game, TheCountInLeadsIntoTheCallOnly) {
    game.SetPulse({true, true});
    game.Start();
    ASSERT_GT(game.Pulse().CountInTicks, 0);
    const int channel = game.Pulse().Channel;
    // First bass note (channel 1) of a pass, in ms from its start; clicks heard before it.
    auto firstBass = [&](int& clicks) {
        services.Messages.clear();
        int at = -1;
        for (int ms = 0; ms < 3000 && at < 0; ms += 4) {
            services.Run(4);
            for (const TRecordedMessage& m : services.Messages)
                if (m.Status == 0x91 && m.Data2 > 0) at = ms;
        }
        clicks = 0;
        for (const TRecordedMessage& m : services.Messages)
            if (m.Status == 0x90 + channel && m.Data2 > 0) ++clicks;
        return at;
    };
    int clicks = 0;
    EXPECT_NEAR(firstBass(clicks), 2400, 8);  // one bar of four 600 ms beats
    EXPECT_GE(clicks, 4);
    PlayToEnd();
    ASSERT_TRUE(PlayTimer().Fire());  // the response
    EXPECT_LE(firstBass(clicks), 8);
    EXPECT_GE(clicks, 1);  // the click goes on
}

}  // namespace
}  // namespace kelvoro::test

// Song position, iterator, track outputs and player on the fake services: time is driven by the
// test, every message sent is recorded with the fake clock's time.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "playback/player.h"
#include "playback/position.h"
#include "playback/services_fake.h"
#include "playback/tick_guard.h"
#include "playback/track_outputs.h"
#include "tests/playback/playback_song.h"

namespace kelvoro {
namespace {

using namespace kelvoro::test;
using Messages = std::vector<std::uint32_t>;

// Holds one song and its outputs on the fake services. Members are destroyed in reverse order, so
// the outputs go first, while the song and the fake devices they use still exist.
class Playback : public ::testing::Test {
  protected:
    // Activating the outputs may already send messages, so the record is cleared last and a test
    // sees just what follows. With activate false the song is attached but no outputs are opened.
    void Load(std::uint16_t ppqn, const std::vector<std::vector<TimedEvent>>& tracks,
              bool activate = true) {
        LoadSong(song, ppqn, tracks);
        outputs.SetMidiData(&song);
        outputs.SetActive(activate);
        fake.Messages.clear();
    }

    TFakeServices fake;
    TScopedServices scope{fake};
    TMidiData song;
    TTrackOutputs outputs;
};

// ---- position ----

TEST_F(Playback, WithoutTempoAQuarterLasts600MsAndANoteWaitsUntilTickIsPastIt) {
    // At 600 ms per quarter and 180 ticks per quarter, 603 ms is 180.9 ticks, cut to 180, where
    // the note still waits. 604 ms is 181.2, so tick 181 is the first past the note.
    Load(180, {{NoteOn(180, 0, 60), NoteOff(360, 0, 60)}});
    TMidiIterator it;
    it.SetMidiData(&song);
    it.SetTrackOutputs(&outputs);
    while (fake.Sent(9).empty() && it.Time() < 2000) it.Advance(1);
    EXPECT_EQ(it.Time(), 604);
    EXPECT_EQ(it.Tick(), 181);
    EXPECT_EQ(it.MsPerQuarter(), 600);
}

TEST_F(Playback, AnEventAtTheCurrentTickWaitsForTheNextMove) {
    Load(180, {{NoteOn(180, 0, 60)}});
    TMidiIterator it;
    it.SetMidiData(&song);
    it.SetTrackOutputs(&outputs);
    // 600 ms lands exactly on tick 180, the note's own tick, and sends nothing. The 4 ms that
    // follow reach tick 181 and release it.
    it.Advance(600);
    EXPECT_EQ(it.Tick(), 180);
    EXPECT_TRUE(fake.Sent(9).empty());
    it.Advance(4);
    EXPECT_EQ(fake.Sent(9), Messages{PackShortMsg(0x90, 60, 100)});
}

TEST_F(Playback, TempoKeepsWholeMillisecondsAndNeverReachesZero) {
    struct Case {
        std::uint32_t micros;
        std::int32_t ms;
    };
    // Microseconds are cut to whole milliseconds, so 500999 gives 500, and anything below 1000 is
    // raised to 1.
    for (Case c : {Case{500000, 500}, Case{500999, 500}, Case{1000, 1}, Case{999, 1}, Case{0, 1}}) {
        TMidiData local;
        LoadSong(local, 180, {{TempoEvent(0, c.micros), NoteOn(360, 0, 60)}});
        TMidiPosition position;
        position.SetMidiData(&local);
        // Tick 360 is two quarters, hence twice the quarter's length; four quarters of time then
        // lead to tick 720.
        position.SeekTick(360);
        EXPECT_EQ(position.MsPerQuarter(), c.ms) << c.micros;
        EXPECT_EQ(position.Time(), 2 * c.ms) << c.micros;
        position.SeekTime(4 * c.ms);  // and back from time to ticks without dividing by zero
        EXPECT_EQ(position.Tick(), 720) << c.micros;
    }
}

TEST_F(Playback, TempoMapTurnsTicksIntoTimeBothWays) {
    // The tempo doubles at tick 360. Tick 540 is two quarters of 500 ms plus one of 250 ms, so
    // 1250 ms.
    LoadSong(song, 180, {{TempoEvent(0, 500000), TempoEvent(360, 250000), NoteOn(900, 0, 60)}});
    TMidiPosition position;
    position.SetMidiData(&song);
    position.SeekTick(540);
    EXPECT_EQ(position.Time(), 1000 + 250);
    // The first 1000 ms cover 360 ticks, and the remaining 500 ms hold two quarters of 250 ms,
    // another 360.
    position.SeekTime(1500);
    EXPECT_EQ(position.Tick(), 360 + 360);
    position.SeekTime(500);  // backwards: a reset and a move from the start
    EXPECT_EQ(position.Tick(), 180);
    // After the move back, the tempo must again be that of the start, not the later 250.
    EXPECT_EQ(position.MsPerQuarter(), 500);
}

TEST_F(Playback, TempoAndMetreOfOtherTracksAreIgnored) {
    // The tempo and metre stand in the second track, where the position does not look. The
    // defaults stay: 600 ms per quarter and four beats of 180 ticks, which puts tick 720 at the
    // start of bar 1, counted from 0.
    LoadSong(song, 180, {{NoteOn(0, 0, 60)}, {TempoEvent(0, 250000), TimeSignatureEvent(0, 3, 3)}});
    TMidiPosition position;
    position.SetMidiData(&song);
    position.SeekTick(720);
    EXPECT_EQ(position.MsPerQuarter(), 600);
    EXPECT_EQ(position.TicksPerBar(), 720);
    EXPECT_EQ(position.Bar(), 1);
}

TEST_F(Playback, SixEightCountsEighthNotesSixToTheBar) {
    // An eighth note is half of 180 ticks, so a beat has 90 and a bar 540. Tick 1000 is one bar
    // plus 460 ticks, which are five beats and 10 ticks.
    LoadSong(song, 180, {{TimeSignatureEvent(0, 6, 3)}});
    TMidiPosition position;
    position.SetMidiData(&song);
    position.SeekTick(1000);
    EXPECT_EQ(position.TicksPerBeat(), 90);
    EXPECT_EQ(position.TicksPerBar(), 540);
    EXPECT_EQ(position.Bar(), 1);
    EXPECT_EQ(position.Beat(), 5);
    EXPECT_EQ(position.TickInBeat(), 10);
}

TEST_F(Playback, AMetreChangeInsideABarCountsTheBegunBarWhole) {
    // Bars have 720 ticks until the change to 3/4 at tick 900, inside bar 1. That bar counts as
    // complete, so bar 2 begins at the change itself.
    LoadSong(song, 180, {{TimeSignatureEvent(900, 3, 2), NoteOn(2000, 0, 60)}});
    TMidiPosition position;
    position.SetMidiData(&song);
    position.SeekTick(900);
    EXPECT_EQ(position.Bar(), 2);
    EXPECT_EQ(position.Beat(), 0);
    // From tick 900 a bar has 540 ticks: one full bar leads to bar 3, and the 200 left are one
    // beat of 180 and 20 ticks.
    position.SeekTick(900 + 540 + 200);
    EXPECT_EQ(position.Bar(), 3);
    EXPECT_EQ(position.Beat(), 1);
    EXPECT_EQ(position.TickInBeat(), 20);
    position.SeekBarBeat(3, 0, 0);  // backwards by bar and beat
    EXPECT_EQ(position.Tick(), 900 + 540);
}

TEST_F(Playback, MetresThatWouldDivideByZeroTakeTheSmallestWorkingValue) {
    // A numerator of 0 would make a bar of no ticks, and an exponent of 40 or 255 a beat shorter
    // than one tick. Both lengths must stay at least 1.
    for (auto metre : {std::pair{0, 2}, std::pair{4, 40}, std::pair{4, 255}}) {
        TMidiData local;
        LoadSong(local, 180,
                 {{TimeSignatureEvent(0, metre.first, metre.second), NoteOn(500, 0, 60)}});
        TMidiPosition position;
        position.SetMidiData(&local);
        position.SeekTick(500);
        EXPECT_GE(position.TicksPerBeat(), 1);
        EXPECT_GE(position.TicksPerBar(), 1);
        EXPECT_EQ(position.Tick(), 500);
    }
    TMidiData zero;
    // A file with 0 ticks per quarter is read as 1, so 1200 ms at the default 600 ms per quarter
    // gives tick 2.
    LoadSong(zero, 0, {{NoteOn(10, 0, 60)}});
    TMidiPosition position;
    position.SetMidiData(&zero);
    position.SeekTime(1200);
    EXPECT_EQ(position.PPQN(), 1);
    EXPECT_EQ(position.Tick(), 2);
}

TEST_F(Playback, SeekingSendsControllersAndProgramsButDropsTheNotesItPasses) {
    // Ticks 90 to 200 lie before the seek target and tick 400 after it, so one seek meets a
    // controller, a note and a program change.
    Load(180,
         {{Control(90, 0, 7, 100), NoteOn(100, 0, 60), Program(200, 0, 30), NoteOn(400, 0, 62)}});
    TMidiIterator it;
    it.SetMidiData(&song);
    it.SetTrackOutputs(&outputs);
    // Attaching the outputs already sends program 30, although its event only comes at tick 200.
    EXPECT_EQ(fake.Sent(), Messages{PackShortMsg(0xC0, 30, 0)});  // the track's program
    fake.Messages.clear();
    it.SeekTick(300);
    EXPECT_EQ(fake.Sent(), (Messages{PackShortMsg(0xB0, 7, 100), PackShortMsg(0xC0, 30, 0)}));
    fake.Messages.clear();
    // 1000 ms are 300 ticks, from tick 300 to 600, so the note at 400 is played while the one
    // passed by the seek stays lost.
    it.Advance(1000);
    EXPECT_EQ(fake.Sent(), Messages{PackShortMsg(0x90, 62, 100)});
}

TEST_F(Playback, RewindingByBarResetsOutputsAndSendsPrograms) {
    Load(180, {{Program(0, 2, 40), NoteOn(10, 2, 60), NoteOff(500, 2, 60)}});
    TMidiIterator it;
    it.SetMidiData(&song);
    it.SetTrackOutputs(&outputs);
    it.Advance(400);
    EXPECT_FALSE(it.AtEnd());
    // Channel 2 now has program 7, so the rewind has something to put right.
    outputs.Items(0)->Port().SendEvent(0xC2, 7, 0);  // someone else changed the program meanwhile
    fake.Messages.clear();
    it.SeekBarBeat(0, 0, 0);
    EXPECT_EQ(it.Tick(), 0);
    // The next event is again the first, the program change at tick 0, which still waits because
    // it lies at the current tick. The program 40 sent below therefore comes from the rewind and
    // not from playing that event.
    EXPECT_EQ(outputs.Items(0)->NextEvent(), 0);
    EXPECT_EQ(fake.Sent(), Messages{PackShortMsg(0xC2, 40, 0)});
}

TEST_F(Playback, IteratorWithoutEventsIsAtItsEnd) {
    // An active song without tracks: it yields no outputs, and the iterator must report its end
    // after a reset instead of waiting for an event.
    TMidiData empty;
    empty.SetActive(true);
    outputs.SetMidiData(&empty);
    outputs.SetActive(true);
    TMidiIterator it;
    it.SetTrackOutputs(&outputs);
    it.Reset();
    EXPECT_TRUE(it.AtEnd());
    EXPECT_EQ(outputs.Count(), 0);
}

// ---- track outputs ----

TEST_F(Playback, EveryTrackGetsAnOutputAndAllShareOneDevice) {
    // The first track holds just a tempo and still gets an output, so an index into the outputs is
    // also the track number. An index past the last gives null.
    Load(180, {{TempoEvent(0, 500000)}, {NoteOn(0, 0, 60)}, {NoteOn(0, 1, 62)}});
    ASSERT_EQ(outputs.Count(), 3);
    EXPECT_EQ(fake.Opens, 1);
    EXPECT_EQ(outputs.Items(0)->Port().Physical(), outputs.Items(2)->Port().Physical());
    EXPECT_EQ(outputs.Items(3), nullptr);
    // Deactivating removes the outputs, and the shared device is closed once, not once per track.
    outputs.SetActive(false);
    EXPECT_EQ(outputs.Count(), 0);
    EXPECT_EQ(fake.Closes, 1);
}

TEST_F(Playback, ATrackWithoutChannelMessagesClaimsProgramZeroOnChannelZero) {
    Load(180, {{TempoEvent(0, 500000)}});
    // A second port on the same device moves channel 0 to program 10, so the track's claim to
    // program 0 becomes a real change.
    TMidiOutputPort keyboard;
    keyboard.SetActive(true);
    keyboard.SendEvent(0xC0, 10, 0);
    fake.Messages.clear();
    outputs.SendPatches();
    EXPECT_EQ(fake.Sent(), Messages{PackShortMsg(0xC0, 0, 0)});
    fake.Messages.clear();
    // The program is already in place now, so a repeated call sends nothing.
    outputs.SendPatches();
    EXPECT_TRUE(fake.Messages.empty());
}

TEST_F(Playback, MutingSilencesTheTrackButKeepsItsControllersGoing) {
    // Track 0 has one note that sounds when it is muted, one that starts later and a controller
    // change between; track 1 must play on undisturbed.
    Load(180, {{NoteOn(0, 0, 60), NoteOff(170, 0, 60), NoteOn(180, 0, 62), Control(190, 0, 1, 5),
                NoteOff(300, 0, 62)},
               {NoteOn(0, 1, 40), NoteOff(400, 1, 40)}});
    std::vector<std::pair<int, int>> reported;  // (port, status)
    outputs.SetOnEvent([&](void*, int port, TEventData& data) {
        reported.push_back({port, data.Status});
    });
    TMidiIterator it;
    it.SetMidiData(&song);
    it.SetTrackOutputs(&outputs);
    // 10 ms are 3 ticks, enough to start the notes at tick 0 of both tracks.
    it.Advance(10);
    fake.Messages.clear();
    reported.clear();

    outputs.Items(0)->SetMuted(true);
    // Muting ends the sounding note at once, because its own note-off at tick 170 will not be
    // sent.
    EXPECT_EQ(fake.Sent(), Messages{PackShortMsg(0x80, 60, 0)});
    fake.Messages.clear();
    it.Advance(2000);
    // The muted track's controller still goes out, so its channel is right when the track is heard
    // again. The callback reports the same two events and none of the notes held back.
    EXPECT_EQ(fake.Sent(), (Messages{PackShortMsg(0xB0, 1, 5), PackShortMsg(0x81, 40, 0)}));
    EXPECT_EQ(reported, (std::vector<std::pair<int, int>>{{0, 0xB0}, {1, 0x81}}));

    fake.Messages.clear();
    // Unmuting sends nothing by itself; notes missed meanwhile are not started late.
    outputs.Items(0)->SetMuted(false);
    EXPECT_TRUE(fake.Messages.empty());
}

TEST_F(Playback, OnEventNamesTheTrackWhateverItsDevice) {
    fake.Outputs.push_back({"Other", kModMidiPort, false});
    Load(180, {{NoteOn(0, 3, 60)}, {NoteOn(0, 4, 61)}});
    outputs.SetDefaultOutputPort(1);  // takes effect at the next activation only
    EXPECT_EQ(outputs.Items(0)->Port().PortId(), 0);
    outputs.SetActive(false);
    outputs.SetActive(true);
    std::vector<int> ports;
    // The callback's port argument is the track's index: both tracks play on device 1, yet 0 and 1
    // are reported.
    outputs.SetOnEvent([&](void*, int port, TEventData&) { ports.push_back(port); });
    TMidiIterator it;
    it.SetMidiData(&song);
    it.SetTrackOutputs(&outputs);
    it.Advance(10);
    EXPECT_EQ(ports, (std::vector<int>{0, 1}));
    EXPECT_EQ(fake.Messages.back().Device, 1);
}

TEST_F(Playback, AFailingDeviceLeavesTheOutputsActiveWithAnInactivePort) {
    fake.Outputs[0].FailsToOpen = true;
    LoadSong(song, 180, {{NoteOn(0, 0, 60)}, {NoteOn(0, 1, 60)}});
    outputs.SetMidiData(&song);
    // The exception leaves activation half done: the outputs count as active, with one inactive
    // port for the first track and none for the second. Deactivating must still clear that state.
    EXPECT_THROW(outputs.SetActive(true), EMidiOutputPort);
    EXPECT_TRUE(outputs.Active());
    ASSERT_EQ(outputs.Count(), 1);
    EXPECT_FALSE(outputs.Items(0)->Port().Active());
    outputs.SetActive(false);
    EXPECT_EQ(outputs.Count(), 0);
}

// ---- player ----

class Player : public Playback {
  protected:
    // Records each notification as a word, so a test can compare their order and number. The
    // callbacks write to the fixture, which outlives a player local to the test.
    void Watch(TMidiPlayer& player) {
        player.SetOnStop([this](void*) { events.push_back("stop"); });
        player.SetOnPlay([this](void*) { events.push_back("play"); });
        player.SetOnFastForward([this](void*) { events.push_back("fast"); });
        player.SetOnPause([this](void*) { events.push_back("pause"); });
    }
    std::vector<std::string> events;
};

TEST_F(Player, PlayingWithInactiveOutputsStopsAtOnce) {
    // The song is loaded but its outputs stay inactive. The player then reports a stop without a
    // play before it and leaves no timer running.
    Load(180, {{NoteOn(0, 0, 60)}}, false);
    TMidiPlayer player;
    Watch(player);
    player.SetTrackOutputs(&outputs);
    player.SetPlay(true);
    EXPECT_EQ(events, std::vector<std::string>{"stop"});
    EXPECT_EQ(player.State(), psStopped);
    EXPECT_EQ(fake.LiveTimers(), 0);
}

TEST_F(Player, PlaysInTimeAndStopsByItselfAtTheEnd) {
    // At 500 ms per quarter the four note events fall at 0, 500, 1000 and 1500 ms. Those times are
    // multiples of the 4 ms timer step, so each event waits one step more, because its tick must
    // be passed.
    Load(180, {{TempoEvent(0, 500000), NoteOn(0, 0, 60), NoteOff(180, 0, 60), NoteOn(360, 0, 62),
                NoteOff(540, 0, 62)}});
    TMidiPlayer player;
    Watch(player);
    player.SetTimerResolution(4);
    player.SetTrackOutputs(&outputs);
    const std::uint32_t start = fake.Now;
    player.SetPlay(true);
    EXPECT_EQ(fake.TimerInterval(), 4);
    // The raised timer resolution is held while playing and must be given back when the song ends
    // by itself.
    EXPECT_EQ(fake.PeriodsHeld, 1);
    fake.Run(2000);
    EXPECT_EQ(events, (std::vector<std::string>{"play", "stop"}));
    EXPECT_EQ(fake.LiveTimers(), 0);
    EXPECT_EQ(fake.PeriodsHeld, 0);
    std::vector<std::uint32_t> noteTimes;
    // Other messages, such as programs, are left out of the timing.
    for (const TRecordedMessage& m : fake.Messages) {
        if ((m.Status & 0xF0) == 0x90 || (m.Status & 0xF0) == 0x80)
            noteTimes.push_back(m.Time - start);
    }
    // Each note goes out on the first 4 ms tick past its tick.
    EXPECT_EQ(noteTimes, (std::vector<std::uint32_t>{4, 504, 1004, 1504}));
}

TEST_F(Player, ASongWithoutEventsStopsOnTheFirstTick) {
    // The end is found by a tick and not by SetPlay, so a play notification comes before the stop
    // even with nothing to play.
    Load(180, {{}, {}});
    TMidiPlayer player;
    Watch(player);
    player.SetTrackOutputs(&outputs);
    player.SetPlay(true);
    fake.Run(4);
    EXPECT_EQ(events, (std::vector<std::string>{"play", "stop"}));
}

TEST_F(Player, TempoPercentScalesTheElapsedTime) {
    Load(180, {{NoteOn(10000, 0, 60)}});
    TMidiPlayer player;
    player.SetTrackOutputs(&outputs);
    // 5 ms at half speed are 2.5 ms, shown as 2. Fast forward then counts the next 5 ms fourfold,
    // as 20.
    player.SetTempoPercent(50);
    player.SetPlay(true);
    fake.Run(5, 5);
    EXPECT_EQ(player.Time(), 2);
    player.SetTempoPercent(100);
    player.SetFastForward(true);
    fake.Run(5, 5);
    EXPECT_EQ(player.Time(), 2 + 20);
}

TEST_F(Player, EveryTempoPercentagePlaysAtItsOwnSpeedOverManyTicks) {
    // 4 ms ticks: what one tick's division leaves is carried into the next.
    for (int percent : {40, 45, 70, 85, 105, 110, 150}) {
        TMidiData local;
        // The note lies more than five minutes in, so no run reaches the end of the song and stops
        // early.
        LoadSong(local, 180, {{NoteOn(100000, 0, 60)}});
        TTrackOutputs localOutputs;
        localOutputs.SetMidiData(&local);
        localOutputs.SetActive(true);
        TMidiPlayer player;
        player.SetTrackOutputs(&localOutputs);
        player.SetTempoPercent(percent);
        player.SetPlay(true);
        // At 45 percent a 4 ms tick is worth 1.8 ms. Cut to 1 each time, 250 ticks would give 250
        // ms instead of the 450 expected.
        fake.Run(1000);
        EXPECT_EQ(player.Time(), 10 * percent) << percent;
    }
}

TEST_F(Player, StateChangesFireTheirNotificationsOnce) {
    Load(180, {{NoteOn(10000, 0, 60)}});
    TMidiPlayer player;
    Watch(player);
    player.SetTrackOutputs(&outputs);
    // The second call changes nothing and is not notified.
    player.SetPlay(true);
    player.SetPlay(true);
    player.SetFastForward(true);
    player.SetPlay(true);
    player.SetPaused(true);
    player.SetPaused(true);  // stays paused, timer still alive
    EXPECT_EQ(fake.LiveTimers(), 1);
    player.SetPlay(false);         // a paused player resumes whatever the value
    player.SetFastForward(false);  // so does a playing one on any write of FastForward
    // A write of false while fast forwarding does stop the player, so the SetPlay call after it
    // finds it stopped and adds no notification.
    player.SetFastForward(false);
    player.SetPlay(false);
    EXPECT_EQ(events,
              (std::vector<std::string>{"play", "fast", "play", "pause", "play", "fast", "stop"}));
    events.clear();
    player.SetFastForward(true);
    player.SetFastForward(false);
    // A stopped player cannot be paused, so this adds nothing to the list.
    player.SetPaused(true);
    EXPECT_EQ(events, (std::vector<std::string>{"fast", "stop"}));
}

TEST_F(Player, PausedTimeIsNotPlayedOnResume) {
    Load(180, {{NoteOn(10000, 0, 60)}});
    TMidiPlayer player;
    player.SetTrackOutputs(&outputs);
    player.SetPlay(true);
    fake.Run(40);
    player.SetPaused(true);
    // The clock runs on for 400 ms during the pause. Resuming must measure from the moment of
    // resuming, or those 400 ms would be added to the song time.
    fake.Run(400);
    EXPECT_EQ(player.Time(), 40);
    player.SetPlay(true);
    fake.Run(8);
    EXPECT_EQ(player.Time(), 48);
}

TEST_F(Player, MovingPositionBackWhilePlayingSilencesAndResetsWithoutNotifications) {
    Load(180,
         {{Control(0, 0, 7, 110), NoteOn(10, 0, 60), NoteOff(1000, 0, 60), NoteOn(1200, 0, 64)}});
    TMidiPlayer player;
    player.SetTrackOutputs(&outputs);
    player.SetPlay(true);
    // 100 ms are 30 ticks, so the note from tick 10 is sounding when the position moves back.
    fake.Run(100);
    // Attached only now, so the play notification from the start is not in the list.
    Watch(player);
    fake.Messages.clear();
    player.SetPosition(5);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(player.State(), psPlaying);
    EXPECT_EQ(player.Position(), 5);
    // The sounding note ends, the controller returns to its default, then the seek from the start
    // brings it back.
    EXPECT_EQ(fake.Sent(), (Messages{PackShortMsg(0x80, 60, 0), PackShortMsg(0xB0, 7, 90),
                                     PackShortMsg(0xB0, 7, 110)}));
    fake.Messages.clear();
    // 40 ms are 12 ticks, from 5 to 17, so the note at tick 10 is played again.
    fake.Run(40);
    EXPECT_EQ(fake.Sent(9), Messages{PackShortMsg(0x90, 60, 100)});
}

TEST_F(Player, TimerPeriodIsNeverBelowThePlatformsSmallest) {
    // Both the initial period and a requested 0 are raised to 2, while 5 is above the minimum and
    // kept.
    fake.SmallestPeriod = 2;
    TMidiPlayer player;
    EXPECT_EQ(player.TimerPeriod(), 2);
    player.SetTimerPeriod(0);
    EXPECT_EQ(player.TimerPeriod(), 2);
    player.SetTimerPeriod(5);
    EXPECT_EQ(player.TimerPeriod(), 5);
    EXPECT_EQ(player.TimerResolution(), 4);
    EXPECT_EQ(player.TempoPercent(), 100);
}

TEST_F(Player, RefusedTimerOrResolutionStopsThePlayer) {
    Load(180, {{NoteOn(100, 0, 60)}});
    // The first round refuses the timer resolution, the second the timer. In the second the
    // resolution may already be held, and it must not remain so after the failure.
    for (bool refuseTimer : {false, true}) {
        fake.RefusePeriod = !refuseTimer;
        fake.RefuseTimer = refuseTimer;
        TMidiPlayer player;
        Watch(player);
        player.SetTrackOutputs(&outputs);
        events.clear();
        player.SetPlay(true);
        EXPECT_EQ(events, std::vector<std::string>{"stop"});
        EXPECT_EQ(fake.PeriodsHeld, 0);
    }
}

TEST_F(Player, ALateTickIsCappedAndASkippedTickLosesNoTime) {
    Load(180, {{NoteOn(100000, 0, 60)}});
    TMidiPlayer player;
    player.SetTrackOutputs(&outputs);
    player.SetPlay(true);
    // A gap this long counts as at most 100 ms of song time and is noted in CappedTicks, so the
    // song does not leap ahead.
    fake.Now += 30000;  // a suspend
    fake.Tick();
    EXPECT_EQ(player.Time(), static_cast<std::int32_t>(TMidiPlayer::kMaxTickElapsedMs));
    EXPECT_EQ(player.CappedTicks(), 1);
    {
        // The lock is recursive, so a tick on this same thread would get through; only another
        // thread finds it taken. Joining it makes sure the tick is over before the time is read.
        TRecursiveLock busy(PlayerTickGuard());
        fake.Now += 4;
        // The test thread holds the guard; a tick from another thread must skip.
        std::thread([&] { fake.Tick(); }).join();
        EXPECT_EQ(player.Time(), 100);
    }
    fake.Now += 4;
    fake.Tick();
    // The skipped tick's 4 ms are made up by the next one, which counts 8 ms from the last tick
    // that ran: 100 to 108.
    EXPECT_EQ(player.Time(), 108);
}

TEST_F(Player, TheWindowsStopSequenceLeavesTheSongAtItsStart) {
    Load(180, {{Program(0, 0, 20), NoteOn(10, 0, 60), NoteOff(2000, 0, 60)}});
    TMidiPlayer player;
    Watch(player);
    player.SetTrackOutputs(&outputs);
    player.SetPlay(true);
    fake.Run(100);
    // The callback is removed before stopping, so the list ends with just the play notification.
    player.SetOnStop(nullptr);
    player.Stop();
    player.Reload();
    player.Rewind();
    EXPECT_TRUE(events == std::vector<std::string>{"play"});
    EXPECT_EQ(player.Position(), 0);
    // The note was sounding when the player stopped, since its note-off comes at tick 2000. It
    // must not hang after the rewind.
    EXPECT_EQ(outputs.Items(0)->Port().NoteCount(0, 60), 0);
    // Playing again starts from the beginning with the program in place.
    fake.Messages.clear();
    player.SetPlay(true);
    fake.Run(40);
    EXPECT_EQ(fake.Sent(9), Messages{PackShortMsg(0x90, 60, 100)});
}

TEST_F(Player, DestroyingAPlayingPlayerStopsItQuietly) {
    // The note-off lies far beyond the 20 ms played, so the note still sounds when the player is
    // destroyed.
    Load(180, {{NoteOn(0, 0, 60), NoteOff(5000, 0, 60)}});
    {
        TMidiPlayer player;
        Watch(player);
        player.SetTrackOutputs(&outputs);
        player.SetPlay(true);
        fake.Run(20);
    }
    // The inner block has ended the player's life. Its destructor killed the timer and silenced
    // the note without a stop notification, while the outputs belong to the fixture and can still
    // be asked.
    EXPECT_EQ(events, std::vector<std::string>{"play"});
    EXPECT_EQ(fake.LiveTimers(), 0);
    EXPECT_EQ(outputs.Items(0)->Port().NoteCount(0, 60), 0);
}

}  // namespace
}  // namespace kelvoro

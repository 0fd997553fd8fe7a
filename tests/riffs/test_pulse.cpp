// The count-in and the click: where their strokes fall in the riff's metre and tempo, on which
// channel, what they do to the riff's own events, and how much later the player sends the riff.

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "playback/player.h"
#include "playback/services_fake.h"
#include "riffs/pulse.h"
#include "tests/playback/playback_song.h"

namespace kelvoro {
namespace {

using test::Control;
using test::LoadSong;
using test::NoteOff;
using test::NoteOn;
using test::Program;
using test::TempoEvent;
using test::TimedEvent;
using test::TimeSignatureEvent;

// (tick, status, note) of every note-on of a track.
using Strokes = std::vector<std::tuple<std::int32_t, int, int>>;

Strokes NoteOns(const TMidiData& song, int track) {
    Strokes out;
    const TMidiTrackStream& t = *song.Track(track);
    for (int i = 0; i < t.EventCount(); ++i) {
        const TMidiEvent& e = *t.Event(i);
        if ((e.Data.Status & 0xF0) == 0x90 && e.Data.Data2 > 0)
            out.emplace_back(e.Time, e.Data.Status, e.Data.Data1);
    }
    return out;
}

std::vector<std::uint8_t> Bytes(const TMidiData& song) {
    TMemoryStream stream;
    song.SaveToStream(stream);
    return stream.TakeBytes();
}

TEST(Pulse, TheCountInIsOneBarOfTheRiffsOwnMetreAndTempo) {
    struct Case {
        int ppqn, numerator, exponent;
        std::uint32_t micros;
        std::int32_t beat, bar, songMs;
    };
    for (Case c :
         {Case{480, 4, 2, 500000, 480, 1920, 2000}, Case{180, 6, 3, 600000, 90, 540, 1800},
          Case{96, 3, 2, 400000, 96, 288, 1200}, Case{120, 2, 1, 750000, 240, 480, 3000}}) {
        SCOPED_TRACE(testing::Message() << c.numerator << "/" << (1 << c.exponent));
        TMidiData song;
        LoadSong(song, static_cast<std::uint16_t>(c.ppqn),
                 {{TimeSignatureEvent(0, c.numerator, c.exponent), TempoEvent(0, c.micros),
                   TempoEvent(c.ppqn, c.micros / 2)},
                  {Program(0, 0, 65), NoteOn(0, 0, 60), NoteOff(c.ppqn, 0, 60)},
                  {NoteOn(c.ppqn / 2, 1, 40), NoteOff(c.ppqn, 1, 40)}});
        TPulse pulse = AddCountInAndClick(song, 0, {true, false});

        ASSERT_EQ(pulse.Track, 3);
        EXPECT_EQ(pulse.Channel, kDrumChannel);
        EXPECT_EQ(pulse.CountInTicks, c.bar);
        EXPECT_EQ(pulse.CountInSongMs(), c.songMs);
        EXPECT_DOUBLE_EQ(pulse.CountInMs(50), 2.0 * c.songMs);
        Strokes sticks;
        for (int k = 0; k < c.numerator; ++k) sticks.emplace_back(k * c.beat, 0x99, kSticksNote);
        EXPECT_EQ(NoteOns(song, 3), sticks);
        // The riff moved whole by one bar; its set-up and the tempo it starts with stayed.
        EXPECT_EQ(NoteOns(song, 1), (Strokes{{c.bar, 0x90, 60}}));
        EXPECT_EQ(NoteOns(song, 2), (Strokes{{c.bar + c.ppqn / 2, 0x91, 40}}));
        EXPECT_EQ(song.Track(1)->Event(0)->Data.Status, 0xC0);
        EXPECT_EQ(song.Track(1)->Event(0)->Time, 0);
        EXPECT_EQ(song.Track(0)->Event(2)->Time, c.bar + c.ppqn);  // the later tempo change
    }
}

TEST(Pulse, TheClickStrikesEveryBeatOfTheRiffFollowingItsMetreChanges) {
    TMidiData song;
    // Two bars of 4/4, then one of 3/4, at PPQN 100; the riff's last event is at tick 1100.
    LoadSong(song, 100,
             {{TimeSignatureEvent(0, 4, 2), TimeSignatureEvent(800, 3, 2)},
              {NoteOn(0, 2, 60), NoteOff(1100, 2, 60)}});
    TPulse pulse = AddCountInAndClick(song, 2, {false, true});
    ASSERT_EQ(pulse.Track, 2);
    EXPECT_EQ(pulse.CountInTicks, 0);
    Strokes expected;
    for (int t = 0; t < 800; t += 100)
        expected.emplace_back(t, 0x99, t % 400 == 0 ? kClickAccentNote : kClickNote);
    for (int t = 800; t < 1100; t += 100)
        expected.emplace_back(t, 0x99, t == 800 ? kClickAccentNote : kClickNote);
    EXPECT_EQ(NoteOns(song, 2), expected);
    // The clicks end with the riff, so the pass lasts as long as before.
    const TMidiTrackStream& click = *song.Track(2);
    EXPECT_EQ(click.Event(click.EventCount() - 1)->Time, 1100);
}

TEST(Pulse, CountInAndClickTogetherKeepOneGridOfBeats) {
    TMidiData song;
    LoadSong(song, 120, {{TimeSignatureEvent(0, 3, 2)}, {NoteOn(0, 0, 60), NoteOff(360, 0, 60)}});
    TPulse pulse = AddCountInAndClick(song, 0, {true, true});
    EXPECT_EQ(pulse.CountInTicks, 360);
    EXPECT_EQ(NoteOns(song, 2), (Strokes{{0, 0x99, kSticksNote},
                                         {120, 0x99, kSticksNote},
                                         {240, 0x99, kSticksNote},
                                         {360, 0x99, kClickAccentNote},
                                         {480, 0x99, kClickNote},
                                         {600, 0x99, kClickNote}}));
}

TEST(Pulse, ASaxPartOnTheDrumChannelGetsThePulseOnAFreeChannelThatLightsNothing) {
    TMidiData song;
    LoadSong(song, 96, {{NoteOn(0, 9, 60), NoteOff(96, 9, 60)}, {NoteOn(0, 15, 40)}});
    TPulse pulse = AddCountInAndClick(song, 9, {true, false});
    EXPECT_EQ(pulse.Channel, 14);
    const TMidiTrackStream& track = *song.Track(pulse.Track);
    EXPECT_TRUE(track.HasPatch());
    EXPECT_EQ(track.Patch(), kWoodblockProgram);
    for (auto [tick, status, note] : NoteOns(song, pulse.Track)) EXPECT_EQ(status, 0x9E) << tick;

    // Every channel taken: the riff is left as it was.
    TMidiData full;
    std::vector<TimedEvent> all;
    for (int channel = 0; channel < 16; ++channel) all.push_back(NoteOn(0, channel, 60));
    LoadSong(full, 96, {all});
    const auto before = Bytes(full);
    EXPECT_EQ(AddCountInAndClick(full, 9, {true, true}).Track, -1);
    EXPECT_EQ(Bytes(full), before);
}

TEST(Pulse, WithoutOptionsTheSongIsUntouchedAndAFormat0RiffBecomesFormat1) {
    TMidiData song;
    LoadSong(song, 96, {{TempoEvent(0, 500000), NoteOn(0, 0, 60), NoteOff(96, 0, 60)}});
    const auto before = Bytes(song);
    EXPECT_EQ(AddCountInAndClick(song, 0, {false, false}).Track, -1);
    EXPECT_EQ(Bytes(song), before);

    TMemoryStream format0(
        test::Cat({test::Header(0, 1, 96),
                   test::Track(test::TrackBody({NoteOn(0, 0, 60), NoteOff(96, 0, 60)}))}));
    TMidiData single;
    single.LoadFromStream(format0);
    EXPECT_EQ(AddCountInAndClick(single, 0, {true, false}).Track, 1);
    EXPECT_EQ(single.Format(), 1);
    EXPECT_EQ(single.TrackCount(), 2);
    EXPECT_EQ(NoteOns(single, 0), (Strokes{{384, 0x90, 60}}));
}

// A track holds at most TMidiTrackStream::kCapacity events: a riff whose click would not fit gets
// no pulse, and the count-in's move is undone. (A note that stood before a set-up event of tick 0
// would come back after it.)
TEST(Pulse, ARiffTooLongForTheClickTrackIsLeftAsItWas) {
    struct Case {
        std::int32_t lastTick;  // one beat a tick: two strokes a beat, then the end-of-track
        TPulseOptions options;
        bool added;
    };
    for (Case c : {Case{49999, {false, true}, true}, Case{50000, {false, true}, false},
                   Case{49999, {true, true}, false}}) {
        SCOPED_TRACE(testing::Message()
                     << c.lastTick << (c.options.CountIn ? " with count-in" : ""));
        TMidiData song;
        LoadSong(song, 1,
                 {{TimeSignatureEvent(0, 4, 2), Control(0, 0, 7, 100)},
                  {Program(0, 0, 65), NoteOn(0, 0, 60), NoteOff(c.lastTick, 0, 60)}});
        const auto before = Bytes(song);
        TPulse pulse = AddCountInAndClick(song, 0, c.options);
        if (c.added) {
            ASSERT_EQ(pulse.Track, 2);
            EXPECT_EQ(song.Track(2)->EventCount(), TMidiTrackStream::kCapacity - 1);
        } else {
            EXPECT_EQ(pulse.Track, -1);
            EXPECT_EQ(Bytes(song), before);
        }
    }
}

// The player, on a driven clock, sends the riff later by exactly the count-in at the player's
// tempo, and the pulse never reaches the sax channel.
TEST(Pulse, ThePlayerSendsTheRiffLaterByTheCountInAtThePlayersTempo) {
    for (int percent : {50, 75, 100, 150}) {
        SCOPED_TRACE(percent);
        std::vector<std::uint32_t> firstSax;
        for (bool countIn : {false, true}) {
            TFakeServices fake;
            TScopedServices scope{fake};
            TMidiData song;
            LoadSong(song, 480,
                     {{TempoEvent(0, 500000)},
                      {NoteOn(480, 0, 60), NoteOff(960, 0, 60)},
                      {NoteOn(0, 1, 36), NoteOff(480, 1, 36)}});
            TPulse pulse = AddCountInAndClick(song, 0, {countIn, true});
            TTrackOutputs outputs;
            outputs.SetMidiData(&song);
            outputs.SetActive(true);
            TMidiPlayer player;
            player.SetTrackOutputs(&outputs);
            player.SetTempoPercent(percent);
            const std::uint32_t start = fake.Now;
            player.SetPlay(true);
            fake.Run(10000);
            std::uint32_t sax = 0;
            for (const TRecordedMessage& m : fake.Messages) {
                if (m.Status == 0x90 && sax == 0) sax = m.Time - start;
            }
            firstSax.push_back(sax);
            if (countIn) {
                const double expected = pulse.CountInMs(percent);
                EXPECT_NEAR(firstSax[1] - firstSax[0], expected, 4.0);
            }
        }
    }
}

TEST(Pulse, BeatsPerMinuteFollowTheTempoAtTheStartAndThePlayersPercentage) {
    TMidiData song;
    LoadSong(song, 96, {{TempoEvent(0, 500000), TempoEvent(96, 250000)}});
    EXPECT_DOUBLE_EQ(RiffBeatsPerMinute(song, 100), 120.0);
    EXPECT_DOUBLE_EQ(RiffBeatsPerMinute(song, 75), 90.0);
    TMidiData plain;
    LoadSong(plain, 96, {{NoteOn(0, 0, 60)}});
    EXPECT_DOUBLE_EQ(RiffBeatsPerMinute(plain, 100), 100.0);  // 600 ms a quarter without a tempo
}

}  // namespace
}  // namespace kelvoro

// Notes on time: the player sends events ahead to timed devices with their ideal times from the
// tempo map; what must take effect now (Stop, muting, a tempo change) still does. First on fake
// timed devices, message by message; then through the built-in synthesizer into a WAV file on the
// test's clock, onset by onset (skipped when the machine has no General MIDI soundfont).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "playback/builtin_synth.h"
#include "playback/player.h"
#include "playback/sample_clock.h"
#include "playback/services_fake.h"
#include "tests/playback/playback_song.h"
#include "tests/playback/wav_onsets.h"

namespace kelvoro {
namespace {

using namespace kelvoro::test;

constexpr std::int64_t kMs = 1000000;

// ---- on fake timed devices ----

class Timing : public ::testing::Test {
  protected:
    Timing() {
        fake.TimedDevices = true;
        fake.DeviceLatencyNs = 7 * kMs;
    }
    void Load(std::uint16_t ppqn, const std::vector<std::vector<TimedEvent>>& tracks) {
        LoadSong(song, ppqn, tracks);
        outputs.SetMidiData(&song);
        outputs.SetActive(true);
        outputs.SetOnEvent([this](void*, int, TEventData& data) {
            if ((data.Status & 0xF0) == 0x90) heard.push_back(outputs.EventHeardNs());
        });
        player.SetTrackOutputs(&outputs);
        fake.Messages.clear();
    }
    // Note-ons that played (or will), with their times from the start of play, in ns.
    std::vector<std::int64_t> NoteOnTimes(int channel = -1) {
        fake.Deliver();
        std::vector<std::int64_t> times;
        for (const TRecordedMessage& m : fake.Messages) {
            if ((m.Status & 0xF0) == 0x90 && m.Data2 > 0 &&
                (channel < 0 || (m.Status & 15) == channel))
                times.push_back(m.AtNs - start);
        }
        return times;
    }
    void Play() {
        start = fake.TimeNs();
        player.SetPlay(true);
    }

    TFakeServices fake;
    TScopedServices scope{fake};
    TMidiData song;
    TTrackOutputs outputs;
    TMidiPlayer player;
    std::int64_t start = 0;
    std::vector<std::int64_t> heard;
};

// 500 ms a quarter, then 375.5 ms a quarter from tick 360: times the whole-millisecond
// arithmetic could not place.
std::vector<TimedEvent> TempoRiff() {
    return {TempoEvent(0, 500000), NoteOn(0, 0, 60),    NoteOff(60, 0, 60),
            NoteOn(121, 0, 62),    NoteOff(180, 0, 62), TempoEvent(360, 375500),
            NoteOn(360, 0, 64),    NoteOff(400, 0, 64), NoteOn(487, 0, 65),
            NoteOff(520, 0, 65),   NoteOn(900, 0, 67),  NoteOff(960, 0, 67)};
}
// Their ideal times in ns at PPQN 180.
const std::vector<std::int64_t> kTempoRiffNotes = {0, 121 * 500 * kMs / 180, 1000 * kMs,
                                                   1000 * kMs + 127 * 375 * kMs / 180,
                                                   1000 * kMs + 540 * 375 * kMs / 180};

TEST_F(Timing, EventsGoOutAheadWithTheirIdealTimesAndAreReportedWhenHeard) {
    Load(180, {TempoRiff()});
    Play();
    // Before the first tick the beginning of the song has gone out already.
    EXPECT_EQ(fake.Pending.size(), 1u);  // the first note; its end is 167 ms away
    fake.Run(2500);
    EXPECT_EQ(NoteOnTimes(), kTempoRiffNotes);
    // Each note was reported once the song passed it, with the time it is heard.
    ASSERT_EQ(heard.size(), kTempoRiffNotes.size());
    for (std::size_t i = 0; i < heard.size(); ++i)
        EXPECT_EQ(heard[i] - start, kTempoRiffNotes[i] + 7 * kMs) << i;
    EXPECT_EQ(player.State(), psStopped);
}

TEST_F(Timing, AStalledTimerChangesNothingThatIsHeard) {
    Load(180, {TempoRiff()});
    Play();
    for (int ms = 0; ms < 2500; ms += 4) {
        // Every quarter of a second the timer thread oversleeps by 30 ms.
        if (ms % 250 == 0) {
            fake.Now += 30;
            fake.Deliver();
        }
        fake.Run(4);
    }
    EXPECT_EQ(NoteOnTimes(), kTempoRiffNotes);
}

TEST_F(Timing, StopDropsWhatWasSentAheadAndEndsWhatSounds) {
    Load(180, {TempoRiff()});
    Play();
    fake.Run(988);  // the third note is due at 1000 ms, sent ahead
    ASSERT_FALSE(fake.Pending.empty());
    player.Stop();
    EXPECT_TRUE(fake.Pending.empty());
    fake.Run(2000);
    EXPECT_EQ(NoteOnTimes(), (std::vector<std::int64_t>{kTempoRiffNotes[0], kTempoRiffNotes[1]}));
    EXPECT_EQ(outputs.Items(0)->Port().NoteCount(0, 64), 0);
    // Playing on from there brings the dropped note back at its time.
    fake.Messages.clear();
    player.SetPlay(true);  // from the tick where it stopped
    start = fake.TimeNs() - std::int64_t{player.Time()} * kMs;
    fake.Run(2000);
    EXPECT_EQ(NoteOnTimes().front(), kTempoRiffNotes[2]);
}

TEST_F(Timing, MutingDropsTheTracksNotesSentAheadAndUnmutingSendsThemAgain) {
    std::vector<TimedEvent> sax, band;
    for (int i = 0; i < 8; ++i) {
        sax.push_back(NoteOn(90 * i, 0, 70));
        sax.push_back(NoteOff(90 * i + 30, 0, 70));
        band.push_back(NoteOn(90 * i + 45, 1, 40));
        band.push_back(NoteOff(90 * i + 60, 1, 40));
    }
    Load(180, {sax, band});  // 300 ms between the sax's notes
    Play();
    fake.Run(580);  // the third sax note (600 ms) has gone out ahead
    outputs.Items(0)->SetMuted(true);
    fake.Run(600);  // 1180 ms
    outputs.Items(0)->SetMuted(false);
    fake.Run(2000);
    EXPECT_EQ(NoteOnTimes(0), (std::vector<std::int64_t>{0, 300 * kMs, 1200 * kMs, 1500 * kMs,
                                                         1800 * kMs, 2100 * kMs}));
    EXPECT_EQ(NoteOnTimes(1).size(), 8u);
}

TEST_F(Timing, ATempoChangeRetimesWhatWasSentAhead) {
    std::vector<TimedEvent> track;
    for (int i = 0; i < 10; ++i) {
        track.push_back(NoteOn(180 * i, 0, 60));
        track.push_back(NoteOff(180 * i + 30, 0, 60));
    }
    Load(180, {track});  // a note every 600 ms
    Play();
    fake.Run(1160);  // the note at 1200 ms has gone out ahead
    player.SetTempoPercent(50);
    fake.Run(20000);
    // From 1160 ms on, the song runs at half speed: 40 ms of song take 80 ms, and so on.
    const std::vector<std::int64_t> times = NoteOnTimes();
    ASSERT_EQ(times.size(), 10u);
    EXPECT_EQ(times[1], 600 * kMs);
    for (int i = 2; i < 10; ++i) EXPECT_EQ(times[i], (1160 + 2 * (600 * i - 1160)) * kMs) << i;
}

TEST_F(Timing, ActivationPreparesEveryProgramTheSongSelects) {
    Load(180, {{Program(0, 0, 65), NoteOn(10, 0, 60), Program(100, 0, 66)},
               {Control(0, 9, 0, 8), Program(0, 9, 25)},
               {Control(0, 2, 0, 8), Program(5, 2, 40)}});
    ASSERT_EQ(fake.Prepared.size(), 1u);
    // bank, program pairs: the sax track's two programs, the drum kit's, and bank 8 or 0 for the
    // third track's program (its bank select may come before or after it).
    EXPECT_EQ(fake.Prepared[0], (std::vector<std::uint8_t>{0, 65, 0, 66, 128, 25, 0, 40, 8, 40}));
}

// ---- the sample clock ----

TEST(SampleClock, FollowsASoundCardThroughJitteryCalls) {
    TSampleClock clock;
    clock.SetRate(48000);
    std::mt19937 random(11);
    std::normal_distribution<double> jitter(0.0, 700000.0);  // 0.7 ms of wobble
    const std::int64_t start = 5'000'000'000;
    const int period = 256;
    double worst = 0;
    for (int k = 0; k < 4000; ++k) {
        const std::int64_t frame = static_cast<std::int64_t>(k) * period;
        // The card's own clock runs 0.01 % fast.
        const double trueNs = static_cast<double>(frame) * 1e9 / 48004.8;
        clock.Period(start + static_cast<std::int64_t>(trueNs + jitter(random)), frame, period);
        if (k > 2000) {
            const std::int64_t probe = start + static_cast<std::int64_t>(trueNs) + 2 * kMs;
            const double expected = (static_cast<double>(probe - start)) * 48004.8 / 1e9;
            worst =
                std::max(worst, std::fabs(static_cast<double>(clock.FrameAt(probe)) - expected));
        }
    }
    // Within a block of 64 frames (1.3 ms), where the calls wander by several milliseconds.
    EXPECT_LT(worst, 64.0);
}

// ---- through the built-in synthesizer, into a WAV file ----

constexpr int kRate = 48000;

// Tenor sax short notes on channel 0, woodblock on channel 1; no reverb nor chorus at all, not even
// what the soundfont's instruments send themselves, so that a note's end is silence.
std::vector<TimedEvent> Dry(int channel, int program) {
    std::vector<TimedEvent> events = {Program(0, channel, program), Control(0, channel, 91, 0),
                                      Control(0, channel, 93, 0)};
    for (int generator : {15, 16}) {  // chorus and reverb sends: -1000, the whole range
        for (auto [controller, value] : {std::pair{99, 120}, {98, generator}, {38, 24}, {6, 56}})
            events.push_back(Control(0, channel, controller, value));
    }
    return events;
}

class SynthTiming : public ::testing::Test {
  protected:
    void SetUp() override {
        TSynthConfig config;
        config.Sink = ssManual;
        config.WavPath = wav;
        config.SampleRate = kRate;
        config.ManualClockStartNs = fake.TimeNs();
        synth = TBuiltinSynth::Create(config);
        if (!synth->HasSoundFont()) GTEST_SKIP() << "no General MIDI soundfont installed";
        frameZero = synth->FrameZeroNs();
        latency = synth->OutputLatencyNs();
        fake.Forward = [this](int) { return synth->Open(); };
    }
    void TearDown() override {
        if (!std::getenv("KELVORO_KEEP_WAV")) std::filesystem::remove(wav);
    }

    // Plays the song from the start for ms, rendering in step with the clock; step(ms) may act.
    void Play(const std::vector<std::vector<TimedEvent>>& tracks, int ms,
              const std::function<void(int)>& step = nullptr) {
        LoadSong(song, 180, tracks);
        outputs.SetMidiData(&song);
        outputs.SetActive(true);
        player.SetTrackOutputs(&outputs);
        Idle(40);  // the song starts later than the sink, as it does in the game
        start = fake.TimeNs();
        player.SetPlay(true);
        for (int at = 0; at < ms; at += 4) {
            if (step) step(at);
            fake.Run(4);
            synth->Render(kRate * 4 / 1000);
        }
        player.Stop();
        outputs.SetActive(false);
        Idle(400);
        synth.reset();  // closes the WAV file
    }
    void Idle(int ms) {
        for (int at = 0; at < ms; at += 4) {
            fake.Run(4);
            synth->Render(kRate * 4 / 1000);
        }
    }
    // When the onsets are heard, in ms from the start of play, less the output latency.
    std::vector<double> OnsetMs() const {
        std::vector<double> out;
        const double zero = static_cast<double>(start + latency - frameZero) / 1e6;
        int rate = kRate;
        const std::vector<float> left = ReadWavLeft(wav, rate);
        for (std::int64_t frame : FindOnsets(left, rate))
            out.push_back(static_cast<double>(frame) * 1000.0 / kRate - zero);
        return out;
    }

    const std::string wav = std::filesystem::temp_directory_path() /
                            ("kelvoro-timing-" + std::to_string(::getpid()) + ".wav");
    TFakeServices fake;
    TScopedServices scope{fake};
    std::int64_t frameZero = 0;
    std::int64_t latency = 0;
    std::shared_ptr<TBuiltinSynth> synth;
    TMidiData song;
    TTrackOutputs outputs;
    TMidiPlayer player;
    std::int64_t start = 0;
};

// A sax note every 330 ms, each off after 50 ms, with a change of tempo in the middle; the ideal
// onsets in ms.
std::vector<TimedEvent> SaxLine(std::vector<double>& ideal) {
    std::vector<TimedEvent> events = Dry(0, 66);
    events.push_back(TempoEvent(0, 500000));
    events.push_back(TempoEvent(1080, 412345));  // 3000 ms in
    for (int i = 0; i < 16; ++i) {
        const int tick = 119 * i + (i % 3);
        events.push_back(NoteOn(tick, 0, 62));
        events.push_back(NoteOff(tick + 18, 0, 62));
        ideal.push_back(tick < 1080 ? tick * 500.0 / 180
                                    : 3000.0 + (tick - 1080) * 412.0 / 180);  // whole ms a quarter
    }
    return events;
}

TEST_F(SynthTiming, EveryOnsetLandsAtItsIdealTimeWithinHalfABlock) {
    std::vector<double> ideal;
    const auto line = SaxLine(ideal);
    Play({line}, 6000);
    const std::vector<double> onsets = OnsetMs();
    ASSERT_EQ(onsets.size(), ideal.size());
    // One constant (the attack up to the threshold), then half a block of 64 frames either way.
    const double constant = onsets[0] - ideal[0];
    EXPECT_GE(constant, 0.0);
    EXPECT_LT(constant, 3.0);
    for (std::size_t i = 0; i < onsets.size(); ++i)
        EXPECT_NEAR(onsets[i] - ideal[i], constant, 1.4) << "note " << i;
}

TEST_F(SynthTiming, AStalledTimerThreadChangesNoOnset) {
    std::vector<double> ideal;
    const auto line = SaxLine(ideal);
    Play({line}, 6000, [&](int at) {
        // The timer thread sleeps 30 ms now and then while the sound card goes on.
        if (at % 500 == 200) {
            for (int i = 0; i < 30; ++i) {
                ++fake.Now;
                synth->Render(kRate / 1000);
            }
        }
    });
    const std::vector<double> onsets = OnsetMs();
    ASSERT_EQ(onsets.size(), ideal.size());
    const double constant = onsets[0] - ideal[0];
    for (std::size_t i = 0; i < onsets.size(); ++i)
        EXPECT_NEAR(onsets[i] - ideal[i], constant, 1.4) << "note " << i;
}

TEST_F(SynthTiming, StopLeavesNoNewOnsetAfterIt) {
    std::vector<double> ideal;
    const auto line = SaxLine(ideal);
    Play({line}, 6000, [&](int at) {
        if (at == 1640) player.Stop();  // 10 ms before a note, long after it went out
    });
    const std::vector<double> onsets = OnsetMs();
    ASSERT_EQ(onsets.size(), 5u);
    EXPECT_LT(onsets.back(), 1640.0);
}

TEST_F(SynthTiming, MutingTheSaxDropsItsScheduledNotesAndTheBandPlaysOn) {
    std::vector<double> ideal;
    auto sax = SaxLine(ideal);
    std::vector<TimedEvent> band = Dry(1, 115);  // a woodblock between the sax's notes
    for (int i = 0; i < 16; ++i) {
        band.push_back(NoteOn(119 * i + 60, 1, 76));
        band.push_back(NoteOff(119 * i + 70, 1, 76));
    }
    Play({sax, band}, 6000, [&](int at) {
        if (at == 1640) outputs.Items(0)->SetMuted(true);
    });
    const std::vector<double> onsets = OnsetMs();
    // Five sax notes and five blocks before the mute, then eleven blocks.
    EXPECT_EQ(onsets.size(), 21u);
    const auto saxAfterMute = std::count_if(onsets.begin(), onsets.end(), [&](double t) {
        return t > 1640 && std::any_of(ideal.begin(), ideal.end(),
                                       [&](double s) { return std::fabs(t - s) < 5; });
    });
    EXPECT_EQ(saxAfterMute, 0);
}

TEST_F(SynthTiming, ATempoChangeMidRiffRetimesTheRest) {
    std::vector<double> ideal;
    const auto line = SaxLine(ideal);
    constexpr int kChangeMs = 1500;
    Play({line}, 9000, [&](int at) {
        if (at == kChangeMs) player.SetTempoPercent(80);
    });
    const std::vector<double> onsets = OnsetMs();
    ASSERT_EQ(onsets.size(), ideal.size());
    const double constant = onsets[0] - ideal[0];
    for (std::size_t i = 0; i < onsets.size(); ++i) {
        const double expected =
            ideal[i] < kChangeMs ? ideal[i] : kChangeMs + (ideal[i] - kChangeMs) / 0.8;
        EXPECT_NEAR(onsets[i] - expected, constant, 1.4) << "note " << i;
    }
}

TEST_F(SynthTiming, PresetsLoadOffTheAudioThread) {
    // Activation loads what the song selects.
    LoadSong(song, 180, {{Program(0, 0, 67), NoteOn(0, 0, 60), NoteOff(90, 0, 60)}});
    outputs.SetMidiData(&song);
    EXPECT_FALSE(synth->ProgramLoaded(0, 67));
    outputs.SetActive(true);
    EXPECT_TRUE(synth->ProgramLoaded(0, 67));
    outputs.SetActive(false);
    // A program change nobody prepared waits for its preset, and the notes after it with it,
    // while rendering goes on; the loader thread loads it.
    TMidiOutputPort port;
    port.SetPortId(0);
    port.SetActive(true);
    ASSERT_FALSE(synth->ProgramLoaded(0, 71));
    port.SendEvent(0xC0, 71, 0);
    port.SendEvent(0x90, 60, 100);
    for (int i = 0; i < 1000 && !synth->ProgramLoaded(0, 71); ++i) {
        synth->Render(256);
        ::usleep(1000);
    }
    EXPECT_TRUE(synth->ProgramLoaded(0, 71));
    port.SetActive(false);
}

}  // namespace
}  // namespace kelvoro

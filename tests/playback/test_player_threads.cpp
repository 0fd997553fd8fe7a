// The player on the real timer thread while the window thread changes what the tick reads: its
// notifications, the track outputs' OnEvent and the tempo. Built into the ThreadSanitizer run of
// test.sh, which fails on any data race; waits are for events, with a limit so that a hang fails.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "playback/player.h"
#include "playback/services.h"
#include "playback/track_outputs.h"
#include "tests/playback/playback_song.h"
#include "tests/playback/real_timer_services.h"

namespace kelvoro {
namespace {

using namespace kelvoro::test;

class PlayerThreads : public ::testing::Test {
  protected:
    PlayerThreads() {
        // A note every millisecond or so: 20 ms a quarter at PPQN 180, a note every 9 ticks.
        std::vector<TimedEvent> track{TempoEvent(0, 20000)};
        for (int i = 0; i < 400; ++i) {
            track.push_back(NoteOn(9 * i, 0, 60 + i % 12));
            track.push_back(NoteOff(9 * i + 4, 0, 60 + i % 12));
        }
        LoadSong(song, 180, {track});
        outputs.SetMidiData(&song);
        outputs.SetActive(true);
        player.SetTrackOutputs(&outputs);
    }
    ~PlayerThreads() override { outputs.SetActive(false); }

    static bool Before(std::chrono::steady_clock::time_point deadline) {
        return std::chrono::steady_clock::now() < deadline;
    }

    TRealTimerServices services{MultimediaServices()};
    TScopedServices scope{services};
    TMidiData song;
    TTrackOutputs outputs;
    TMidiPlayer player;
    std::atomic<int> stops{0};
    std::atomic<int> events{0};
};

TEST_F(PlayerThreads, HandlersAndTempoChangeWhileTheTimerThreadTicks) {
    player.SetPlay(true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int round = 0; stops.load() == 0 && Before(deadline); ++round) {
        player.SetOnStop([this](void*) { stops.fetch_add(1); });
        player.SetOnPlay([this](void*) {});
        player.SetOnPause([this](void*) {});
        player.SetOnFastForward([this](void*) {});
        outputs.SetOnEvent([this](void*, int, TEventData&) { events.fetch_add(1); });
        player.SetTempoPercent(round % 2 == 0 ? 100 : 150);
        std::this_thread::yield();
    }
    EXPECT_EQ(stops.load(), 1) << "the song did not end in time";
    EXPECT_EQ(player.State(), psStopped);
    EXPECT_GT(events.load(), 0);
    EXPECT_GT(services.Received(), 0);
}

TEST_F(PlayerThreads, TheWindowDetachesOnStopThenStopsAPlayingPlayer) {
    // The game's Stop button: OnStop cleared first, then the player stopped, while ticks run.
    player.SetOnStop([this](void*) { stops.fetch_add(1); });
    outputs.SetOnEvent([this](void*, int, TEventData&) { events.fetch_add(1); });
    player.SetPlay(true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (events.load() < 20 && Before(deadline)) std::this_thread::yield();
    ASSERT_GE(events.load(), 20) << "no tick played the song";
    player.SetOnStop(nullptr);
    outputs.SetOnEvent(nullptr);
    player.Stop();
    EXPECT_EQ(stops.load(), 0);
    EXPECT_EQ(player.State(), psStopped);
}

}  // namespace
}  // namespace kelvoro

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

namespace kelvoro {
namespace {

using namespace kelvoro::test;

// The process's real timer and clock; devices that only count what they receive, from any thread.
class TRealTimerServices : public TMultimediaServices {
  public:
    explicit TRealTimerServices(TMultimediaServices& real) : real_(real) {}

    int MinTimerPeriod() override { return real_.MinTimerPeriod(); }
    bool BeginTimerPeriod(int ms) override { return real_.BeginTimerPeriod(ms); }
    void EndTimerPeriod(int ms) override { real_.EndTimerPeriod(ms); }
    TTimerHandle SetPeriodicTimer(int intervalMs, TTimerCallback callback, void* context) override {
        return real_.SetPeriodicTimer(intervalMs, callback, context);
    }
    void KillTimer(TTimerHandle handle) override { real_.KillTimer(handle); }
    std::uint32_t TimeMs() override { return real_.TimeMs(); }
    int MidiOutCount() override { return 1; }
    bool MidiOutCaps(int, std::string& name, int& technology) override {
        name = "Counter";
        technology = kModSoftwareSynth;
        return true;
    }
    int MidiInCount() override { return 0; }
    bool MidiInCaps(int, std::string&) override { return false; }
    std::unique_ptr<TMidiOutDevice> OpenMidiOut(int) override {
        return std::make_unique<TCounter>(received_);
    }

    int Received() const { return received_.load(); }

  private:
    class TCounter : public TMidiOutDevice {
      public:
        explicit TCounter(std::atomic<int>& received) : received_(received) {}
        void ShortMsg(std::uint32_t) override { received_.fetch_add(1); }
        void Reset() override {}

      private:
        std::atomic<int>& received_;
    };

    TMultimediaServices& real_;
    std::atomic<int> received_{0};
};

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

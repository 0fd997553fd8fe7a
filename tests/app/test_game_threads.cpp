// The game on the real timer thread: highlights and end-of-song reports cross from the player's
// thread to the window thread while the window plays passes, replays and stops. Built into the
// ThreadSanitizer run of test.sh, which fails on any data race; every wait has a limit.

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <random>

#include "tests/app/test_i18n_support.h"
#include "tests/app/window_doubles.h"
#include "tests/controls/test_keys_qt_app.h"
#include "tests/playback/real_timer_services.h"

namespace kelvoro::test {
namespace {

bool WaitFor(const std::function<bool()>& done, int deadlineMs = 10000) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > deadlineMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

class GameThreads : public ::testing::Test {
  protected:
    void SetUp() override {
        UseLocale("C");
        App();
        TRiffSpec fast;
        fast.MicrosPerQuarter = 60000;  // three notes in under 200 ms
        fast.AccompanimentOnSaxChannel = true;
        const std::string path = home.Path("threads.kvr");
        MakeCollectionWith(path, {StoredRiff("Fast", fast), StoredRiff("Also fast", fast)});
        TKelvoroEnv env;
        env.Dialogs = std::make_unique<TScriptedDialogs>();
        env.TimerFactory = [] { return std::make_unique<TManualTimer>(); };
        env.CloseDelayMs = 0;
        window = std::make_unique<TfmKelvoro>(std::move(env));
        window->OpenCollection(path);
    }

    TManualTimer& PlayTimer() { return static_cast<TManualTimer&>(window->PlayTimer()); }
    TManualTimer& NextRiffTimer() { return static_cast<TManualTimer&>(window->NextRiffTimer()); }

    TTempHome home;
    TRealTimerServices services{MultimediaServices()};
    TScopedServices scoped{services};
    std::unique_ptr<TfmKelvoro> window;
};

TEST_F(GameThreads, PassesFollowEachOtherAcrossTheThreads) {
    TfmKelvoro& w = *window;
    for (int riff = 0; riff < 3; ++riff) {
        if (riff == 0) w.BeginToPlay();
        // Call, response, reveal: each pass ends on the timer thread and the window goes on.
        for (int pass = 1; pass <= 3; ++pass) {
            ASSERT_TRUE(WaitFor([&] { return w.GameState() != gsPlaying; })) << pass;
            if (pass < 3) {
                ASSERT_EQ(w.GameState(), gsWaiting);
                ASSERT_TRUE(PlayTimer().Fire());
            }
        }
        ASSERT_EQ(w.GameState(), gsPausing);
        ASSERT_TRUE(NextRiffTimer().Fire());
    }
    EXPECT_GT(services.Received(), 0);
    EXPECT_EQ(w.Relay().Dropped(), 0u);
    w.StopToPlay();
}

TEST_F(GameThreads, StopAndReplayAtAnyMomentLeaveNoPassBehind) {
    TfmKelvoro& w = *window;
    std::mt19937 random(7);
    for (int round = 0; round < 30; ++round) {
        w.BeginToPlay();
        const int wait = static_cast<int>(random() % 250);
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < wait) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
            if (PlayTimer().Enabled()) PlayTimer().Fire();
            if (random() % 8 == 0) w.btnReplay.click();
        }
        w.btnStop.click();
        ASSERT_EQ(w.GameState(), gsStopped);
        // Whatever the timer thread handed over before Stop starts nothing now.
        WaitFor([] { return false; }, 20);
        EXPECT_EQ(w.GameState(), gsStopped);
        EXPECT_FALSE(PlayTimer().Enabled());
        EXPECT_FALSE(NextRiffTimer().Enabled());
        EXPECT_FALSE(w.Game().Sounding());
        for (int note = 0; note < 128; ++note) ASSERT_FALSE(w.Keys1.IsNoteOn(note)) << note;
    }
}

}  // namespace
}  // namespace kelvoro::test

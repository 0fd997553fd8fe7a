// The real timer thread: periodic callbacks, and the promise the player's safety rests on: once
// KillTimer returns on another thread, no callback of that timer runs; inside a callback it only
// marks the timer dead. Waits are for events, with a timeout so that a hang fails.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "playback/services.h"

namespace kelvoro {
namespace {

struct Counter {
    std::mutex lock;
    std::condition_variable changed;
    int ticks = 0;
    std::atomic<bool> killed{false};
    std::atomic<int> afterKill{0};
    TTimerHandle self = 0;
    bool killInside = false;

    static void Tick(void* context) {
        auto* c = static_cast<Counter*>(context);
        if (c->killed.load()) c->afterKill.fetch_add(1);
        {
            std::lock_guard<std::mutex> hold(c->lock);
            ++c->ticks;
            if (c->killInside && c->ticks == 3) MultimediaServices().KillTimer(c->self);
        }
        c->changed.notify_all();
    }
    bool WaitFor(int n) {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, std::chrono::seconds(10), [&] { return ticks >= n; });
    }
};

TEST(TimerThread, FiresPeriodicallyUntilKilledFromAnotherThread) {
    TMultimediaServices& services = MultimediaServices();
    EXPECT_EQ(services.MinTimerPeriod(), 1);
    EXPECT_EQ(services.SetPeriodicTimer(0, &Counter::Tick, nullptr), 0);
    Counter counter;
    const std::uint32_t before = services.TimeMs();
    const TTimerHandle handle = services.SetPeriodicTimer(1, &Counter::Tick, &counter);
    ASSERT_NE(handle, 0);
    ASSERT_TRUE(counter.WaitFor(5));
    EXPECT_GE(services.TimeMs() - before, 5u);
    services.KillTimer(handle);
    counter.killed.store(true);
    // A second timer's ticks show that time went on; the killed one stays silent.
    Counter witness;
    const TTimerHandle other = services.SetPeriodicTimer(1, &Counter::Tick, &witness);
    ASSERT_TRUE(witness.WaitFor(5));
    services.KillTimer(other);
    services.KillTimer(handle);  // twice, or a stale handle: harmless
    EXPECT_EQ(counter.afterKill.load(), 0);
}

TEST(TimerThread, ACallbackMayKillItsOwnTimer) {
    TMultimediaServices& services = MultimediaServices();
    Counter counter;
    counter.killInside = true;
    {
        std::lock_guard<std::mutex> hold(counter.lock);
        counter.self = services.SetPeriodicTimer(1, &Counter::Tick, &counter);
        ASSERT_NE(counter.self, 0);
    }
    ASSERT_TRUE(counter.WaitFor(3));
    Counter witness;
    const TTimerHandle other = services.SetPeriodicTimer(1, &Counter::Tick, &witness);
    ASSERT_TRUE(witness.WaitFor(5));
    services.KillTimer(other);
    std::lock_guard<std::mutex> hold(counter.lock);
    EXPECT_EQ(counter.ticks, 3);
}

}  // namespace
}  // namespace kelvoro

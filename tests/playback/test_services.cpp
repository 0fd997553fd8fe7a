// The real services: the timer thread's periodic callbacks and the promise the player's safety
// rests on (once KillTimer returns on another thread, no callback of that timer runs; inside a
// callback it only marks the timer dead); the built-in synthesizer loading in the background; the
// ALSA sequencer never blocking. Waits are for events, with a timeout so that a hang fails.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/settings_store.h"
#include "playback/builtin_synth.h"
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

// Waits for a text handed over from another thread.
struct Mailbox {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> texts;

    // Notifies under the lock: a waiter that returns may destroy the mailbox at once.
    void Put(const std::string& text) {
        std::lock_guard<std::mutex> hold(lock);
        texts.push_back(text);
        changed.notify_all();
    }
    bool WaitFor(std::size_t n) {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, std::chrono::seconds(60), [&] { return texts.size() >= n; });
    }
};

// The start of the application: the synthesizer loads on a thread of its own while the caller goes
// on; opening it waits for the load; a problem reaches the window once, whenever it subscribes.
TEST(BuiltinSynthLoading, PreloadRunsInTheBackgroundAndOpeningWaitsForIt) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> loadedOnCaller{false};
    const std::thread::id caller = std::this_thread::get_id();
    auto services = CreateRealServices([&] {
        loadedOnCaller.store(std::this_thread::get_id() == caller);
        released.wait();
        TSynthConfig config;
        config.Sink = ssManual;
        config.Fallbacks = {};
        return TBuiltinSynth::Create(config);
    });
    services->PreloadBuiltinSynth();
    services->PreloadBuiltinSynth();  // once is enough; a second call starts nothing
    EXPECT_FALSE(services->BuiltinSynthReady());
    EXPECT_EQ(services->SoundFontProblem(), "");
    Mailbox early;
    services->SetOnSoundFontProblem([&](const std::string& text) { early.Put(text); });

    release.set_value();
    auto device = services->OpenMidiOut(0);
    ASSERT_NE(device, nullptr);
    EXPECT_TRUE(services->BuiltinSynthReady());
    EXPECT_FALSE(loadedOnCaller.load());
    ASSERT_TRUE(early.WaitFor(1));
    EXPECT_NE(early.texts[0].find("silent"), std::string::npos) << early.texts[0];
    EXPECT_EQ(services->SoundFontProblem(), early.texts[0]);

    Mailbox late;  // subscribing after the load hears the problem at once, on the caller's thread
    services->SetOnSoundFontProblem([&](const std::string& text) { late.Put(text); });
    EXPECT_EQ(late.texts, early.texts);
    EXPECT_EQ(early.texts.size(), 1u);
}

// The chain the user meets: a "SoundFont" setting naming a file that is no soundfont.
TEST(BuiltinSynthLoading, ASoundFontSettingThatIsNoSoundFontIsReported) {
    char pattern[] = "/tmp/kelvoro-services-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    const std::string notAFont = dir + "/notes.txt";
    std::ofstream(notAFont) << "not a soundfont\n";
    ASSERT_TRUE(
        RegWriteString(rrCurrentUser, "Software\\Fernwick\\Kelvoro\\Midi", "SoundFont", notAFont));
    {
        Mailbox problems;
        auto services = CreateRealServices();
        services->SetOnSoundFontProblem([&](const std::string& text) { problems.Put(text); });
        services->PreloadBuiltinSynth();
        ASSERT_TRUE(problems.WaitFor(1));
        EXPECT_NE(problems.texts[0].find(notAFont), std::string::npos) << problems.texts[0];
    }
    ::unsetenv("XDG_CONFIG_HOME");
    std::filesystem::remove_all(dir);
}

void QuietAlsa(const char*, int, const char*, int, const char*, ...) {}

// A client of the ALSA sequencer with one writable port, and real services that list it; skips
// without the sequencer.
class AlsaSequencer : public ::testing::Test {
  protected:
    // poolInput > 0 makes the sink's input pool that small.
    void Open(const char* what, int poolInput = 0) {
        snd_lib_error_set_handler(QuietAlsa);
        snd_seq_t* seq = nullptr;
        if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_INPUT, SND_SEQ_NONBLOCK) < 0)
            GTEST_SKIP() << "no ALSA sequencer on this machine";
        sink.reset(seq);
        const std::string name = std::string("Kelvoro ") + what + " " + std::to_string(::getpid());
        snd_seq_set_client_name(seq, name.c_str());
        if (poolInput > 0) snd_seq_set_client_pool_input(seq, poolInput);
        ASSERT_GE(snd_seq_create_simple_port(
                      seq, name.c_str(), SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
                      SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION),
                  0);
        services = CreateRealServices();
        int id = -1;
        for (int i = 1; i < services->MidiOutCount(); ++i) {
            std::string device;
            int technology = 0;
            if (services->MidiOutCaps(i, device, technology) && device == name.substr(0, 31))
                id = i;
        }
        ASSERT_GT(id, 0) << "the sink is not listed";
        device = services->OpenMidiOut(id);
        ASSERT_NE(device, nullptr);
    }
    void TearDown() override {
        device.reset();
        services.reset();
    }

    std::unique_ptr<snd_seq_t, int (*)(snd_seq_t*)> sink{nullptr, snd_seq_close};
    std::unique_ptr<TMultimediaServices> services;
    std::unique_ptr<TMidiOutDevice> device;
};

// A receiver that never reads fills its queue in the kernel; sending on goes on without waiting,
// and what the kernel refused is counted.
TEST_F(AlsaSequencer, AFullQueueDropsWithACountAndNeverBlocks) {
    Open("sink", 4);
    if (IsSkipped() || HasFatalFailure()) return;
    constexpr int kSent = 2000;
    for (int i = 0; i < kSent; ++i) device->ShortMsg(PackShortMsg(0x90, 60, 100));
    EXPECT_GT(device->Dropped(), 0u);
    EXPECT_LT(device->Dropped(), static_cast<std::uint64_t>(kSent));
}

// Events sent ahead reach another client at their time through the device's queue; cancelled
// note-ons never come, while the rest of what was cancelled goes out at once.
TEST_F(AlsaSequencer, EventsSentAheadArriveOnTimeAndCancelledNoteOnsNever) {
    Open("timed");
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(device->Timed());
    const std::int64_t start = services->TimeNs();
    device->ShortMsgAt(PackShortMsg(0x90, 60, 100), start + 40'000'000, 1);
    device->ShortMsgAt(PackShortMsg(0x90, 62, 100), start + 300'000'000, 2);
    device->ShortMsgAt(PackShortMsg(0x80, 62, 0), start + 320'000'000, 2);
    device->CancelPending(2);
    std::vector<std::pair<int, std::int64_t>> got;  // note (negative for an off), when
    while (services->TimeNs() < start + 500'000'000 && got.size() < 2) {
        snd_seq_event_t* ev = nullptr;
        if (snd_seq_event_input(sink.get(), &ev) >= 0 && ev != nullptr) {
            if (ev->type == SND_SEQ_EVENT_NOTEON)
                got.emplace_back(ev->data.note.note, services->TimeNs() - start);
            if (ev->type == SND_SEQ_EVENT_NOTEOFF)
                got.emplace_back(-ev->data.note.note, services->TimeNs() - start);
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].first, -62);
    EXPECT_LT(got[0].second, 30'000'000);
    EXPECT_EQ(got[1].first, 60);
    EXPECT_NEAR(static_cast<double>(got[1].second), 40e6, 5e6);
}

}  // namespace
}  // namespace kelvoro

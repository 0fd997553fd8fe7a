// Real-time playback figures: a song of sixteenth notes at 120 bpm on four tracks (one note a
// sixteenth, the tracks taking turns), played by the player on the real timer thread through the
// built-in synthesizer into a WAV file rendered in real time. Every onset found in the WAV is
// compared with its ideal time from the tempo map, after removing the one constant latency. Also
// the timer's own wake-up lateness, the longest gap between its ticks, and the CPU time of the
// timer thread and of the synthesizer's rendering thread beside bare threads sleeping on the same
// grids. Runs on an idle machine, with another process spinning, and with the timer thread held up
// 30 ms every second.
//
//   bench_playback [seconds=45] [ppqn=480]

#include <pthread.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/byte_order.h"
#include "base/memory_stream.h"
#include "midi/midi_data.h"
#include "midi/var_len.h"
#include "playback/builtin_synth.h"
#include "playback/player.h"
#include "playback/services.h"
#include "playback/track_outputs.h"
#include "tests/playback/wav_onsets.h"

namespace kelvoro {
namespace {

std::int64_t NowNs(clockid_t clock = CLOCK_MONOTONIC) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// The real services, with the timer's callback watched: when each tick wakes, and the CPU time of
// the timer thread from its first tick on.
class TWatchedServices : public TMultimediaServices {
  public:
    // stallEvery > 0: every stallEvery-th tick first sleeps 30 ms, a timer thread held up.
    TWatchedServices(TMultimediaServices& real, std::size_t ticks, int stallEvery = 0)
        : real_(real), wakes_(ticks), stallEvery_(stallEvery) {}

    int MinTimerPeriod() override { return real_.MinTimerPeriod(); }
    bool BeginTimerPeriod(int ms) override { return real_.BeginTimerPeriod(ms); }
    void EndTimerPeriod(int ms) override { real_.EndTimerPeriod(ms); }
    TTimerHandle SetPeriodicTimer(int intervalMs, TTimerCallback callback, void* context) override {
        callback_ = callback;
        context_ = context;
        intervalNs_ = intervalMs * 1000000LL;
        return real_.SetPeriodicTimer(intervalMs, &TWatchedServices::Trampoline, this);
    }
    void KillTimer(TTimerHandle handle) override { real_.KillTimer(handle); }
    std::uint32_t TimeMs() override { return real_.TimeMs(); }
    std::int64_t TimeNs() override { return real_.TimeNs(); }
    int MidiOutCount() override { return real_.MidiOutCount(); }
    bool MidiOutCaps(int id, std::string& name, int& technology) override {
        return real_.MidiOutCaps(id, name, technology);
    }
    int MidiInCount() override { return real_.MidiInCount(); }
    bool MidiInCaps(int id, std::string& name) override { return real_.MidiInCaps(id, name); }
    std::unique_ptr<TMidiOutDevice> OpenMidiOut(int id) override { return real_.OpenMidiOut(id); }

    std::size_t WakeCount() const { return wakeCount_.load(); }
    const std::vector<std::int64_t>& Wakes() const { return wakes_; }
    std::int64_t IntervalNs() const { return intervalNs_; }
    std::int64_t ThreadCpuNs() const {
        return clockKnown_.load() ? NowNs(timerClock_) - firstCpuNs_.load() : 0;
    }

  private:
    static void Trampoline(void* context) {
        auto* self = static_cast<TWatchedServices*>(context);
        const std::int64_t wake = NowNs();
        const std::size_t i = self->wakeCount_.fetch_add(1);
        if (i < self->wakes_.size()) self->wakes_[i] = wake;
        if (i == 0) {
            pthread_getcpuclockid(pthread_self(), &self->timerClock_);
            self->firstCpuNs_.store(NowNs(CLOCK_THREAD_CPUTIME_ID));
            self->clockKnown_.store(true);
        }
        if (self->stallEvery_ > 0 && i % static_cast<std::size_t>(self->stallEvery_) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        self->callback_(self->context_);
    }

    TMultimediaServices& real_;
    std::vector<std::int64_t> wakes_;
    int stallEvery_;
    std::atomic<std::size_t> wakeCount_{0};
    TTimerCallback callback_ = nullptr;
    void* context_ = nullptr;
    std::int64_t intervalNs_ = 0;
    std::atomic<std::int64_t> firstCpuNs_{0};
    std::atomic<bool> clockKnown_{false};
    clockid_t timerClock_{};
};

void Put(std::vector<std::uint8_t>& out, std::initializer_list<std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

constexpr int kProgram = 115;  // woodblock: a sharp attack, and silence again within 100 ms
constexpr int kNote = 76;

// Four tracks taking turns at one note a sixteenth, each note held for 10 ms of ticks; track 0
// carries the tempo. No reverb nor chorus, not even the soundfont's own sends (NRPN on its
// generators 15 and 16), so that each note starts from silence.
std::vector<std::uint8_t> MakeSong(int ppqn, int sixteenths) {
    std::vector<std::uint8_t> file = {'M',
                                      'T',
                                      'h',
                                      'd',
                                      0,
                                      0,
                                      0,
                                      6,
                                      0,
                                      1,
                                      0,
                                      4,
                                      static_cast<std::uint8_t>(ppqn >> 8),
                                      static_cast<std::uint8_t>(ppqn)};
    const std::uint32_t step = static_cast<std::uint32_t>(ppqn / 4);
    const std::uint32_t held = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(ppqn / 50));
    for (int track = 0; track < 4; ++track) {
        std::vector<std::uint8_t> body;
        if (track == 0)
            Put(body, {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20});  // 500000 us a quarter
        const auto channel = static_cast<std::uint8_t>(track);
        Put(body, {0x00, static_cast<std::uint8_t>(0xC0 | channel), kProgram});
        for (auto [controller, value] : std::initializer_list<std::pair<int, int>>{{91, 0},
                                                                                   {93, 0},
                                                                                   {99, 120},
                                                                                   {98, 15},
                                                                                   {38, 24},
                                                                                   {6, 56},
                                                                                   {99, 120},
                                                                                   {98, 16},
                                                                                   {38, 24},
                                                                                   {6, 56}}) {
            Put(body, {0x00, static_cast<std::uint8_t>(0xB0 | channel),
                       static_cast<std::uint8_t>(controller), static_cast<std::uint8_t>(value)});
        }
        std::uint32_t last = 0;
        for (int i = track; i < sixteenths; i += 4) {
            const std::uint32_t at = static_cast<std::uint32_t>(i) * step;
            AppendVarLen(body, at - last);
            Put(body, {static_cast<std::uint8_t>(0x90 | channel), kNote, 100});
            AppendVarLen(body, held);
            Put(body, {static_cast<std::uint8_t>(0x80 | channel), kNote, 0});
            last = at + held;
        }
        Put(body, {0x00, 0xFF, 0x2F, 0x00});
        Put(file, {'M', 'T', 'r', 'k'});
        AppendBE32(file, static_cast<std::uint32_t>(body.size()));
        file.insert(file.end(), body.begin(), body.end());
    }
    return file;
}

double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p / 100.0 * double(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// The peer: a thread that only sleeps on a grid of absolute deadlines, doing nothing. Its CPU
// time is what waking up that often costs on this machine.
class TIdlePeer {
  public:
    explicit TIdlePeer(std::int64_t periodNs) : periodNs_(periodNs), thread_([this] { Loop(); }) {}
    ~TIdlePeer() {
        quit_.store(true);
        thread_.join();
    }
    std::int64_t CpuNs() const { return cpuNs_.load(); }
    std::int64_t LongestGapNs() const { return longestGapNs_.load(); }

  private:
    void Loop() {
        const std::int64_t cpu0 = NowNs(CLOCK_THREAD_CPUTIME_ID);
        std::int64_t next = NowNs();
        std::int64_t last = 0;
        while (!quit_.load()) {
            next += periodNs_;
            timespec at{static_cast<time_t>(next / 1000000000LL),
                        static_cast<long>(next % 1000000000LL)};
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
            cpuNs_.store(NowNs(CLOCK_THREAD_CPUTIME_ID) - cpu0);
            const std::int64_t now = NowNs();
            if (last != 0) longestGapNs_.store(std::max(longestGapNs_.load(), now - last));
            last = now;
            if (now > next + periodNs_) next = now;  // no catching up after a stall
        }
    }
    std::int64_t periodNs_;
    std::atomic<bool> quit_{false};
    std::atomic<std::int64_t> cpuNs_{0};
    std::atomic<std::int64_t> longestGapNs_{0};
    std::thread thread_;
};

// Another process that keeps a core busy for as long as it lives; the scheduler may put it on any
// core, as it would a compiler or a browser.
pid_t StartSpinner() {
    const pid_t child = ::fork();
    if (child == 0) {
        volatile std::uint64_t x = 0;
        for (;;) x = x + 1;
    }
    if (child < 0) std::perror("fork");
    return child;
}

void StopSpinner(pid_t child) {
    if (child <= 0) return;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

void RunOnce(const char* label, int seconds, int ppqn, bool busy, bool stalls = false) {
    const int sixteenths = seconds * 8;  // 120 bpm: eight sixteenths a second
    const std::string wav = "/tmp/kelvoro-bench-playback-" + std::to_string(::getpid()) + ".wav";
    TSynthConfig config;
    config.Sink = ssWavFile;
    config.WavPath = wav;
    config.SampleRate = 48000;
    std::shared_ptr<TBuiltinSynth> synth;
    auto real = CreateRealServices([&] {
        synth = TBuiltinSynth::Create(config);
        return synth;
    });
    TWatchedServices watched(*real, static_cast<std::size_t>(seconds + 5) * 1000, stalls ? 250 : 0);
    std::int64_t timerCpuNs = 0, timerPeerCpuNs = 0, timerPeerGapNs = 0;
    double synthCpuMs = 0;
    std::int64_t synthPeerCpuNs = 0;
    int capped = 0;
    std::uint64_t dropped = 0;
    double latencyMs = 0;
    int periodFrames = 0;
    std::int64_t frameZeroNs = 0, playStartNs = 0;
    const pid_t spinner = busy ? StartSpinner() : -1;
    {
        TScopedServices scope(watched);
        TMidiData song;
        TMemoryStream stream(MakeSong(ppqn, sixteenths));
        song.LoadFromStream(stream);
        TTrackOutputs outputs;
        outputs.SetMidiData(&song);
        outputs.SetActive(true);  // opens the synthesizer and loads the woodblock
        TMidiPlayer player;
        player.SetTimerPeriod(1);
        player.SetTimerResolution(4);
        player.SetTrackOutputs(&outputs);
        std::atomic<bool> stopped{false};
        player.SetOnStop([&](void*) { stopped.store(true); });
        periodFrames = synth->PeriodFrames();
        latencyMs = static_cast<double>(synth->OutputLatencyNs()) / 1e6;
        auto timerPeer = std::make_unique<TIdlePeer>(4000000LL);
        auto synthPeer = std::make_unique<TIdlePeer>(
            static_cast<std::int64_t>(1e9 * synth->PeriodFrames() / synth->SampleRate()));
        // As in the game, the song starts a moment after the device opened; the WAV has begun.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const double synthCpu0 = synth->AudioThreadCpuMs();
        frameZeroNs = synth->FrameZeroNs();
        playStartNs = watched.TimeNs();
        player.SetPlay(true);
        // The song starts at the beginning of the millisecond the player read.
        playStartNs -= playStartNs % 1000000;
        while (!stopped.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        timerCpuNs = watched.ThreadCpuNs();
        synthCpuMs = synth->AudioThreadCpuMs() - synthCpu0;
        timerPeerCpuNs = timerPeer->CpuNs();
        timerPeerGapNs = timerPeer->LongestGapNs();
        synthPeerCpuNs = synthPeer->CpuNs();
        timerPeer.reset();
        synthPeer.reset();
        capped = player.CappedTicks();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the last note dies away
        dropped = synth->Dropped();
        outputs.SetActive(false);
    }
    StopSpinner(spinner);
    synth.reset();
    real.reset();  // the synthesizer goes with its services: the WAV file is complete

    int rate = 48000;
    const std::vector<float> left = test::ReadWavLeft(wav, rate);
    if (!std::getenv("KELVORO_BENCH_DEBUG")) std::filesystem::remove(wav);
    const std::vector<std::int64_t> onsets = test::FindOnsets(left, rate);
    // Each onset goes with the sixteenth nearest to it, the first onset placing the grid.
    std::vector<double> offsets, ideal;
    std::vector<bool> heard(static_cast<std::size_t>(sixteenths), false);
    const double firstMs = onsets.empty() ? 0 : static_cast<double>(onsets[0]) * 1000.0 / rate;
    for (std::int64_t frame : onsets) {
        const double ms = static_cast<double>(frame) * 1000.0 / rate;
        const long k = std::lround((ms - firstMs) / 125.0);
        if (k < 0 || k >= sixteenths || heard[static_cast<std::size_t>(k)]) continue;
        heard[static_cast<std::size_t>(k)] = true;
        ideal.push_back(static_cast<double>(k) * 125.0);
        offsets.push_back(ms - ideal.back());
    }
    std::string missing;
    for (int k = 0; k < sixteenths; ++k) {
        if (heard[static_cast<std::size_t>(k)]) continue;
        char number[16];
        std::snprintf(number, sizeof number, " %d", k);
        missing.append(number);
    }
    if (std::getenv("KELVORO_BENCH_DEBUG")) {
        std::printf("song start heard at %.3f ms of the WAV\n",
                    static_cast<double>(playStartNs + static_cast<std::int64_t>(latencyMs * 1e6) -
                                        frameZeroNs) /
                        1e6);
        for (std::size_t i = 0; i < onsets.size(); ++i) {
            const double ms = static_cast<double>(onsets[i]) * 1000.0 / rate +
                              static_cast<double>(frameZeroNs - playStartNs) / 1e6 - latencyMs;
            const double off = ms - 125.0 * std::round(ms / 125.0);
            if (i < 3 || std::fabs(off - 2) > 2)
                std::printf("onset %zu at %.3f ms of the song\n", i, ms);
        }
    }
    const double constant = Percentile(offsets, 50);
    std::vector<double> errors, absErrors, first, last;
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        const double e = offsets[i] - constant;
        errors.push_back(e);
        absErrors.push_back(std::fabs(e));
        if (ideal[i] < 10000) first.push_back(e);
        if (ideal[i] > (seconds - 10) * 1000.0) last.push_back(e);
    }
    // The constant on the services' clock: from the ideal time plus the output latency to the
    // onset found in the WAV (the attack up to the detector's threshold).
    const double constantOnClock =
        constant + static_cast<double>(frameZeroNs - playStartNs) / 1e6 - latencyMs;
    auto mean = [](const std::vector<double>& v) {
        double s = 0;
        for (double x : v) s += x;
        return v.empty() ? 0 : s / double(v.size());
    };

    std::vector<double> wake;
    const std::size_t wakes = std::min(watched.WakeCount(), watched.Wakes().size());
    std::int64_t gridIndex = -1, gridStart = 0, longestGap = 0;
    for (std::size_t i = 0; i < wakes; ++i) {
        const std::int64_t at = watched.Wakes()[i];
        if (i > 0) longestGap = std::max(longestGap, at - watched.Wakes()[i - 1]);
        if (i == 0)
            gridStart =
                at - (at % 1000000LL) + 50000LL - (at % 1000000LL < 50000LL ? 1000000LL : 0);
        gridIndex = std::max(gridIndex + 1, (at - gridStart) / watched.IntervalNs());
        wake.push_back(double(at - (gridStart + gridIndex * watched.IntervalNs())) / 1e6);
    }
    const double songMs = seconds * 1000.0;
    std::printf("== %s (%d s, PPQN %d, TimerResolution 4 ms, %d Hz, %d-frame periods)\n", label,
                seconds, ppqn, rate, periodFrames);
    std::printf("onsets: expected %d, found %zu; not found:%s; messages dropped %llu\n", sixteenths,
                onsets.size(), missing.empty() ? " none" : missing.c_str(),
                static_cast<unsigned long long>(dropped));
    std::printf(
        "onset error vs tempo map after the constant (ms): |err| p50 %.3f  p99 %.3f  max %.3f; "
        "signed min %.3f max %.3f\n",
        Percentile(absErrors, 50), Percentile(absErrors, 99), Percentile(absErrors, 100),
        Percentile(errors, 0), Percentile(errors, 100));
    std::printf(
        "the constant: output latency %.3f ms, then %.3f ms to the onset found in the WAV (the "
        "attack up to the threshold)\n",
        latencyMs, constantOnClock);
    std::printf("drift: mean error first 10 s %.3f ms, last 10 s %.3f ms\n", mean(first),
                mean(last));
    std::printf(
        "timer wake-up lateness vs its absolute grid (ms): p50 %.3f  p99 %.3f  max %.3f  (%zu "
        "ticks); longest gap between ticks %.3f ms; ticks capped %d\n",
        Percentile(wake, 50), Percentile(wake, 99), Percentile(wake, 100), wakes,
        double(longestGap) / 1e6, capped);
    std::printf(
        "timer thread CPU %.3f%% of a core; peer (bare 4 ms sleep loop) %.3f%%; ratio %.2f; "
        "peer's longest gap %.3f ms\n",
        100.0 * double(timerCpuNs) / 1e6 / songMs, 100.0 * double(timerPeerCpuNs) / 1e6 / songMs,
        timerPeerCpuNs > 0 ? double(timerCpuNs) / double(timerPeerCpuNs) : 0.0,
        double(timerPeerGapNs) / 1e6);
    std::printf(
        "synthesizer thread CPU %.3f%% of a core; peer (bare sleep loop on its period) %.3f%%; "
        "ratio %.2f\n",
        100.0 * synthCpuMs / songMs, 100.0 * double(synthPeerCpuNs) / 1e6 / songMs,
        synthPeerCpuNs > 0 ? synthCpuMs * 1e6 / double(synthPeerCpuNs) : 0.0);
}

}  // namespace
}  // namespace kelvoro

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(12, std::atoi(argv[1])) : 45;
    const int ppqn = argc > 2 ? std::max(4, std::atoi(argv[2])) : 480;
    kelvoro::RunOnce("idle", seconds, ppqn, false);
    kelvoro::RunOnce("other core busy", seconds, ppqn, true);
    kelvoro::RunOnce("timer thread held up 30 ms every second", seconds, ppqn, false, true);
    return 0;
}

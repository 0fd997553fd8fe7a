// Real-time playback figures: a song of sixteenth notes at 120 bpm on four tracks, played by the
// player on the real timer thread into a device that records when each message arrives. For every
// event, lateness two ways: against its ideal time from the tempo map, and against the earliest
// time the sending rule allows (the first whole millisecond whose tick is past the event's). Also
// the timer's own wake-up lateness, events lost or reordered, drift over the song and the CPU time
// of the timer thread. Runs once on an idle machine and once with another process spinning.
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
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/memory_stream.h"
#include "midi/midi_data.h"
#include "playback/player.h"
#include "playback/services.h"
#include "playback/track_outputs.h"

namespace kelvoro {
namespace {

std::int64_t NowNs(clockid_t clock = CLOCK_MONOTONIC) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

struct TSent {
    std::int64_t Ns;
    std::uint32_t Message;
};

// The real timer and clock; a device that only records. Storage is reserved up front so the timer
// thread never allocates.
class TRecordingServices : public TMultimediaServices {
  public:
    TRecordingServices(TMultimediaServices& real, std::size_t capacity, std::size_t ticks)
        : real_(real), sent_(capacity), wakes_(ticks) {}

    int MinTimerPeriod() override { return real_.MinTimerPeriod(); }
    bool BeginTimerPeriod(int ms) override { return real_.BeginTimerPeriod(ms); }
    void EndTimerPeriod(int ms) override { real_.EndTimerPeriod(ms); }
    TTimerHandle SetPeriodicTimer(int intervalMs, TTimerCallback callback, void* context) override {
        callback_ = callback;
        context_ = context;
        intervalNs_ = intervalMs * 1000000LL;
        return real_.SetPeriodicTimer(intervalMs, &TRecordingServices::Trampoline, this);
    }
    void KillTimer(TTimerHandle handle) override { real_.KillTimer(handle); }
    std::uint32_t TimeMs() override {
        const std::uint32_t now = real_.TimeMs();
        if (!startTaken_) {
            startMs_ = now;
            startTaken_ = true;
        }
        return now;
    }
    int MidiOutCount() override { return 1; }
    bool MidiOutCaps(int, std::string& name, int& technology) override {
        name = "Recorder";
        technology = kModSoftwareSynth;
        return true;
    }
    int MidiInCount() override { return 0; }
    bool MidiInCaps(int, std::string&) override { return false; }
    std::unique_ptr<TMidiOutDevice> OpenMidiOut(int) override {
        return std::make_unique<TRecorder>(*this);
    }

    std::size_t SentCount() const { return sentCount_.load(); }
    const std::vector<TSent>& Sent() const { return sent_; }
    std::size_t WakeCount() const { return wakeCount_.load(); }
    const std::vector<std::int64_t>& Wakes() const { return wakes_; }
    std::int64_t IntervalNs() const { return intervalNs_; }
    std::uint32_t StartMs() const { return startMs_; }
    // CPU time the timer thread has used since its first tick of this run.
    std::int64_t ThreadCpuNs() const {
        return clockKnown_.load() ? NowNs(timerClock_) - firstCpuNs_.load() : 0;
    }
    void Arm() { startTaken_ = false; }

  private:
    class TRecorder : public TMidiOutDevice {
      public:
        explicit TRecorder(TRecordingServices& owner) : owner_(owner) {}
        void ShortMsg(std::uint32_t message) override {
            const std::size_t i = owner_.sentCount_.fetch_add(1);
            if (i < owner_.sent_.size()) owner_.sent_[i] = {NowNs(), message};
        }
        void Reset() override {}

      private:
        TRecordingServices& owner_;
    };

    static void Trampoline(void* context) {
        auto* self = static_cast<TRecordingServices*>(context);
        const std::int64_t wake = NowNs();
        const std::size_t i = self->wakeCount_.fetch_add(1);
        const std::int64_t cpu = i == 0 ? NowNs(CLOCK_THREAD_CPUTIME_ID) : 0;
        if (i < self->wakes_.size()) self->wakes_[i] = wake;
        if (i == 0) {
            pthread_getcpuclockid(pthread_self(), &self->timerClock_);
            self->firstCpuNs_.store(cpu);
            self->clockKnown_.store(true);
        }
        self->callback_(self->context_);
    }

    TMultimediaServices& real_;
    std::vector<TSent> sent_;
    std::atomic<std::size_t> sentCount_{0};
    std::vector<std::int64_t> wakes_;
    std::atomic<std::size_t> wakeCount_{0};
    TTimerCallback callback_ = nullptr;
    void* context_ = nullptr;
    std::int64_t intervalNs_ = 0;
    bool startTaken_ = true;
    std::uint32_t startMs_ = 0;
    std::atomic<std::int64_t> firstCpuNs_{0};
    std::atomic<bool> clockKnown_{false};
    clockid_t timerClock_{};
};

void Put(std::vector<std::uint8_t>& out, std::initializer_list<std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

void PutVarLen(std::vector<std::uint8_t>& out, std::uint32_t value) {
    std::uint8_t buffer[5];
    int n = 0;
    buffer[n++] = value & 0x7F;
    while ((value >>= 7) != 0) buffer[n++] = static_cast<std::uint8_t>((value & 0x7F) | 0x80);
    while (n > 0) out.push_back(buffer[--n]);
}

void PutBE32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    Put(out, {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
              static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
}

// Four tracks of sixteenth notes, each note held for half its length; track 0 carries the tempo.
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
    for (int track = 0; track < 4; ++track) {
        std::vector<std::uint8_t> body;
        if (track == 0)
            Put(body, {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20});  // 500000 us a quarter
        const auto channel = static_cast<std::uint8_t>(track);
        for (int i = 0; i < sixteenths; ++i) {
            const auto note = static_cast<std::uint8_t>(48 + 12 * track + i % 12);
            PutVarLen(body, i == 0 ? 0 : step - step / 2);
            Put(body, {static_cast<std::uint8_t>(0x90 | channel), note, 100});
            PutVarLen(body, step / 2);
            Put(body, {static_cast<std::uint8_t>(0x80 | channel), note, 0});
        }
        Put(body, {0x00, 0xFF, 0x2F, 0x00});
        Put(file, {'M', 'T', 'r', 'k'});
        PutBE32(file, static_cast<std::uint32_t>(body.size()));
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

// The peer: a thread that only sleeps on the same 4 ms grid of absolute deadlines, doing nothing.
// Its CPU time is what waking up 250 times a second costs on this machine.
class TIdlePeer {
  public:
    TIdlePeer() : thread_([this] { Loop(); }) {}
    ~TIdlePeer() {
        quit_.store(true);
        thread_.join();
    }
    std::int64_t CpuNs() const { return cpuNs_.load(); }
    std::int64_t LongestGapNs() const { return longestGapNs_.load(); }
    int GapsOver20() const { return gapsOver20_.load(); }

  private:
    void Loop() {
        const std::int64_t cpu0 = NowNs(CLOCK_THREAD_CPUTIME_ID);
        std::int64_t next = NowNs();
        while (!quit_.load()) {
            next += 4000000LL;
            timespec at{static_cast<time_t>(next / 1000000000LL),
                        static_cast<long>(next % 1000000000LL)};
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
            cpuNs_.store(NowNs(CLOCK_THREAD_CPUTIME_ID) - cpu0);
            const std::int64_t now = NowNs();
            if (last_ != 0) {
                longestGapNs_.store(std::max(longestGapNs_.load(), now - last_));
                if (now - last_ > 20000000LL) gapsOver20_.fetch_add(1);
            }
            last_ = now;
            if (now > next + 4000000LL) next = now;  // no catching up after a stall
        }
    }
    std::atomic<bool> quit_{false};
    std::atomic<std::int64_t> cpuNs_{0};
    std::atomic<std::int64_t> longestGapNs_{0};
    std::atomic<int> gapsOver20_{0};
    std::int64_t last_ = 0;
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

void RunOnce(const char* label, int seconds, int ppqn, bool busy) {
    const int sixteenths = seconds * 8;  // 120 bpm: eight sixteenths a second
    const std::size_t expected = static_cast<std::size_t>(sixteenths) * 2 * 4;
    TMultimediaServices& real = MultimediaServices();
    TRecordingServices recording(real, expected + 1024,
                                 static_cast<std::size_t>(seconds + 5) * 1000);
    const pid_t spinner = busy ? StartSpinner() : -1;
    {
        TScopedServices scope(recording);
        TMidiData song;
        TMemoryStream stream(MakeSong(ppqn, sixteenths));
        song.LoadFromStream(stream);
        TTrackOutputs outputs;
        outputs.SetMidiData(&song);
        outputs.SetActive(true);
        TMidiPlayer player;
        player.SetTimerPeriod(1);
        player.SetTimerResolution(4);
        player.SetTrackOutputs(&outputs);
        std::atomic<bool> stopped{false};
        player.SetOnStop([&](void*) { stopped.store(true); });
        recording.Arm();
        const std::size_t beforeStart = recording.SentCount();
        auto peer = std::make_unique<TIdlePeer>();
        player.SetPlay(true);
        while (!stopped.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::int64_t cpuNs = recording.ThreadCpuNs();
        const std::int64_t peerCpuNs = peer->CpuNs();
        const std::int64_t peerGapNs = peer->LongestGapNs();
        const int peerGaps = peer->GapsOver20();
        peer.reset();
        StopSpinner(spinner);

        // Expected sequence and ideal times, from the song itself.
        struct TIdeal {
            double Ms;
            std::int32_t Tick;
            std::uint32_t Message;
        };
        std::vector<std::vector<TIdeal>> perChannel(4);
        for (int t = 0; t < song.TrackCount(); ++t) {
            const TMidiTrackStream* track = song.Track(t);
            for (int e = 0; e < track->EventCount(); ++e) {
                const TMidiEvent& ev = *track->Event(e);
                if (ev.Data.Status >= 0xF0 || (ev.Data.Status & 0xF0) < 0x80 ||
                    (ev.Data.Status & 0xF0) > 0x90)
                    continue;
                perChannel[ev.Data.Status & 0x0F].push_back(
                    {ev.Time * 500.0 / ppqn, ev.Time,
                     PackShortMsg(ev.Data.Status, ev.Data.Data1, ev.Data.Data2)});
            }
        }
        const std::size_t sentCount = std::min(recording.SentCount(), recording.Sent().size());
        std::vector<std::size_t> next(4, 0);
        std::vector<double> lateness;
        std::vector<double> latenessFirst, latenessLast, overRule;
        std::size_t reordered = 0, extra = 0;
        const double startMs = recording.StartMs();
        for (std::size_t i = beforeStart; i < sentCount; ++i) {
            const TSent& s = recording.Sent()[i];
            const int kind = s.Message & 0xF0;
            if (kind != 0x80 && kind != 0x90) continue;
            if ((s.Message & 0xFF0000) == 0 && kind == 0x80 &&
                next[s.Message & 0x0F] >= perChannel[s.Message & 0x0F].size()) {
                ++extra;  // note-offs of the final AllNotesOff, if any
                continue;
            }
            auto& expectedList = perChannel[s.Message & 0x0F];
            std::size_t& k = next[s.Message & 0x0F];
            if (k >= expectedList.size() || expectedList[k].Message != s.Message) {
                ++reordered;
                continue;
            }
            const double late = double(s.Ns) / 1e6 - (startMs + expectedList[k].Ms);
            lateness.push_back(late);
            // The earliest the rules allow: the whole millisecond of song time whose tick is past
            // the event's tick (an event at the current tick waits for the next move).
            const double allowedMs = std::ceil((expectedList[k].Tick + 1) * 500.0 / ppqn);
            overRule.push_back(double(s.Ns) / 1e6 - (startMs + allowedMs));
            if (expectedList[k].Ms < 10000) latenessFirst.push_back(late);
            if (expectedList[k].Ms > (seconds - 10) * 1000.0) latenessLast.push_back(late);
            ++k;
        }
        std::size_t delivered = 0;
        for (std::size_t c = 0; c < 4; ++c) delivered += next[c];

        std::vector<double> wake;
        const std::size_t wakes = std::min(recording.WakeCount(), recording.Wakes().size());
        // Against the timer's own grid; a tick that came too late to be taken is skipped, not
        // counted.
        std::int64_t gridIndex = -1;
        std::int64_t gridStart = 0;
        std::int64_t longestGap = 0;
        int gapsOver20 = 0;
        for (std::size_t i = 0; i < wakes; ++i) {
            const std::int64_t at = recording.Wakes()[i];
            if (i > 0) {
                const std::int64_t gap = at - recording.Wakes()[i - 1];
                longestGap = std::max(longestGap, gap);
                gapsOver20 += gap > 20000000LL ? 1 : 0;
            }
            if (i == 0)
                gridStart =
                    at - (at % 1000000LL) + 50000LL - (at % 1000000LL < 50000LL ? 1000000LL : 0);
            gridIndex = std::max(gridIndex + 1, (at - gridStart) / recording.IntervalNs());
            wake.push_back(double(at - (gridStart + gridIndex * recording.IntervalNs())) / 1e6);
        }
        auto mean = [](const std::vector<double>& v) {
            double s = 0;
            for (double x : v) s += x;
            return v.empty() ? 0 : s / double(v.size());
        };
        const double songMs = seconds * 1000.0;
        std::printf("== %s (%d s, PPQN %d, TimerResolution 4 ms)\n", label, seconds, ppqn);
        std::printf(
            "events: expected %zu, delivered in order %zu, lost %zu, reordered %zu, extra %zu\n",
            expected, delivered, expected - std::min(expected, delivered), reordered, extra);
        std::printf("lateness vs tempo map (ms): p50 %.3f  p99 %.3f  max %.3f  min %.3f\n",
                    Percentile(lateness, 50), Percentile(lateness, 99), Percentile(lateness, 100),
                    Percentile(lateness, 0));
        std::printf(
            "lateness vs the earliest time the sending rule allows (ms): p50 %.3f  p99 %.3f  max "
            "%.3f\n",
            Percentile(overRule, 50), Percentile(overRule, 99), Percentile(overRule, 100));
        std::printf(
            "timer wake-up lateness vs its absolute grid (ms): p50 %.3f  p99 %.3f  max %.3f  (%zu "
            "ticks)\n",
            Percentile(wake, 50), Percentile(wake, 99), Percentile(wake, 100), wakes);
        std::printf("longest gap between two ticks %.3f ms; gaps over 20 ms: %d\n",
                    double(longestGap) / 1e6, gapsOver20);
        std::printf("drift: mean lateness first 10 s %.3f ms, last 10 s %.3f ms\n",
                    mean(latenessFirst), mean(latenessLast));
        std::printf("timer thread CPU: %.1f ms over %.0f s = %.3f%% of a core; ticks capped: %d\n",
                    cpuNs / 1e6, songMs / 1000, 100.0 * double(cpuNs) / 1e6 / songMs,
                    player.CappedTicks());
        std::printf(
            "peer (a bare 4 ms sleep loop, same run): %.3f%% of a core; ratio timer/peer %.2f; "
            "its longest gap %.3f ms, gaps over 20 ms: %d\n",
            100.0 * double(peerCpuNs) / 1e6 / songMs,
            peerCpuNs > 0 ? double(cpuNs) / double(peerCpuNs) : 0.0, double(peerGapNs) / 1e6,
            peerGaps);
        outputs.SetActive(false);
    }
}

}  // namespace
}  // namespace kelvoro

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(12, std::atoi(argv[1])) : 45;
    const int ppqn = argc > 2 ? std::max(4, std::atoi(argv[2])) : 480;
    kelvoro::RunOnce("idle", seconds, ppqn, false);
    kelvoro::RunOnce("other core busy", seconds, ppqn, true);
    return 0;
}

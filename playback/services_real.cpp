// The real multimedia services: a timer thread on absolute CLOCK_MONOTONIC deadlines, the built-in
// FluidSynth synthesizer as device 0 (and as the system's default output, id -1), and the ALSA
// sequencer's writable ports of other clients as devices 1.. . Nothing here fails a start: without
// ALSA the built-in synthesizer is the only device, without a sound card it plays into a null sink.

#include <alsa/asoundlib.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/settings_store.h"
#include "playback/builtin_synth.h"
#include "playback/monotonic_clock.h"
#include "playback/services.h"

namespace kelvoro {
namespace {

constexpr const char* kBuiltinName = "Kelvoro Synthesizer";
constexpr const char* kMidiKey = "Software\\Fernwick\\Kelvoro\\Midi";

// The first deadline goes just past the start of a millisecond of the clock that TimeMs reads: a
// tick then reads a millisecond that has only just begun, and the song time it measures lags real
// time by microseconds instead of up to a whole millisecond.
std::int64_t FirstDeadline(std::int64_t earliestNs) {
    constexpr std::int64_t kMs = 1000000LL;
    constexpr std::int64_t kPastTheMs = 50000LL;
    return (earliestNs + kMs - 1) / kMs * kMs + kPastTheMs;
}

// Periodic timers served by one thread. Each timer fires on its own grid of absolute deadlines, so
// late wake-ups do not add up to drift; deadlines missed entirely (a suspend, a stalled machine)
// are skipped rather than fired in a burst.
class TTimerThread {
  public:
    TTimerThread() = default;
    ~TTimerThread() {
        {
            TMutexLock lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    TTimerThread(const TTimerThread&) = delete;
    TTimerThread& operator=(const TTimerThread&) = delete;

    TTimerHandle Start(int intervalMs, TTimerCallback callback, void* context) {
        if (intervalMs <= 0 || callback == nullptr) return 0;
        TMutexLock lock(mutex_);
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            TSlot& slot = slots_[i];
            if (slot.Live.load(std::memory_order_relaxed) || running_ == static_cast<int>(i))
                continue;
            slot.IntervalNs = static_cast<std::int64_t>(intervalMs) * 1000000LL;
            slot.Callback = callback;
            slot.Context = context;
            slot.DeadlineNs = FirstDeadline(MonotonicNs() + slot.IntervalNs);
            const int generation = (slot.Generation.load(std::memory_order_relaxed) + 1) % 1000000;
            slot.Generation.store(generation, std::memory_order_relaxed);
            slot.Live.store(true, std::memory_order_release);
            if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
            wake_.notify_all();
            return HandleOf(i, generation);
        }
        return 0;
    }

    void Kill(TTimerHandle handle) {
        if (handle <= 0) return;
        const auto index = static_cast<std::size_t>((handle - 1) % kSlots);
        const int generation = (handle - 1) / kSlots;
        TSlot& slot = slots_[index];
        if (std::this_thread::get_id() == timerThreadId_.load(std::memory_order_acquire)) {
            // From inside a callback: the loop sees it before the timer could fire again.
            if (slot.Generation.load(std::memory_order_relaxed) == generation) {
                slot.Live.store(false, std::memory_order_release);
            }
            return;
        }
        TMutexLock lock(mutex_);
        if (slot.Generation.load(std::memory_order_relaxed) != generation) return;
        slot.Live.store(false, std::memory_order_release);
        while (running_ == static_cast<int>(index)) lock.Wait(done_);
    }

  private:
    static constexpr int kSlots = 16;
    struct TSlot {
        std::atomic<bool> Live{false};
        std::int64_t IntervalNs = 0;
        std::int64_t DeadlineNs = 0;
        TTimerCallback Callback = nullptr;
        void* Context = nullptr;
        std::atomic<int> Generation{0};
    };

    static TTimerHandle HandleOf(std::size_t index, int generation) {
        return generation * kSlots + static_cast<int>(index) + 1;
    }

    void Loop() {
        timerThreadId_.store(std::this_thread::get_id(), std::memory_order_release);
        // Wake within a microsecond of the deadline instead of the default 50 us of slack.
        prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
        // A real-time class when the user may have one; ordinary scheduling otherwise.
        sched_param param{};
        param.sched_priority = 10;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);

        TMutexLock lock(mutex_);
        while (!quit_) {
            std::int64_t next = std::numeric_limits<std::int64_t>::max();
            for (const TSlot& slot : slots_) {
                if (slot.Live.load(std::memory_order_acquire))
                    next = std::min(next, slot.DeadlineNs);
            }
            if (next == std::numeric_limits<std::int64_t>::max()) {
                lock.Wait(wake_);
                continue;
            }
            lock.Unlock();
            SleepUntil(next);
            lock.Lock();
            const std::int64_t now = MonotonicNs();
            for (std::size_t i = 0; i < slots_.size() && !quit_; ++i) {
                TSlot& slot = slots_[i];
                if (!slot.Live.load(std::memory_order_acquire) || slot.DeadlineNs > now) continue;
                running_ = static_cast<int>(i);
                TTimerCallback callback = slot.Callback;
                void* context = slot.Context;
                lock.Unlock();
                callback(context);
                lock.Lock();
                running_ = -1;
                done_.notify_all();
                while (slot.DeadlineNs <= now) slot.DeadlineNs += slot.IntervalNs;
            }
        }
    }

    // A slot's fields are written under mutex_ while it is not live; Live and Generation are
    // atomics, read without it by Kill on the timer thread.
    std::array<TSlot, kSlots> slots_;
    TMutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    int running_ GUARDED_BY(mutex_) = -1;
    bool quit_ GUARDED_BY(mutex_) = false;
    std::atomic<std::thread::id> timerThreadId_{};
    std::thread thread_;
};

int TechnologyOf(unsigned type) {
    if (type & (SND_SEQ_PORT_TYPE_SYNTH | SND_SEQ_PORT_TYPE_DIRECT_SAMPLE |
                SND_SEQ_PORT_TYPE_SAMPLE | SND_SEQ_PORT_TYPE_SYNTHESIZER)) {
        return (type & SND_SEQ_PORT_TYPE_SOFTWARE) ? kModSoftwareSynth : kModSynth;
    }
    return kModMidiPort;
}

struct TAlsaPort {
    int Client = 0;
    int Port = 0;
    std::string Name;
    int Technology = kModMidiPort;
};

struct TAlsaPorts {
    std::vector<TAlsaPort> Outputs;
    std::vector<TAlsaPort> Inputs;
};

TAlsaPorts EnumerateAlsa() {
    TAlsaPorts ports;
    snd_seq_t* seq = nullptr;
    if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_OUTPUT, SND_SEQ_NONBLOCK) < 0) return ports;
    const int self = snd_seq_client_id(seq);
    snd_seq_client_info_t* client = nullptr;
    snd_seq_port_info_t* port = nullptr;
    snd_seq_client_info_malloc(&client);
    snd_seq_port_info_malloc(&port);
    if (client != nullptr && port != nullptr) {
        snd_seq_client_info_set_client(client, -1);
        while (snd_seq_query_next_client(seq, client) >= 0) {
            const int id = snd_seq_client_info_get_client(client);
            if (id == SND_SEQ_CLIENT_SYSTEM || id == self) continue;
            snd_seq_port_info_set_client(port, id);
            snd_seq_port_info_set_port(port, -1);
            while (snd_seq_query_next_port(seq, port) >= 0) {
                const unsigned caps = snd_seq_port_info_get_capability(port);
                if (caps & SND_SEQ_PORT_CAP_NO_EXPORT) continue;
                TAlsaPort entry{
                    id, snd_seq_port_info_get_port(port),
                    std::string(snd_seq_port_info_get_name(port)).substr(0, kMaxDeviceNameLength),
                    TechnologyOf(snd_seq_port_info_get_type(port))};
                const unsigned out = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
                const unsigned in = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
                if ((caps & out) == out) ports.Outputs.push_back(entry);
                if ((caps & in) == in) ports.Inputs.push_back(entry);
            }
        }
    }
    snd_seq_port_info_free(port);
    snd_seq_client_info_free(client);
    snd_seq_close(seq);
    return ports;
}

// One ALSA sequencer client per open device, connected to the chosen port, with a queue of its
// own on a real-time timer: events sent ahead carry their time and the kernel delivers them then;
// events for now go out directly. The client is non-blocking, so the timer thread never waits on
// the kernel: an event the kernel cannot take now is dropped and counted. What went into the
// queue is kept beside it too, so that a cancel or a change of tempo can take it back out of the
// kernel and send on what must still go.
class TAlsaDevice : public TMidiOutDevice {
  public:
    static std::unique_ptr<TMidiOutDevice> Open(const TAlsaPort& target) {
        snd_seq_t* seq = nullptr;
        if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_OUTPUT, SND_SEQ_NONBLOCK) < 0)
            return nullptr;
        snd_seq_set_client_name(seq, "Kelvoro");
        const int port = snd_seq_create_simple_port(
            seq, "Kelvoro Out", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
            SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
        if (port < 0 || snd_seq_connect_to(seq, port, target.Client, target.Port) < 0) {
            snd_seq_close(seq);
            return nullptr;
        }
        return std::make_unique<TAlsaDevice>(seq, port, StartQueue(seq));
    }
    TAlsaDevice(snd_seq_t* seq, int port, int queue)
        : seq_(seq), port_(port), queue_(queue), queueStartNs_(MonotonicNs()) {}
    TAlsaDevice(const TAlsaDevice&) = delete;
    TAlsaDevice& operator=(const TAlsaDevice&) = delete;
    ~TAlsaDevice() override {
        if (queue_ >= 0) {
            RemoveQueued(-1);
            snd_seq_free_queue(seq_, queue_);
        }
        snd_seq_close(seq_);
    }

    void ShortMsg(std::uint32_t message) override {
        snd_seq_event_t ev;
        if (!Build(message, ev)) return;
        snd_seq_ev_set_direct(&ev);
        Output(ev);
    }
    std::uint64_t Dropped() const override { return dropped_.load(std::memory_order_relaxed); }

    bool Timed() const override { return queue_ >= 0; }
    void ShortMsgAt(std::uint32_t message, std::int64_t atNs, int source) override {
        if (queue_ < 0) {
            ShortMsg(message);
            return;
        }
        Queue(message, atNs, source);
        Keep({atNs, message, source});
    }
    void CancelPending(int source) override { TakeBack(source, INT64_MAX, 1.0); }
    void Retime(int source, std::int64_t pivotNs, double factor) override {
        TakeBack(source, pivotNs, factor);
    }

    void Reset() override {
        if (queue_ >= 0) RemoveQueued(-1);
        kept_ = 0;
        for (std::uint8_t channel = 0; channel < 16; ++channel) {
            const auto status = static_cast<std::uint8_t>(0xB0 | channel);
            ShortMsg(PackShortMsg(status, 120, 0));  // all sound off
            ShortMsg(PackShortMsg(status, 121, 0));  // reset all controllers
            ShortMsg(PackShortMsg(status, 123, 0));  // all notes off
        }
    }

  private:
    struct TKept {
        std::int64_t AtNs;
        std::uint32_t Message;
        int Source;
    };
    static constexpr std::size_t kKept = 2048;
    // Events whose time may not have come when they are taken back: what is older is delivered.
    static constexpr std::int64_t kDeliveredNs = 5'000'000;

    // A queue on the high-resolution timer where the kernel has one (the default system timer
    // ticks in whole jiffies); -1 when there is no queue to be had.
    static int StartQueue(snd_seq_t* seq) {
        const int queue = snd_seq_alloc_named_queue(seq, "Kelvoro");
        if (queue < 0) return -1;
        snd_seq_queue_timer_t* timer = nullptr;
        snd_timer_id_t* id = nullptr;
        if (snd_seq_queue_timer_malloc(&timer) == 0 && snd_timer_id_malloc(&id) == 0 &&
            snd_seq_get_queue_timer(seq, queue, timer) == 0) {
            snd_timer_id_set_class(id, SND_TIMER_CLASS_GLOBAL);
            snd_timer_id_set_sclass(id, SND_TIMER_SCLASS_NONE);
            snd_timer_id_set_card(id, -1);
            snd_timer_id_set_device(id, SND_TIMER_GLOBAL_HRTIMER);
            snd_timer_id_set_subdevice(id, 0);
            snd_seq_queue_timer_set_id(timer, id);
            snd_seq_set_queue_timer(seq, queue, timer);  // the system timer stays on failure
        }
        snd_timer_id_free(id);
        snd_seq_queue_timer_free(timer);
        if (snd_seq_start_queue(seq, queue, nullptr) < 0) {
            snd_seq_free_queue(seq, queue);
            return -1;
        }
        snd_seq_drain_output(seq);
        return queue;
    }

    bool Build(std::uint32_t message, snd_seq_event_t& ev) const {
        const auto status = static_cast<std::uint8_t>(message & 0xFF);
        const auto channel = static_cast<std::uint8_t>(status & 0x0F);
        const auto data1 = static_cast<std::uint8_t>((message >> 8) & 0x7F);
        const auto data2 = static_cast<std::uint8_t>((message >> 16) & 0x7F);
        snd_seq_ev_clear(&ev);
        switch (status & 0xF0) {
            case 0x80:
                snd_seq_ev_set_noteoff(&ev, channel, data1, data2);
                break;
            case 0x90:
                snd_seq_ev_set_noteon(&ev, channel, data1, data2);
                break;
            case 0xA0:
                snd_seq_ev_set_keypress(&ev, channel, data1, data2);
                break;
            case 0xB0:
                snd_seq_ev_set_controller(&ev, channel, data1, data2);
                break;
            case 0xC0:
                snd_seq_ev_set_pgmchange(&ev, channel, data1);
                break;
            case 0xD0:
                snd_seq_ev_set_chanpress(&ev, channel, data1);
                break;
            case 0xE0:
                snd_seq_ev_set_pitchbend(&ev, channel, (data1 | (data2 << 7)) - 8192);
                break;
            default:
                return false;
        }
        snd_seq_ev_set_source(&ev, port_);
        snd_seq_ev_set_subs(&ev);
        return true;
    }

    void Output(snd_seq_event_t& ev) {
        if (snd_seq_event_output_direct(seq_, &ev) < 0)
            dropped_.fetch_add(1, std::memory_order_relaxed);
    }

    void Queue(std::uint32_t message, std::int64_t atNs, int source) {
        snd_seq_event_t ev;
        if (!Build(message, ev)) return;
        // The queue's real time started with it; a time already past goes out at once.
        const std::int64_t queueNs = std::max<std::int64_t>(atNs - queueStartNs_, 0);
        snd_seq_real_time_t at{static_cast<unsigned>(queueNs / 1000000000LL),
                               static_cast<unsigned>(queueNs % 1000000000LL)};
        snd_seq_ev_schedule_real(&ev, queue_, 0, &at);
        ev.tag = static_cast<unsigned char>(source & 0xFF);
        Output(ev);
    }

    void Keep(const TKept& event) {
        if (kept_ == kKept) Prune(MonotonicNs() - kDeliveredNs);
        if (kept_ < kKept) kept_events_[kept_++] = event;
    }
    void Prune(std::int64_t beforeNs) {
        std::size_t n = 0;
        for (std::size_t i = 0; i < kept_; ++i) {
            if (kept_events_[i].AtNs >= beforeNs) kept_events_[n++] = kept_events_[i];
        }
        kept_ = n;
    }

    // Takes source's events (-1: every event) out of the kernel's queue. On the stack: a cancel may
    // come from the timer thread.
    void RemoveQueued(int source) {
        snd_seq_remove_events_t* remove = nullptr;
        snd_seq_remove_events_alloca(&remove);
        unsigned condition = SND_SEQ_REMOVE_OUTPUT;
        if (source >= 0) {
            condition |= SND_SEQ_REMOVE_TAG_MATCH;
            snd_seq_remove_events_set_tag(remove, source & 0xFF);
        }
        snd_seq_remove_events_set_condition(remove, condition);
        snd_seq_remove_events_set_queue(remove, queue_);
        snd_seq_remove_events(seq_, remove);
    }

    // Source's events go back out of the kernel: from pivotNs on they are sent again stretched by
    // factor; before it, note-ons are dropped and the rest goes out now.
    void TakeBack(int source, std::int64_t pivotNs, double factor) {
        if (queue_ < 0) return;
        RemoveQueued(source);
        const std::int64_t now = MonotonicNs();
        std::size_t n = 0;
        for (std::size_t i = 0; i < kept_; ++i) {
            const TKept event = kept_events_[i];
            if (event.Source != source || event.AtNs < now - kDeliveredNs) {
                if (event.Source != source) kept_events_[n++] = event;
                continue;
            }
            if (event.AtNs >= pivotNs) {
                const std::int64_t at = RetimedNs(event.AtNs, pivotNs, factor);
                Queue(event.Message, at, source);
                kept_events_[n++] = {at, event.Message, source};
            } else if (!IsNoteOnMessage(event.Message)) {
                ShortMsg(event.Message);
            }
        }
        kept_ = n;
    }

    snd_seq_t* seq_;
    int port_;
    int queue_;
    std::int64_t queueStartNs_;
    std::atomic<std::uint64_t> dropped_{0};
    std::array<TKept, kKept> kept_events_{};
    std::size_t kept_ = 0;
};

// The built-in synthesizer as the settings describe it.
std::shared_ptr<TBuiltinSynth> SynthFromSettings() {
    TSynthConfig config;
    config.SoundFont = RegReadString(rrCurrentUser, kMidiKey, "SoundFont", "");
    config.WavPath = RegReadString(rrCurrentUser, kMidiKey, "SynthWavFile", "");
    config.Sink = config.WavPath.empty() ? ssAudio : ssWavFile;
    return TBuiltinSynth::Create(config);
}

class TRealServices : public TMultimediaServices {
  public:
    explicit TRealServices(TSynthFactory makeSynth) : makeSynth_(std::move(makeSynth)) {}
    ~TRealServices() override {
        if (loader_.joinable()) loader_.join();
    }
    TRealServices(const TRealServices&) = delete;
    TRealServices& operator=(const TRealServices&) = delete;

    int MinTimerPeriod() override { return 1; }
    // The timer thread always runs at its finest resolution; there is nothing to request.
    bool BeginTimerPeriod(int ms) override { return ms >= 1; }
    void EndTimerPeriod(int) override {}
    TTimerHandle SetPeriodicTimer(int intervalMs, TTimerCallback callback, void* context) override {
        return timer_.Start(intervalMs, callback, context);
    }
    void KillTimer(TTimerHandle handle) override { timer_.Kill(handle); }
    std::uint32_t TimeMs() override {
        return static_cast<std::uint32_t>(MonotonicNs() / 1000000LL);
    }
    std::int64_t TimeNs() override { return MonotonicNs(); }

    int MidiOutCount() override { return 1 + static_cast<int>(Alsa().Outputs.size()); }
    bool MidiOutCaps(int id, std::string& name, int& technology) override {
        if (id == 0) {
            name = kBuiltinName;
            technology = kModSoftwareSynth;
            return true;
        }
        const auto& outputs = Alsa().Outputs;
        if (id < 1 || id > static_cast<int>(outputs.size())) return false;
        name = outputs[static_cast<std::size_t>(id - 1)].Name;
        technology = outputs[static_cast<std::size_t>(id - 1)].Technology;
        return true;
    }
    int MidiInCount() override { return static_cast<int>(Alsa().Inputs.size()); }
    bool MidiInCaps(int id, std::string& name) override {
        const auto& inputs = Alsa().Inputs;
        if (id < 0 || id >= static_cast<int>(inputs.size())) return false;
        name = inputs[static_cast<std::size_t>(id)].Name;
        return true;
    }
    std::unique_ptr<TMidiOutDevice> OpenMidiOut(int id) override {
        if (id == 0 || id == kMidiMapper) {
            TBuiltinSynth* synth = Synth();
            return synth != nullptr ? synth->Open() : nullptr;
        }
        const auto& outputs = Alsa().Outputs;
        if (id < 1 || id > static_cast<int>(outputs.size())) return nullptr;
        return TAlsaDevice::Open(outputs[static_cast<std::size_t>(id - 1)]);
    }

    void PreloadBuiltinSynth() override {
        TMutexLock lock(synthLock_);
        if (loader_.joinable()) return;
        loader_ = std::thread([this] { Load(); });
    }
    bool BuiltinSynthReady() override {
        TMutexLock lock(synthLock_);
        return loaded_;
    }
    std::string SoundFontProblem() override {
        std::shared_ptr<TBuiltinSynth> synth;
        {
            TMutexLock lock(synthLock_);
            synth = synth_;
        }
        return synth ? synth->SoundFontProblem() : std::string();
    }
    void SetOnSoundFontProblem(std::function<void(const std::string&)> handler) override {
        TMutexLock lock(synthLock_);
        if (!loaded_) {
            onSoundFontProblem_ = std::move(handler);
            return;
        }
        lock.Unlock();
        TMultimediaServices::SetOnSoundFontProblem(std::move(handler));
    }

  private:
    // Listed once, like the device list that shows them; ids stay valid for the process's life.
    const TAlsaPorts& Alsa() {
        std::call_once(alsaOnce_, [this] { alsa_ = EnumerateAlsa(); });
        return alsa_;
    }

    // The loading thread: the synthesizer is published, then the problem handler told, once. A
    // synthesizer that cannot be made leaves device 0 unable to open.
    void Load() {
        std::shared_ptr<TBuiltinSynth> synth;
        try {
            synth = makeSynth_();
        } catch (const std::exception&) {
            synth = nullptr;
        }
        std::function<void(const std::string&)> handler;
        {
            TMutexLock lock(synthLock_);
            synth_ = synth;
            loaded_ = true;
            handler = std::move(onSoundFontProblem_);
            onSoundFontProblem_ = nullptr;
        }
        synthLoaded_.notify_all();
        const std::string problem = synth ? synth->SoundFontProblem() : std::string();
        if (handler && !problem.empty()) handler(problem);
    }

    // Waits for the loading thread when it has not finished (it is started when need be).
    TBuiltinSynth* Synth() {
        PreloadBuiltinSynth();
        TMutexLock lock(synthLock_);
        while (!loaded_) lock.Wait(synthLoaded_);
        return synth_.get();
    }

    TTimerThread timer_;
    std::once_flag alsaOnce_;
    TAlsaPorts alsa_;
    TSynthFactory makeSynth_;
    TMutex synthLock_;
    std::condition_variable synthLoaded_;
    std::thread loader_;  // started under synthLock_, joined by the destructor
    bool loaded_ GUARDED_BY(synthLock_) = false;
    std::shared_ptr<TBuiltinSynth> synth_ GUARDED_BY(synthLock_);
    std::function<void(const std::string&)> onSoundFontProblem_ GUARDED_BY(synthLock_);
};

std::atomic<TMultimediaServices*> installed{nullptr};

}  // namespace

TMultimediaServices& MultimediaServices() {
    if (TMultimediaServices* services = installed.load(std::memory_order_acquire)) return *services;
    static TRealServices real(SynthFromSettings);
    return real;
}

std::unique_ptr<TMultimediaServices> CreateRealServices(TSynthFactory makeSynth) {
    return std::make_unique<TRealServices>(makeSynth ? std::move(makeSynth) : SynthFromSettings);
}

TScopedServices::TScopedServices(TMultimediaServices& services)
    : previous_(installed.exchange(&services, std::memory_order_acq_rel)) {}

TScopedServices::~TScopedServices() {
    installed.store(previous_, std::memory_order_release);
}

}  // namespace kelvoro

#include "playback/builtin_synth.h"

#include <alsa/asoundlib.h>
#include <fluidsynth.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "base/i18n.h"
#include "base/message_queue.h"
#include "base/mutex.h"
#include "midi/midi_data.h"
#include "playback/monotonic_clock.h"
#include "playback/sample_clock.h"
#include "playback/wav_writer.h"

namespace kelvoro {
namespace {

constexpr int kMaxInstances = 8;
// The sound card gets two periods of at most 6 ms each: about 12 ms between a note and its sound.
constexpr double kMaxPeriodMs = 6.0;
constexpr int kPeriods = 2;

void QuietFluidLog(int, const char*, void*) {}
void QuietAlsaLog(const char*, int, const char*, int, const char*, ...) {}

void SilenceLibraryLogs() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (int level : {FLUID_PANIC, FLUID_ERR, FLUID_WARN, FLUID_INFO, FLUID_DBG}) {
            fluid_set_log_function(level, QuietFluidLog, nullptr);
        }
        snd_lib_error_set_handler(QuietAlsaLog);
    });
}

// Loads the first of the soundfonts that FluidSynth accepts; its path, or "" when none does. Files
// that are no soundfont are not handed to the loader, whose helpers complain on stderr.
std::string LoadFirstSoundFont(fluid_synth_t* synth, const std::vector<std::string>& paths,
                               int& id) {
    for (const std::string& path : paths) {
        if (path.empty() || !fluid_is_soundfont(path.c_str())) continue;
        id = fluid_synth_sfload(synth, path.c_str(), 1);
        if (id >= 0) return path;
    }
    id = -1;
    return std::string();
}

// The sound card's own rate (48000 or 44100 preferred); 0 when there is no sound card.
int ProbeCardRate() {
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) return 0;
    snd_pcm_hw_params_t* params = nullptr;
    unsigned rate = 0;
    if (snd_pcm_hw_params_malloc(&params) == 0) {
        if (snd_pcm_hw_params_any(pcm, params) >= 0) {
            for (unsigned wanted : {48000u, 44100u}) {
                if (snd_pcm_hw_params_test_rate(pcm, params, wanted, 0) == 0) {
                    rate = wanted;
                    break;
                }
            }
            if (rate == 0) {
                unsigned nearest = 48000;
                int dir = 0;
                if (snd_pcm_hw_params_set_rate_near(pcm, params, &nearest, &dir) == 0)
                    rate = nearest;
            }
        }
        snd_pcm_hw_params_free(params);
    }
    snd_pcm_close(pcm);
    return static_cast<int>(rate);
}

// Largest power of two of frames that fits in kMaxPeriodMs at this rate.
int PeriodFramesFor(int rate) {
    int frames = 64;
    while (frames * 2 * 1000.0 / rate <= kMaxPeriodMs) frames *= 2;
    return frames;
}

}  // namespace

std::vector<std::string> SystemSoundFonts() {
    return {"/usr/share/sounds/sf2/FluidR3_GM.sf2",        "/usr/share/sounds/sf2/default-GM.sf2",
            "/usr/share/sounds/sf3/default-GM.sf3",        "/usr/share/sounds/sf3/FluidR3_GM.sf3",
            "/usr/share/soundfonts/default.sf2",           "/usr/share/soundfonts/FluidR3_GM.sf2",
            "/usr/share/sounds/sf3/MuseScore_General.sf3", "/usr/share/sounds/sf2/TimGM6mb.sf2"};
}

namespace {

// What travels from the senders to the audio thread, in one queue per instance so that every
// kind keeps its order with the others.
enum TSynthMessageKind : std::uint8_t {
    smNow,     // Message, played at the start of the next period
    smAt,      // Message at AtNs
    smCancel,  // Source's pending messages: note-ons dropped, the rest played now
    smRetime,  // Source's pending messages from AtNs on stretched by Factor
    smReset,   // the device reset: everything pending dropped, the synthesizer reset
};

struct TSynthMessage {
    std::int64_t AtNs = 0;
    double Factor = 1.0;
    std::uint32_t Message = 0;
    std::int32_t Source = 0;
    TSynthMessageKind Kind = smNow;
};

// Presets by bank (0..127, and 128 for the drum channel) and program.
constexpr int kDrumBank = 128;
constexpr int kPresetKeys = (kDrumBank + 1) * 128;
constexpr int PresetKey(int bank, int program) {
    return bank * 128 + program;
}
// What a channel reset selects: the piano, and the standard kit on the drum channel. They stay
// loaded for good, so that a reset on the audio thread never loads nor frees anything.
constexpr int kBasePresets[] = {PresetKey(0, 0), PresetKey(kDrumBank, 0)};
// Ready[] value of a preset that no soundfont has: the program change selects nothing.
constexpr std::int16_t kNoPreset = -1;

constexpr std::size_t kPendingCapacity = 4096;
constexpr int kBlockFrames = 64;  // FluidSynth applies messages at the start of its blocks

}  // namespace

struct TBuiltinSynth::TImpl {
    struct TInstance {
        fluid_synth_t* Synth = nullptr;
        int SoundFontId = -1;
        TMessageQueue<4096, TSynthMessage> Queue;
        std::atomic<bool> InUse{false};
        std::atomic<bool> ResetLost{false};
        // Who is inside FluidSynth's API of this instance: the audio thread while it applies
        // messages, or a loader while it pins presets. The audio thread never waits for it: while
        // a loader holds it, the period is rendered and the messages wait for the next one.
        std::atomic<bool> InApi{false};
        // Per preset key: 0 while not loaded, else 1 + the key of the preset FluidSynth selects
        // for it (a missing preset falls back as FluidSynth's own program change does), or
        // kNoPreset.
        std::array<std::atomic<std::int16_t>, kPresetKeys> Ready{};
        // The preset the audio thread waits for, -1 for none.
        std::atomic<int> Wanted{-1};

        // The audio thread's own.
        std::vector<TSynthMessage> Pending;  // timed messages by time from PendingHead on
        std::size_t PendingHead = 0;
        bool HasHeld = false;
        TSynthMessage Held;  // waits for its preset, first in line
        std::array<int, 16> BankMsb{};
        std::int64_t Frames = 0;  // rendered by this instance
    };

    fluid_settings_t* Settings = nullptr;
    std::array<std::unique_ptr<TInstance>, kMaxInstances> Instances;
    std::atomic<int> Published{0};
    std::atomic<std::uint64_t> Dropped{0};
    TMutex OpenLock;  // one Open at a time: an instance is made and published whole
    fluid_audio_driver_t* Driver = nullptr;
    std::thread RenderThread;
    std::atomic<bool> Quit{false};
    std::vector<float> Left;
    std::vector<float> Right;
    std::unique_ptr<TWavWriter> Wav;
    bool Timed = false;

    // The sink's clock: which frame plays when. Written by the audio thread only.
    TSampleClock Clock;
    std::int64_t GlobalFrames = 0;
    int Rate = 44100;
    // Timed messages are placed this many frames after their time: one period, so that a message
    // handed over at its very time (the start of a song) still makes it, as do the others when
    // the audio thread wakes late.
    std::int64_t MarginFrames = 0;
    std::int64_t BufferNs = 0;  // the sink's periods: from rendering a frame to hearing it
    std::atomic<std::int64_t> FrameZeroNs{0};
    std::atomic<bool> AudioThreadKnown{false};
    clockid_t AudioThreadClock{};

    // Presets are loaded off the audio thread: by PreparePrograms on its caller's thread, or by
    // this thread when the audio thread meets a program change nobody prepared.
    TMutex LoadLock;  // one pin or unpin of presets at a time, never on the audio thread
    sem_t LoaderWake{};
    std::thread Loader;

    // ---- audio thread ----

    // Applies one MIDI message; false when it is a program change whose preset is not loaded
    // yet (then a load is asked for and, when mayWait, the caller holds the message back).
    bool Apply(TInstance& in, std::uint32_t message, bool mayWait) {
        fluid_synth_t* synth = in.Synth;
        const int status = static_cast<int>(message & 0xFF);
        const int channel = status & 0x0F;
        const int data1 = static_cast<int>((message >> 8) & 0x7F);
        const int data2 = static_cast<int>((message >> 16) & 0x7F);
        switch (status & 0xF0) {
            case 0x80:
                fluid_synth_noteoff(synth, channel, data1);
                break;
            case 0x90:
                if (data2 == 0) {
                    fluid_synth_noteoff(synth, channel, data1);
                } else {
                    fluid_synth_noteon(synth, channel, data1, data2);
                }
                break;
            case 0xA0:
                fluid_synth_key_pressure(synth, channel, data1, data2);
                break;
            case 0xB0:
                if (data1 == 0) in.BankMsb[static_cast<std::size_t>(channel)] = data2;
                fluid_synth_cc(synth, channel, data1, data2);
                break;
            case 0xC0: {
                if (in.SoundFontId < 0) break;
                const int bank = channel == kDrumChannel
                                     ? kDrumBank
                                     : in.BankMsb[static_cast<std::size_t>(channel)];
                const int key = PresetKey(bank, data1);
                const std::int16_t ready =
                    in.Ready[static_cast<std::size_t>(key)].load(std::memory_order_acquire);
                if (ready == 0) {
                    // Selecting it here would read the soundfont on the audio thread.
                    in.Wanted.store(key, std::memory_order_release);
                    sem_post(&LoaderWake);
                    return !mayWait;
                }
                if (ready == kNoPreset) break;
                const int selected = ready - 1;
                fluid_synth_program_select(synth, channel, in.SoundFontId,
                                           static_cast<unsigned>(selected / 128),
                                           static_cast<unsigned>(selected % 128));
                break;
            }
            case 0xD0:
                fluid_synth_channel_pressure(synth, channel, data1);
                break;
            case 0xE0:
                fluid_synth_pitch_bend(synth, channel, data1 | (data2 << 7));
                break;
            default:
                break;
        }
        return true;
    }

    void ResetInstance(TInstance& in) {
        in.Pending.clear();
        in.PendingHead = 0;
        in.HasHeld = false;
        in.BankMsb.fill(0);
        fluid_synth_system_reset(in.Synth);  // selects only the base presets, loaded for good
    }

    void Insert(TInstance& in, const TSynthMessage& message) {
        auto& pending = in.Pending;
        if (pending.size() == pending.capacity() && in.PendingHead > 0) {
            pending.erase(pending.begin(),
                          pending.begin() + static_cast<std::ptrdiff_t>(in.PendingHead));
            in.PendingHead = 0;
        }
        if (pending.size() == pending.capacity()) {
            Dropped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        // After the messages of the same time: they were sent first.
        const auto at = std::upper_bound(
            pending.begin() + static_cast<std::ptrdiff_t>(in.PendingHead), pending.end(),
            message.AtNs, [](std::int64_t t, const TSynthMessage& m) { return t < m.AtNs; });
        pending.insert(at, message);  // within the capacity reserved up front: no allocation
    }

    void Cancel(TInstance& in, int source) {
        auto& pending = in.Pending;
        std::size_t kept = in.PendingHead;
        for (std::size_t i = in.PendingHead; i < pending.size(); ++i) {
            const TSynthMessage message = pending[i];
            if (message.Source != source) {
                pending[kept++] = message;
            } else if (!IsNoteOnMessage(message.Message)) {
                Apply(in, message.Message, false);
            }
        }
        pending.resize(kept);
    }

    void Retime(TInstance& in, const TSynthMessage& retime) {
        auto& pending = in.Pending;
        for (std::size_t i = in.PendingHead; i < pending.size(); ++i) {
            TSynthMessage& m = pending[i];
            if (m.Source != retime.Source || m.AtNs < retime.AtNs) continue;
            m.AtNs = RetimedNs(m.AtNs, retime.AtNs, retime.Factor);
        }
        // Insertion sort: stable, in place, and the order is nearly right already.
        for (std::size_t i = in.PendingHead + 1; i < pending.size(); ++i) {
            const TSynthMessage m = pending[i];
            std::size_t j = i;
            while (j > in.PendingHead && pending[j - 1].AtNs > m.AtNs) {
                pending[j] = pending[j - 1];
                --j;
            }
            pending[j] = m;
        }
    }

    // Takes the messages sent since the last period, until one has to wait for its preset.
    void Drain(TInstance& in) {
        TSynthMessage message;
        while (!in.HasHeld && in.Queue.Pop(message)) {
            switch (message.Kind) {
                case smNow:
                    if (!Apply(in, message.Message, true)) {
                        in.Held = message;
                        in.HasHeld = true;
                    }
                    break;
                case smAt:
                    Insert(in, message);
                    break;
                case smCancel:
                    Cancel(in, message.Source);
                    break;
                case smRetime:
                    Retime(in, message);
                    break;
                case smReset:
                    ResetInstance(in);
                    break;
            }
        }
    }

    // The held message goes once its preset has loaded.
    void Resume(TInstance& in) {
        if (!in.HasHeld) return;
        if (!Apply(in, in.Held.Message, true)) return;
        in.HasHeld = false;
    }

    static void Process(TInstance& in, int from, int frames, float* left, float* right) {
        if (frames <= 0) return;
        float* out[2] = {left + from, right + from};
        fluid_synth_process(in.Synth, frames, 2, out, 2, out);
    }

    // The offset in this period of the block boundary nearest to frame offset `at`: FluidSynth
    // starts what it is told at its next block, so a message goes in when the rendering stands
    // exactly on a boundary, half a block early or late at most.
    static std::int64_t NearestBoundary(std::int64_t instanceFrames, std::int64_t at) {
        const std::int64_t phase =
            ((instanceFrames + at) % kBlockFrames + kBlockFrames) % kBlockFrames;
        return phase < kBlockFrames / 2 ? at - phase : at - phase + kBlockFrames;
    }

    void RenderInstance(TInstance& in, int frames, float* left, float* right) {
        int done = 0;
        bool expected = false;
        if (in.InApi.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
            if (in.ResetLost.exchange(false, std::memory_order_acq_rel)) ResetInstance(in);
            Resume(in);
            Drain(in);
            auto& pending = in.Pending;
            while (!in.HasHeld && in.PendingHead < pending.size()) {
                const TSynthMessage& next = pending[in.PendingHead];
                const std::int64_t offset = Clock.FrameAt(next.AtNs) + MarginFrames - GlobalFrames;
                if (offset >= frames) break;
                std::int64_t at = std::max<std::int64_t>(NearestBoundary(in.Frames, offset), done);
                if (at >= frames) break;
                Process(in, done, static_cast<int>(at - done), left, right);
                done = static_cast<int>(at);
                const TSynthMessage message = next;
                ++in.PendingHead;
                if (!Apply(in, message.Message, true)) {
                    in.Held = message;
                    in.HasHeld = true;
                }
            }
            if (in.PendingHead == pending.size()) {
                pending.clear();
                in.PendingHead = 0;
            }
            in.InApi.store(false, std::memory_order_release);
        }
        Process(in, done, frames - done, left, right);
        in.Frames += frames;
    }

    // Every instance's messages and sound, mixed into left/right.
    void Mix(int frames, float* left, float* right) {
        std::fill(left, left + frames, 0.0f);
        std::fill(right, right + frames, 0.0f);
        const int count = Published.load(std::memory_order_acquire);
        for (int i = 0; i < count; ++i) {
            RenderInstance(*Instances[static_cast<std::size_t>(i)], frames, left, right);
        }
        GlobalFrames += frames;
    }

    void KnowAudioThread() {
        if (AudioThreadKnown.load(std::memory_order_relaxed)) return;
        pthread_getcpuclockid(pthread_self(), &AudioThreadClock);
        AudioThreadKnown.store(true, std::memory_order_release);
    }

    static int AudioCallback(void* data, int len, int, float*[], int nout, float* out[]) {
        auto* self = static_cast<TImpl*>(data);
        self->KnowAudioThread();
        self->Clock.Period(MonotonicNs(), self->GlobalFrames, len);
        if (self->GlobalFrames == 0) {
            self->FrameZeroNs.store(self->Clock.TimeOfFrame(0) + self->BufferNs,
                                    std::memory_order_release);
        }
        if (nout >= 2) {
            self->Mix(len, out[0], out[1]);
            for (int i = 2; i < nout; ++i) std::fill(out[i], out[i] + len, 0.0f);
        }
        return FLUID_OK;
    }

    // Null and WAV sinks: one period every period, on absolute deadlines; frame f plays at the
    // loop's start plus f frames, whenever the loop gets to render it.
    void RenderLoop(int frames, int rate) {
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        KnowAudioThread();
        const auto periodNs = static_cast<std::int64_t>(1e9 * frames / rate);
        std::int64_t next = MonotonicNs();
        const auto startClock = [&](std::int64_t nowNs) {
            const std::int64_t frame0 =
                nowNs - static_cast<std::int64_t>(1e9 * static_cast<double>(GlobalFrames) / rate);
            Clock.StartExact(rate, frame0);
            FrameZeroNs.store(frame0 + BufferNs, std::memory_order_release);
        };
        startClock(next);
        while (!Quit.load(std::memory_order_acquire)) {
            Mix(frames, Left.data(), Right.data());
            if (Wav) Wav->Write(Left.data(), Right.data(), frames);
            next += periodNs;
            // After a suspend, start afresh rather than render the lost time in a burst.
            if (const std::int64_t now = MonotonicNs(); now > next + 1000000000LL) {
                next = now;
                startClock(now);
            }
            SleepUntil(next);
        }
    }

    // ---- loading, off the audio thread ----

    // The preset FluidSynth selects for a program change to (bank, program): the same fallbacks
    // as its own program change. -1 when the soundfont has none.
    static int Resolve(fluid_sfont_t* font, int bank, int program) {
        const auto has = [&](int b, int p) {
            return fluid_sfont_get_preset(font, b, p) != nullptr;
        };
        if (has(bank, program)) return PresetKey(bank, program);
        if (bank == kDrumBank) return has(kDrumBank, 0) ? PresetKey(kDrumBank, 0) : -1;
        if (has(0, program)) return PresetKey(0, program);
        return has(0, 0) ? PresetKey(0, 0) : -1;
    }

    // Waits until the audio thread is out of the instance's API and keeps it out.
    static void EnterApi(TInstance& in) {
        bool expected = false;
        while (!in.InApi.compare_exchange_weak(expected, true, std::memory_order_acquire)) {
            expected = false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    // Pins the presets of these keys (and of their fallbacks): their samples stay in memory until
    // unpinned, whatever channels select them.
    void Load(TInstance& in, const std::vector<int>& keys) {
        TMutexLock lock(LoadLock);
        if (in.SoundFontId < 0) return;
        fluid_sfont_t* font = fluid_synth_get_sfont_by_id(in.Synth, in.SoundFontId);
        if (font == nullptr) return;
        EnterApi(in);
        for (int key : keys) {
            auto& ready = in.Ready[static_cast<std::size_t>(key)];
            if (ready.load(std::memory_order_relaxed) != 0) continue;
            const int preset = Resolve(font, key / 128, key % 128);
            if (preset < 0) {
                ready.store(kNoPreset, std::memory_order_release);
                continue;
            }
            auto& own = in.Ready[static_cast<std::size_t>(preset)];
            if (own.load(std::memory_order_relaxed) == 0) {
                fluid_synth_pin_preset(in.Synth, in.SoundFontId, preset / 128, preset % 128);
                own.store(static_cast<std::int16_t>(preset + 1), std::memory_order_release);
            }
            ready.store(static_cast<std::int16_t>(preset + 1), std::memory_order_release);
        }
        in.InApi.store(false, std::memory_order_release);
    }

    // Unpins what neither the base nor `keep` needs, once the instance is silent: a sounding
    // voice or a channel still on a preset would otherwise free its samples on the audio thread.
    void Trim(TInstance& in, const std::vector<int>& keep) {
        TMutexLock lock(LoadLock);
        if (in.SoundFontId < 0) return;
        std::vector<bool> needed(kPresetKeys, false);
        for (int key : kBasePresets) needed[static_cast<std::size_t>(key)] = true;
        for (int key : keep) {
            const std::int16_t ready = in.Ready[static_cast<std::size_t>(key)].load();
            if (ready > 0) needed[static_cast<std::size_t>(ready - 1)] = true;
        }
        EnterApi(in);
        if (fluid_synth_get_active_voice_count(in.Synth) == 0) {
            for (int channel = 0; channel < 16; ++channel) {
                int font = 0, bank = 0, program = 0;
                if (fluid_synth_get_program(in.Synth, channel, &font, &bank, &program) ==
                        FLUID_OK &&
                    bank >= 0 && bank <= kDrumBank && program >= 0 && program < 128)
                    needed[static_cast<std::size_t>(PresetKey(bank, program))] = true;
            }
            for (int preset = 0; preset < kPresetKeys; ++preset) {
                auto& own = in.Ready[static_cast<std::size_t>(preset)];
                if (needed[static_cast<std::size_t>(preset)] || own.load() != preset + 1) continue;
                for (auto& ready : in.Ready) {
                    if (ready.load(std::memory_order_relaxed) == preset + 1)
                        ready.store(0, std::memory_order_release);
                }
                fluid_synth_unpin_preset(in.Synth, in.SoundFontId, preset / 128, preset % 128);
            }
        }
        in.InApi.store(false, std::memory_order_release);
    }

    void LoaderLoop() {
        for (;;) {
            while (sem_wait(&LoaderWake) != 0) {
            }
            if (Quit.load(std::memory_order_acquire)) return;
            const int count = Published.load(std::memory_order_acquire);
            for (int i = 0; i < count; ++i) {
                TInstance& in = *Instances[static_cast<std::size_t>(i)];
                const int key = in.Wanted.exchange(-1, std::memory_order_acq_rel);
                if (key >= 0) Load(in, {key});
            }
        }
    }

    ~TImpl() {
        if (Driver != nullptr) delete_fluid_audio_driver(Driver);
        Quit.store(true, std::memory_order_release);
        if (RenderThread.joinable()) RenderThread.join();
        if (Loader.joinable()) {
            sem_post(&LoaderWake);
            Loader.join();
        }
        sem_destroy(&LoaderWake);
        for (auto& instance : Instances) {
            if (instance) delete_fluid_synth(instance->Synth);
        }
        if (Settings != nullptr) delete_fluid_settings(Settings);
    }
};

namespace {

class TBuiltinDevice : public TMidiOutDevice {
  public:
    TBuiltinDevice(std::shared_ptr<TBuiltinSynth> owner, TBuiltinSynth::TImpl& impl,
                   TBuiltinSynth::TImpl::TInstance& instance)
        : owner_(std::move(owner)), impl_(impl), instance_(instance) {}
    ~TBuiltinDevice() override {
        Reset();
        instance_.InUse.store(false, std::memory_order_release);
    }
    void ShortMsg(std::uint32_t message) override { Send({0, 1.0, message, 0, smNow}); }
    void Reset() override {
        if (!instance_.Queue.Push({0, 1.0, 0, 0, smReset}))
            instance_.ResetLost.store(true, std::memory_order_release);
    }
    std::uint64_t Dropped() const override { return droppedHere_.load(std::memory_order_relaxed); }

    bool Timed() const override { return impl_.Timed; }
    void ShortMsgAt(std::uint32_t message, std::int64_t atNs, int source) override {
        if (!impl_.Timed) {
            ShortMsg(message);
            return;
        }
        Send({atNs, 1.0, message, source, smAt});
    }
    void CancelPending(int source) override { Send({0, 1.0, 0, source, smCancel}); }
    void Retime(int source, std::int64_t pivotNs, double factor) override {
        Send({pivotNs, factor, 0, source, smRetime});
    }
    std::int64_t LatencyNs() const override { return owner_->OutputLatencyNs(); }
    void PreparePrograms(const std::vector<TProgramRef>& programs) override {
        std::vector<int> keys;
        for (const TProgramRef& ref : programs) {
            if (ref.Bank < 0 || ref.Bank > kDrumBank || ref.Program < 0 || ref.Program > 127)
                continue;
            keys.push_back(PresetKey(ref.Bank, ref.Program));
        }
        impl_.Load(instance_, keys);
        impl_.Trim(instance_, keys);
    }

  private:
    void Send(const TSynthMessage& message) {
        if (instance_.Queue.Push(message)) return;
        impl_.Dropped.fetch_add(1, std::memory_order_relaxed);
        droppedHere_.fetch_add(1, std::memory_order_relaxed);
    }

    std::shared_ptr<TBuiltinSynth> owner_;  // keeps the instance alive as long as the device
    TBuiltinSynth::TImpl& impl_;
    TBuiltinSynth::TImpl::TInstance& instance_;
    std::atomic<std::uint64_t> droppedHere_{0};
};

}  // namespace

std::shared_ptr<TBuiltinSynth> TBuiltinSynth::Create(const TSynthConfig& config) {
    auto synth = std::make_shared<TBuiltinSynth>(config, TPrivate{});
    synth->Start();
    return synth;
}

TBuiltinSynth::TBuiltinSynth(const TSynthConfig& config, TPrivate)
    : config_(config), impl_(std::make_unique<TImpl>()) {}

TBuiltinSynth::~TBuiltinSynth() = default;

void TBuiltinSynth::Start() {
    SilenceLibraryLogs();
    const int cardRate = config_.Sink == ssAudio ? ProbeCardRate() : 0;
    sampleRate_ = config_.SampleRate > 0 ? config_.SampleRate : (cardRate > 0 ? cardRate : 44100);
    periodFrames_ = PeriodFramesFor(sampleRate_);
    periods_ = kPeriods;
    impl_->Rate = sampleRate_;
    impl_->Clock.SetRate(sampleRate_);
    impl_->MarginFrames = periodFrames_;
    impl_->BufferNs = static_cast<std::int64_t>(1e9 * periodFrames_ * periods_ / sampleRate_);
    sem_init(&impl_->LoaderWake, 0, 0);

    impl_->Settings = new_fluid_settings();
    fluid_settings_setnum(impl_->Settings, "synth.sample-rate", sampleRate_);
    // The audio thread renders while a loader pins presets: FluidSynth's API calls then go
    // through its own lock, which nobody else holds while the audio thread calls it.
    fluid_settings_setint(impl_->Settings, "synth.threadsafe-api", 1);
    // Only the samples of the presets in use are in memory.
    fluid_settings_setint(impl_->Settings, "synth.dynamic-sample-loading", 1);
    fluid_settings_setint(impl_->Settings, "audio.period-size", periodFrames_);
    fluid_settings_setint(impl_->Settings, "audio.periods", periods_);
    fluid_settings_setint(impl_->Settings, "audio.realtime-prio", 60);

    // One instance at once, so the first note does not wait for the soundfont; it also decides
    // which soundfont every instance loads.
    if (auto first = Open()) first.reset();

    sink_ = config_.Sink;
    impl_->Timed = sink_ != ssManual || config_.ManualClockStartNs >= 0;
    if (sink_ == ssManual && config_.ManualClockStartNs >= 0) {
        impl_->Clock.StartExact(sampleRate_, config_.ManualClockStartNs);
        impl_->FrameZeroNs.store(config_.ManualClockStartNs + impl_->BufferNs);
    }
    impl_->Loader = std::thread([this] { impl_->LoaderLoop(); });
    if (sink_ == ssAudio) {
        // ALSA when it has a playback device (on desktops that is the sound server's ALSA plugin
        // too); otherwise a sound server reached directly.
        for (const char* driver : {"alsa", "pulseaudio", "pipewire"}) {
            if (impl_->Driver != nullptr) break;
            if (std::string(driver) == "alsa" && cardRate == 0) continue;
            if (fluid_settings_setstr(impl_->Settings, "audio.driver", driver) != FLUID_OK)
                continue;
            impl_->Driver =
                new_fluid_audio_driver2(impl_->Settings, TImpl::AudioCallback, impl_.get());
        }
        if (impl_->Driver == nullptr) sink_ = ssNull;
    }
    if (sink_ != ssAudio) {
        impl_->Left.assign(static_cast<std::size_t>(periodFrames_), 0.0f);
        impl_->Right.assign(static_cast<std::size_t>(periodFrames_), 0.0f);
        if (sink_ != ssNull && !config_.WavPath.empty()) {
            impl_->Wav = std::make_unique<TWavWriter>(config_.WavPath, sampleRate_);
        }
        if (sink_ != ssManual) {
            impl_->RenderThread =
                std::thread([this] { impl_->RenderLoop(periodFrames_, sampleRate_); });
        }
    }
}

std::unique_ptr<TMidiOutDevice> TBuiltinSynth::Open() {
    TMutexLock lock(impl_->OpenLock);
    const int count = impl_->Published.load(std::memory_order_acquire);
    for (int i = 0; i < count; ++i) {
        auto& instance = *impl_->Instances[static_cast<std::size_t>(i)];
        bool expected = false;
        if (instance.InUse.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
            return std::make_unique<TBuiltinDevice>(shared_from_this(), *impl_, instance);
        }
    }
    if (count == kMaxInstances) return nullptr;
    auto instance = std::make_unique<TImpl::TInstance>();
    instance->Synth = new_fluid_synth(impl_->Settings);
    if (instance->Synth == nullptr) return nullptr;
    instance->Pending.reserve(kPendingCapacity);
    if (!soundFontChosen_) {
        std::vector<std::string> candidates{config_.SoundFont};
        candidates.insert(candidates.end(), config_.Fallbacks.begin(), config_.Fallbacks.end());
        soundFont_ = LoadFirstSoundFont(instance->Synth, candidates, instance->SoundFontId);
        soundFontChosen_ = true;
    } else if (!soundFont_.empty()) {
        // Later instances share the samples of the first through FluidSynth's sample cache.
        instance->SoundFontId = fluid_synth_sfload(instance->Synth, soundFont_.c_str(), 1);
    }
    if (instance->SoundFontId < 0) instance->SoundFontId = -1;
    impl_->Load(*instance, {std::begin(kBasePresets), std::end(kBasePresets)});
    instance->InUse.store(true, std::memory_order_relaxed);
    impl_->Instances[static_cast<std::size_t>(count)] = std::move(instance);
    impl_->Published.store(count + 1, std::memory_order_release);
    return std::make_unique<TBuiltinDevice>(shared_from_this(), *impl_,
                                            *impl_->Instances[static_cast<std::size_t>(count)]);
}

void TBuiltinSynth::Render(int frames) {
    if (sink_ != ssManual) return;
    while (frames > 0) {
        const int chunk = std::min(frames, periodFrames_);
        impl_->Mix(chunk, impl_->Left.data(), impl_->Right.data());
        if (impl_->Wav) impl_->Wav->Write(impl_->Left.data(), impl_->Right.data(), chunk);
        frames -= chunk;
    }
}

bool TBuiltinSynth::Timed() const {
    return impl_->Timed;
}

std::int64_t TBuiltinSynth::FrameZeroNs() const {
    return impl_->FrameZeroNs.load(std::memory_order_acquire);
}

double TBuiltinSynth::AudioThreadCpuMs() const {
    if (!impl_->AudioThreadKnown.load(std::memory_order_acquire)) return 0;
    timespec used{};
    if (clock_gettime(impl_->AudioThreadClock, &used) != 0) return 0;
    return static_cast<double>(used.tv_sec) * 1e3 + static_cast<double>(used.tv_nsec) / 1e6;
}

bool TBuiltinSynth::ProgramLoaded(int bank, int program) const {
    if (bank < 0 || bank > kDrumBank || program < 0 || program > 127) return false;
    const int count = impl_->Published.load(std::memory_order_acquire);
    for (int i = 0; i < count; ++i) {
        const auto& ready = impl_->Instances[static_cast<std::size_t>(i)]
                                ->Ready[static_cast<std::size_t>(PresetKey(bank, program))];
        if (ready.load(std::memory_order_acquire) == 0) return false;
    }
    return count > 0;
}

std::string TBuiltinSynth::SoundFontProblem() const {
    const std::string& chosen = config_.SoundFont;
    if (!chosen.empty() && soundFont_ != chosen) {
        if (!soundFont_.empty()) {
            return FormatText(
                _("The soundfont \"%s\" could not be loaded; the built-in synthesizer "
                  "plays \"%s\" instead."),
                {chosen, soundFont_});
        }
        return FormatText(
            _("The built-in synthesizer is silent: neither the soundfont \"%s\" nor a "
              "General MIDI soundfont of the system could be loaded. Install the package "
              "fluid-soundfont-gm or name another soundfont in the settings."),
            {chosen});
    }
    if (soundFont_.empty()) {
        return _(
            "The built-in synthesizer is silent: no General MIDI soundfont could be loaded. "
            "Install the package fluid-soundfont-gm or name a soundfont in the settings.");
    }
    return std::string();
}

std::uint64_t TBuiltinSynth::Dropped() const {
    return impl_->Dropped.load(std::memory_order_relaxed);
}

}  // namespace kelvoro

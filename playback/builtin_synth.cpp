#include "playback/builtin_synth.h"

#include <alsa/asoundlib.h>
#include <fluidsynth.h>
#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "base/i18n.h"
#include "playback/message_queue.h"

namespace kelvoro {
namespace {

constexpr int kMaxInstances = 8;
// Marks a device reset in an instance's queue, ordered with the notes around it; no MIDI status is
// 0.
constexpr std::uint32_t kResetMarker = 0xFF000000u;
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
std::string LoadFirstSoundFont(fluid_synth_t* synth, const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        if (!path.empty() && fluid_is_soundfont(path.c_str()) &&
            fluid_synth_sfload(synth, path.c_str(), 1) >= 0)
            return path;
    }
    return std::string();
}

// A translated message with up to two texts in place of its %s.
std::string Format(const char* message, const std::string& first, const std::string& second = "") {
    const int size = std::snprintf(nullptr, 0, message, first.c_str(), second.c_str());
    if (size <= 0) return message;
    std::string out(static_cast<std::size_t>(size) + 1, '\0');
    std::snprintf(out.data(), out.size(), message, first.c_str(), second.c_str());
    out.resize(static_cast<std::size_t>(size));
    return out;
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

void ApplyMessage(fluid_synth_t* synth, std::uint32_t message) {
    if (message == kResetMarker) {
        fluid_synth_system_reset(synth);
        return;
    }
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
            fluid_synth_cc(synth, channel, data1, data2);
            break;
        case 0xC0:
            fluid_synth_program_change(synth, channel, data1);
            break;
        case 0xD0:
            fluid_synth_channel_pressure(synth, channel, data1);
            break;
        case 0xE0:
            fluid_synth_pitch_bend(synth, channel, data1 | (data2 << 7));
            break;
        default:
            break;
    }
}

// A 16-bit stereo PCM WAV file; the sizes in its header are written when it is closed.
class TWavWriter {
  public:
    TWavWriter(const std::string& path, int rate)
        : file_(std::fopen(path.c_str(), "wb")), rate_(rate) {
        WriteHeader();
    }
    ~TWavWriter() {
        if (file_ == nullptr) return;
        WriteHeader();
        std::fclose(file_);
    }
    TWavWriter(const TWavWriter&) = delete;
    TWavWriter& operator=(const TWavWriter&) = delete;

    void Write(const float* left, const float* right, int frames) {
        if (file_ == nullptr) return;
        for (int i = 0; i < frames; ++i) {
            std::int16_t pair[2] = {ToPcm(left[i]), ToPcm(right[i])};
            std::fwrite(pair, sizeof pair, 1, file_);
        }
        frames_ += static_cast<std::uint32_t>(frames);
    }

  private:
    static std::int16_t ToPcm(float sample) {
        float scaled = sample * 32767.0f;
        if (scaled > 32767.0f) scaled = 32767.0f;
        if (scaled < -32768.0f) scaled = -32768.0f;
        return static_cast<std::int16_t>(scaled);
    }
    void Put32(std::uint8_t* at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
    void WriteHeader() {
        if (file_ == nullptr) return;
        std::uint8_t header[44] = {'R', 'I', 'F', 'F', 0,   0,   0,   0, 'W', 'A', 'V',
                                   'E', 'f', 'm', 't', ' ', 16,  0,   0, 0,   1,   0,
                                   2,   0,   0,   0,   0,   0,   0,   0, 0,   0,   4,
                                   0,   16,  0,   'd', 'a', 't', 'a', 0, 0,   0,   0};
        const std::uint32_t dataBytes = frames_ * 4;
        Put32(header + 4, 36 + dataBytes);
        Put32(header + 24, static_cast<std::uint32_t>(rate_));
        Put32(header + 28, static_cast<std::uint32_t>(rate_) * 4);
        Put32(header + 40, dataBytes);
        std::fseek(file_, 0, SEEK_SET);
        std::fwrite(header, sizeof header, 1, file_);
        std::fseek(file_, 0, SEEK_END);
    }

    std::FILE* file_;
    int rate_;
    std::uint32_t frames_ = 0;
};

}  // namespace

std::vector<std::string> SystemSoundFonts() {
    return {"/usr/share/sounds/sf2/FluidR3_GM.sf2",        "/usr/share/sounds/sf2/default-GM.sf2",
            "/usr/share/sounds/sf3/default-GM.sf3",        "/usr/share/sounds/sf3/FluidR3_GM.sf3",
            "/usr/share/soundfonts/default.sf2",           "/usr/share/soundfonts/FluidR3_GM.sf2",
            "/usr/share/sounds/sf3/MuseScore_General.sf3", "/usr/share/sounds/sf2/TimGM6mb.sf2"};
}

struct TBuiltinSynth::TImpl {
    struct TInstance {
        fluid_synth_t* Synth = nullptr;
        TMessageQueue<4096> Queue;
        std::atomic<bool> InUse{false};
        std::atomic<bool> ResetLost{false};
    };

    fluid_settings_t* Settings = nullptr;
    std::array<std::unique_ptr<TInstance>, kMaxInstances> Instances;
    std::atomic<int> Published{0};
    std::atomic<std::uint64_t> Dropped{0};
    std::mutex OpenLock;
    fluid_audio_driver_t* Driver = nullptr;
    std::thread RenderThread;
    std::atomic<bool> Quit{false};
    std::vector<float> Left;
    std::vector<float> Right;
    std::unique_ptr<TWavWriter> Wav;

    // Audio thread: the messages each instance has received, then its sound, mixed into left/right.
    void Mix(int frames, float* left, float* right) {
        std::fill(left, left + frames, 0.0f);
        std::fill(right, right + frames, 0.0f);
        const int count = Published.load(std::memory_order_acquire);
        float* out[2] = {left, right};
        float* fx[2] = {left, right};
        for (int i = 0; i < count; ++i) {
            TInstance& instance = *Instances[static_cast<std::size_t>(i)];
            std::uint32_t message = 0;
            while (instance.Queue.Pop(message)) ApplyMessage(instance.Synth, message);
            if (instance.ResetLost.exchange(false, std::memory_order_acq_rel)) {
                fluid_synth_system_reset(instance.Synth);
            }
            fluid_synth_process(instance.Synth, frames, 2, fx, 2, out);
        }
    }

    static int AudioCallback(void* data, int len, int, float*[], int nout, float* out[]) {
        auto* self = static_cast<TImpl*>(data);
        if (nout >= 2) {
            self->Mix(len, out[0], out[1]);
            for (int i = 2; i < nout; ++i) std::fill(out[i], out[i] + len, 0.0f);
        }
        return FLUID_OK;
    }

    // Null and WAV sinks: one period every period, on absolute deadlines.
    void RenderLoop(int frames, int rate) {
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        const long periodNs = static_cast<long>(1e9 * frames / rate);
        timespec next{};
        clock_gettime(CLOCK_MONOTONIC, &next);
        while (!Quit.load(std::memory_order_acquire)) {
            Mix(frames, Left.data(), Right.data());
            if (Wav) Wav->Write(Left.data(), Right.data(), frames);
            next.tv_nsec += periodNs;
            while (next.tv_nsec >= 1000000000L) {
                next.tv_nsec -= 1000000000L;
                ++next.tv_sec;
            }
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            // After a suspend, start afresh rather than render the lost time in a burst.
            if (now.tv_sec > next.tv_sec + 1) next = now;
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
            }
        }
    }

    ~TImpl() {
        if (Driver != nullptr) delete_fluid_audio_driver(Driver);
        Quit.store(true, std::memory_order_release);
        if (RenderThread.joinable()) RenderThread.join();
        for (auto& instance : Instances) {
            if (instance) delete_fluid_synth(instance->Synth);
        }
        if (Settings != nullptr) delete_fluid_settings(Settings);
    }
};

namespace {

class TBuiltinDevice : public TMidiOutDevice {
  public:
    TBuiltinDevice(std::shared_ptr<TBuiltinSynth> owner, TBuiltinSynth::TImpl::TInstance& instance,
                   std::atomic<std::uint64_t>& dropped)
        : owner_(std::move(owner)), instance_(instance), dropped_(dropped) {}
    ~TBuiltinDevice() override {
        Reset();
        instance_.InUse.store(false, std::memory_order_release);
    }
    void ShortMsg(std::uint32_t message) override {
        if (instance_.Queue.Push(message)) return;
        dropped_.fetch_add(1, std::memory_order_relaxed);
        droppedHere_.fetch_add(1, std::memory_order_relaxed);
    }
    void Reset() override {
        if (!instance_.Queue.Push(kResetMarker))
            instance_.ResetLost.store(true, std::memory_order_release);
    }
    std::uint64_t Dropped() const override { return droppedHere_.load(std::memory_order_relaxed); }

  private:
    std::shared_ptr<TBuiltinSynth> owner_;  // keeps the instance alive as long as the device
    TBuiltinSynth::TImpl::TInstance& instance_;
    std::atomic<std::uint64_t>& dropped_;  // the synthesizer's, over all its devices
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

    impl_->Settings = new_fluid_settings();
    fluid_settings_setnum(impl_->Settings, "synth.sample-rate", sampleRate_);
    // Only the audio thread calls the instances once they are published.
    fluid_settings_setint(impl_->Settings, "synth.threadsafe-api", 0);
    fluid_settings_setint(impl_->Settings, "audio.period-size", periodFrames_);
    fluid_settings_setint(impl_->Settings, "audio.periods", periods_);
    fluid_settings_setint(impl_->Settings, "audio.realtime-prio", 60);

    // One instance at once, so the first note does not wait for the soundfont; it also decides
    // which soundfont every instance loads.
    if (auto first = Open()) first.reset();

    sink_ = config_.Sink;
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
    std::lock_guard<std::mutex> lock(impl_->OpenLock);
    const int count = impl_->Published.load(std::memory_order_acquire);
    for (int i = 0; i < count; ++i) {
        auto& instance = *impl_->Instances[static_cast<std::size_t>(i)];
        bool expected = false;
        if (instance.InUse.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
            return std::make_unique<TBuiltinDevice>(shared_from_this(), instance, impl_->Dropped);
        }
    }
    if (count == kMaxInstances) return nullptr;
    auto instance = std::make_unique<TImpl::TInstance>();
    instance->Synth = new_fluid_synth(impl_->Settings);
    if (instance->Synth == nullptr) return nullptr;
    if (!soundFontChosen_) {
        std::vector<std::string> candidates{config_.SoundFont};
        candidates.insert(candidates.end(), config_.Fallbacks.begin(), config_.Fallbacks.end());
        soundFont_ = LoadFirstSoundFont(instance->Synth, candidates);
        soundFontChosen_ = true;
    } else if (!soundFont_.empty()) {
        // Later instances share the first one's samples through FluidSynth's sample cache.
        fluid_synth_sfload(instance->Synth, soundFont_.c_str(), 1);
    }
    instance->InUse.store(true, std::memory_order_relaxed);
    impl_->Instances[static_cast<std::size_t>(count)] = std::move(instance);
    impl_->Published.store(count + 1, std::memory_order_release);
    return std::make_unique<TBuiltinDevice>(
        shared_from_this(), *impl_->Instances[static_cast<std::size_t>(count)], impl_->Dropped);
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

std::string TBuiltinSynth::SoundFontProblem() const {
    const std::string& chosen = config_.SoundFont;
    if (!chosen.empty() && soundFont_ != chosen) {
        if (!soundFont_.empty()) {
            return Format(_("The soundfont \"%s\" could not be loaded; the built-in synthesizer "
                            "plays \"%s\" instead."),
                          chosen, soundFont_);
        }
        return Format(_("The built-in synthesizer is silent: neither the soundfont \"%s\" nor a "
                        "General MIDI soundfont of the system could be loaded. Install the package "
                        "fluid-soundfont-gm or name another soundfont in the settings."),
                      chosen);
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

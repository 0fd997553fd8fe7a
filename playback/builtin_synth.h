#pragma once
// The built-in synthesizer: FluidSynth with a General MIDI soundfont. Every open device gets its
// own FluidSynth instance (its own channels, programs and voices; instances share the soundfont's
// samples), and all instances are mixed into one sink: the sound card, a null sink when there is
// none, a WAV file rendered in real time, or a WAV file rendered on demand (tests).
// MIDI messages reach the audio thread through a lock-free queue, so sending never blocks. The
// devices are timed: a message sent ahead with its time is rendered at the block of 64 frames
// nearest to that time, whatever the audio thread's own timing, so every note sounds its time plus
// one constant latency. Only the samples of the presets in use are in memory; they are loaded off
// the audio thread (PreparePrograms, or a loader thread when an unprepared program change comes).
// Thread-safety: Open, Render and the accessors from any one thread at a time; the devices'
// messages from any thread; PreparePrograms from any thread but the audio thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "playback/services.h"

namespace kelvoro {

enum TSynthSink {
    ssAudio,    // the sound card; a null sink when it cannot be opened
    ssNull,     // rendered in real time and dropped
    ssWavFile,  // rendered in real time into WavPath
    ssManual,   // rendered only by Render(), into WavPath when it is set
};

// Where Debian's packages put General MIDI soundfonts, the best saxophones first.
std::vector<std::string> SystemSoundFonts();

struct TSynthConfig {
    std::string SoundFont;  // the user's choice, tried first; empty: none
    // Tried in order when there is no choice or it does not load.
    std::vector<std::string> Fallbacks = SystemSoundFonts();
    TSynthSink Sink = ssAudio;
    std::string WavPath;
    int SampleRate = 0;  // 0: the sound card's own rate, else 44100
    // Manual sink: the services' clock time (ns) of its first frame, which makes its devices
    // timed; -1 leaves them untimed (every message plays at the next Render).
    std::int64_t ManualClockStartNs = -1;
};

class TBuiltinSynth : public std::enable_shared_from_this<TBuiltinSynth> {
    struct TPrivate {};

  public:
    TBuiltinSynth(const TSynthConfig& config, TPrivate);  // use Create
    static std::shared_ptr<TBuiltinSynth> Create(const TSynthConfig& config);
    ~TBuiltinSynth();
    TBuiltinSynth(const TBuiltinSynth&) = delete;
    TBuiltinSynth& operator=(const TBuiltinSynth&) = delete;

    // A new device on a silent instance; nullptr only when every instance is in use.
    std::unique_ptr<TMidiOutDevice> Open();
    // Manual sink: applies the messages sent so far, then renders frames (into the WAV file).
    void Render(int frames);

    int SampleRate() const { return sampleRate_; }
    // Frames per audio period and number of periods the sound card is given.
    int PeriodFrames() const { return periodFrames_; }
    int Periods() const { return periods_; }
    // The sound card's periods: from rendering a frame to hearing it.
    double LatencyMs() const { return 1000.0 * periodFrames_ * periods_ / sampleRate_; }
    // The output latency of timed messages: one taken at time t is heard at t + OutputLatencyNs():
    // the sound card's periods and one period more, which a message handed over at its very time
    // (the start of a song, a key clicked) still makes.
    std::int64_t OutputLatencyNs() const {
        return static_cast<std::int64_t>(1e9 * periodFrames_ * (periods_ + 1) / sampleRate_);
    }
    // When the sink's first frame is heard, on the services' clock (set once the sink runs). In
    // a WAV file a message timed t starts frame (t + OutputLatencyNs() - FrameZeroNs()) *
    // SampleRate() / 1e9, to half a block of 64 frames: the same frame from one run to the next.
    std::int64_t FrameZeroNs() const;
    bool Timed() const;
    // CPU time of the thread that renders, in ms (0 before it has rendered).
    double AudioThreadCpuMs() const;
    // Whether every instance has the preset for this program change loaded.
    bool ProgramLoaded(int bank, int program) const;
    // The soundfont that loaded: the chosen one, else the first fallback that loads; "" for none.
    const std::string& SoundFontPath() const { return soundFont_; }
    bool HasSoundFont() const { return !soundFont_.empty(); }
    // Translated, for the user: why the synthesizer is silent, or that it plays a fallback instead
    // of the chosen soundfont; empty when it plays what was asked.
    std::string SoundFontProblem() const;
    TSynthSink Sink() const { return sink_; }
    // Messages dropped because the audio thread fell behind.
    std::uint64_t Dropped() const;

    struct TImpl;

  private:
    void Start();

    TSynthConfig config_;
    std::unique_ptr<TImpl> impl_;
    std::string soundFont_;
    bool soundFontChosen_ = false;  // the first instance has tried the soundfonts
    TSynthSink sink_ = ssNull;
    int sampleRate_ = 44100;
    int periodFrames_ = 256;
    int periods_ = 2;
};

// Makes the built-in synthesizer of real services.
using TSynthFactory = std::function<std::shared_ptr<TBuiltinSynth>()>;

// Real services of their own: a timer thread, the ALSA ports as they are now, and a built-in
// synthesizer made by makeSynth (by default as the settings describe it). The process's real
// services are made this way; tests make others to watch a start from the beginning.
std::unique_ptr<TMultimediaServices> CreateRealServices(TSynthFactory makeSynth = nullptr);

}  // namespace kelvoro

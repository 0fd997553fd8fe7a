#pragma once
// The built-in synthesizer: FluidSynth with a General MIDI soundfont. Every open device gets its
// own FluidSynth instance (its own channels, programs and voices; instances share the soundfont's
// samples), and all instances are mixed into one sink: the sound card, a null sink when there is
// none, a WAV file rendered in real time, or a WAV file rendered on demand (tests).
// MIDI messages reach the audio thread through a lock-free queue, so sending never blocks.
// Thread-safety: Open, Render and the accessors from any one thread at a time; the devices'
// ShortMsg and Reset from any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "playback/services.h"

namespace kelvoro {

enum TSynthSink {
    ssAudio,    // the sound card; a null sink when it cannot be opened
    ssNull,     // rendered in real time and dropped
    ssWavFile,  // rendered in real time into WavPath
    ssManual,   // rendered only by Render(), into WavPath when it is set
};

struct TSynthConfig {
    std::string SoundFont;  // empty: the first General MIDI soundfont found in Debian's places
    TSynthSink Sink = ssAudio;
    std::string WavPath;
    int SampleRate = 0;  // 0: the sound card's own rate, else 44100
};

// The soundfont to use: configured when that file exists, else Debian's usual places; "" for none.
std::string FindSoundFont(const std::string& configured);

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
    double LatencyMs() const { return 1000.0 * periodFrames_ * periods_ / sampleRate_; }
    const std::string& SoundFontPath() const { return soundFont_; }
    bool HasSoundFont() const { return soundFontLoaded_; }
    TSynthSink Sink() const { return sink_; }
    // Messages dropped because the audio thread fell behind.
    std::uint64_t Dropped() const;

    struct TImpl;

  private:
    void Start();

    TSynthConfig config_;
    std::unique_ptr<TImpl> impl_;
    std::string soundFont_;
    bool soundFontLoaded_ = false;
    TSynthSink sink_ = ssNull;
    int sampleRate_ = 44100;
    int periodFrames_ = 256;
    int periods_ = 2;
};

}  // namespace kelvoro

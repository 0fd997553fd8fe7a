#pragma once
// The machine's timer and MIDI devices as the player, the output ports and the device list see
// them. Two implementations: the real one (a timer thread, the built-in FluidSynth synthesizer, the
// ALSA sequencer's ports) and a fake for tests (services_fake.h). The process uses one set of
// services at a time: the real one unless a test installs another with TScopedServices.
// Thread-safety: every call may come from the window thread or the timer thread; ShortMsg is
// lock-free and allocation-free on the real devices.

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kelvoro {

// Technology codes of output devices.
constexpr int kModMidiPort = 1;
constexpr int kModSynth = 2;
constexpr int kModSquareWaveSynth = 3;
constexpr int kModFmSynth = 4;
constexpr int kModMapper = 5;
constexpr int kModWavetable = 6;
constexpr int kModSoftwareSynth = 7;

// The device id of the system's default output; here the built-in synthesizer.
constexpr int kMidiMapper = -1;
// Device names are cut to this many characters.
constexpr std::size_t kMaxDeviceNameLength = 31;

// A preset as a song selects it: the bank (128 for the drum channel) and the program.
struct TProgramRef {
    int Bank = 0;
    int Program = 0;
    bool operator==(const TProgramRef&) const = default;
};

// One open MIDI output device. Closed when destroyed.
class TMidiOutDevice {
  public:
    virtual ~TMidiOutDevice() = default;
    // Status in the low byte, then data 1, then data 2, played at once. A message the device
    // refuses is dropped.
    virtual void ShortMsg(std::uint32_t message) = 0;
    // Silences the device: every note off, controllers back to their defaults, nothing pending.
    virtual void Reset() = 0;
    // Messages dropped because the device's queue was full; sending never waits for room.
    virtual std::uint64_t Dropped() const { return 0; }

    // A timed device takes messages ahead of their time and plays each one at its time on the
    // services' clock (TimeNs); an untimed one plays everything at once.
    virtual bool Timed() const { return false; }
    // source tells the sending port; messages of one source with the same time keep their order.
    // A time already past plays at once.
    virtual void ShortMsgAt(std::uint32_t message, std::int64_t atNs, int source) {
        (void)atNs;
        (void)source;
        ShortMsg(message);
    }
    // The messages of source still pending: note-ons are dropped, every other message (note-offs,
    // controllers, programs) plays at once, so that nothing hangs and the device's state is what
    // was sent.
    virtual void CancelPending(int source) { (void)source; }
    // The messages of source pending at or after pivotNs move to pivotNs + (t - pivotNs) * factor:
    // a change of tempo re-times what was sent ahead.
    virtual void Retime(int source, std::int64_t pivotNs, double factor) {
        (void)source;
        (void)pivotNs;
        (void)factor;
    }
    // The time from a message's time to its sound (the driver's buffer); 0 when not known.
    virtual std::int64_t LatencyNs() const { return 0; }
    // Makes these presets playable without any loading when a program change selects them, and
    // returns once they are loaded. Devices that load nothing return at once.
    virtual void PreparePrograms(const std::vector<TProgramRef>& programs) { (void)programs; }
};

// Called on the timer thread every interval. Must not block.
using TTimerCallback = void (*)(void* context);
using TTimerHandle = int;  // 0: no timer

class TMultimediaServices {
  public:
    virtual ~TMultimediaServices() = default;

    // Timer.
    virtual int MinTimerPeriod() = 0;
    virtual bool BeginTimerPeriod(int ms) = 0;
    virtual void EndTimerPeriod(int ms) = 0;
    // 0 when the timer cannot be started.
    virtual TTimerHandle SetPeriodicTimer(int intervalMs, TTimerCallback callback,
                                          void* context) = 0;
    // Cancels the timer. From any other thread than the timer's own, it returns only once a
    // callback of that timer that is running has returned; no callback starts after it.
    virtual void KillTimer(TTimerHandle handle) = 0;
    // Milliseconds, 32 bits, wrapping.
    virtual std::uint32_t TimeMs() = 0;
    // The same clock in nanoseconds, 64 bits: TimeMs() is this divided by a million, wrapped.
    virtual std::int64_t TimeNs() { return static_cast<std::int64_t>(TimeMs()) * 1000000; }

    // Devices. Names are at most kMaxDeviceNameLength characters.
    virtual int MidiOutCount() = 0;
    virtual bool MidiOutCaps(int id, std::string& name, int& technology) = 0;
    virtual int MidiInCount() = 0;
    virtual bool MidiInCaps(int id, std::string& name) = 0;
    // nullptr when the device cannot be opened. kMidiMapper opens the system's default output.
    virtual std::unique_ptr<TMidiOutDevice> OpenMidiOut(int id) = 0;

    // The built-in synthesizer takes about a second to load its soundfont. PreloadBuiltinSynth
    // starts that in the background and returns at once; opening the device waits for it only
    // when it has not finished. Services without a built-in synthesizer are always ready.
    virtual void PreloadBuiltinSynth() {}
    virtual bool BuiltinSynthReady() { return true; }
    // Translated, for the user: why the built-in synthesizer is silent, or that it plays another
    // soundfont than the one chosen. Empty while it loads and when all is well.
    virtual std::string SoundFontProblem() { return std::string(); }
    // Calls handler with SoundFontProblem() once, when the synthesizer has loaded with a problem:
    // at once on the caller's thread when that is known already, else on the loading thread (so
    // the handler only hands the text over to the window thread). nullptr detaches it.
    virtual void SetOnSoundFontProblem(std::function<void(const std::string& problem)> handler) {
        if (!handler || !BuiltinSynthReady()) return;
        const std::string problem = SoundFontProblem();
        if (!problem.empty()) handler(problem);
    }
};

// The services the process uses now.
TMultimediaServices& MultimediaServices();

// Called once when the application starts: the built-in synthesizer loads in the background.
inline void PreloadBuiltinSynth() {
    MultimediaServices().PreloadBuiltinSynth();
}

// Installs other services for its lifetime (tests). Not nestable across threads; install before any
// port or player uses the services and remove after they are gone.
class TScopedServices {
  public:
    explicit TScopedServices(TMultimediaServices& services);
    ~TScopedServices();
    TScopedServices(const TScopedServices&) = delete;
    TScopedServices& operator=(const TScopedServices&) = delete;

  private:
    TMultimediaServices* previous_;
};

inline std::uint32_t PackShortMsg(std::uint8_t status, std::uint8_t data1, std::uint8_t data2) {
    return static_cast<std::uint32_t>(status) | (static_cast<std::uint32_t>(data1) << 8) |
           (static_cast<std::uint32_t>(data2) << 16);
}

// A packed note-on with a velocity: what a timed device drops, instead of sending at once, when
// its time is taken back.
inline bool IsNoteOnMessage(std::uint32_t message) {
    return (message & 0xF0) == 0x90 && ((message >> 16) & 0x7F) != 0;
}

// When an event sent ahead for atNs plays after a change of tempo at pivotNs stretched the time
// after it by factor (atNs >= pivotNs).
inline std::int64_t RetimedNs(std::int64_t atNs, std::int64_t pivotNs, double factor) {
    return pivotNs + std::llround(static_cast<double>(atNs - pivotNs) * factor);
}

}  // namespace kelvoro

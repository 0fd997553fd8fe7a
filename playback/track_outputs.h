#pragma once
// Routing of a song's tracks to output ports: while active, one TTrackOutput per track, each with
// its own port on the DefaultOutputPort device, its next event and a mute flag. The song iterator
// sends the events through them and reports each one sent through OnEvent. Thread-safety: changed
// on the window thread; activation, the song, muting and OnEvent wait for a running player tick
// (the process's tick guard). OnEvent runs on the timer thread while a song plays.

#include <functional>
#include <memory>
#include <vector>

#include "midi/midi_data.h"
#include "playback/output_port.h"

namespace kelvoro {

// Sender (the iterator), the index of the track output (and of the track), the event sent.
using TOnEvent = std::function<void(void* sender, int port, TEventData& data)>;

class TTrackOutput {
  public:
    explicit TTrackOutput(TMidiTrackStream* track) : track_(track) {}
    TTrackOutput(const TTrackOutput&) = delete;
    TTrackOutput& operator=(const TTrackOutput&) = delete;

    TMidiTrackStream* Track() const { return track_; }
    TMidiOutputPort& Port() { return port_; }
    int NextEvent() const { return nextEvent_; }
    void SetNextEvent(int index) { nextEvent_ = index; }
    bool Muted() const { return muted_; }
    // Muting ends the track's sounding notes at once; unmuting sends nothing.
    void SetMuted(bool muted);

  private:
    TMidiTrackStream* track_;
    TMidiOutputPort port_;
    int nextEvent_ = 0;
    bool muted_ = false;
};

class TTrackOutputs {
  public:
    TTrackOutputs() = default;
    ~TTrackOutputs();
    TTrackOutputs(const TTrackOutputs&) = delete;
    TTrackOutputs& operator=(const TTrackOutputs&) = delete;

    int DefaultOutputPort() const { return defaultOutputPort_; }
    void SetDefaultOutputPort(int id) { defaultOutputPort_ = id; }
    TMidiData* MidiData() const { return midiData_; }
    void SetMidiData(TMidiData* song);
    bool Active() const { return active_; }
    // Activation opens every port; a port that cannot open raises EMidiOutputPort, leaving the
    // outputs active with those made so far (the failing one with an inactive port).
    void SetActive(bool active);

    int Count() const { return static_cast<int>(outputs_.size()); }
    TTrackOutput* Items(int index) const;

    void AllNotesOff();
    void ResetControllers();
    void RewindAll();
    void SendPatches();

    // Set under the tick guard, so that a running tick never reads a hook that is being replaced.
    const TOnEvent& OnEvent() const { return onEvent_; }
    void SetOnEvent(TOnEvent handler);

  private:
    int defaultOutputPort_ = 0;
    TMidiData* midiData_ = nullptr;
    bool active_ = false;
    std::vector<std::unique_ptr<TTrackOutput>> outputs_;
    TOnEvent onEvent_;
};

}  // namespace kelvoro

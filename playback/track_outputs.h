#pragma once
// Routing of a song's tracks to output ports: while active, one TTrackOutput per track, each with
// its own port on the DefaultOutputPort device, its next event and a mute flag. The song iterator
// sends the events through them and reports each one sent through OnEvent. Thread-safety: changed
// on the window thread; activation, the song, muting and OnEvent wait for a running player tick
// (the process's tick guard). OnEvent runs on the timer thread while a song plays.

#include <algorithm>
#include <cstdint>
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
    // The first event not yet sent ahead to a timed device; never below NextEvent.
    int ScheduledEvent() const { return std::max(scheduledEvent_, nextEvent_); }
    void SetScheduledEvent(int index) { scheduledEvent_ = index; }
    // Forgets what was sent ahead (after it was cancelled): it goes out again from NextEvent.
    void Unschedule() { scheduledEvent_ = nextEvent_; }
    bool Muted() const { return muted_; }
    // Whether the track sends this event: channel messages only, notes only with notes true (the
    // song advancing, not seeking) and the track not muted. Sending in time and sending ahead
    // follow this one rule, or an event would go out twice or never.
    bool Sends(const TEventData& data, bool notes) const {
        const int kind = data.Status >> 4;
        return kind < 0xF && ((notes && !muted_) || (kind != 0x8 && kind != 0x9));
    }
    // Muting ends the track's sounding notes at once and drops its notes sent ahead; unmuting
    // sends nothing.
    void SetMuted(bool muted);

  private:
    TMidiTrackStream* track_;
    TMidiOutputPort port_;
    int nextEvent_ = 0;
    int scheduledEvent_ = 0;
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
    // Activation opens every port and has the device load the presets the song selects (its
    // program changes and every track's patch) before it returns; a port that cannot open raises
    // EMidiOutputPort, leaving the outputs active with those made so far (the failing one with an
    // inactive port).
    void SetActive(bool active);

    int Count() const { return static_cast<int>(outputs_.size()); }
    TTrackOutput* Items(int index) const;

    void AllNotesOff();
    void ResetControllers();
    void RewindAll();
    void SendPatches();
    // What the ports sent ahead: dropped (note-ons) or played at once; it goes out again later.
    void CancelPending();
    // What the ports sent ahead from pivotNs on is stretched by factor.
    void Retime(std::int64_t pivotNs, double factor);
    // The presets the song selects: every track's patch and its program changes, with the banks
    // its bank selects name (bank 128 on the drum channel).
    std::vector<TProgramRef> ProgramsUsed() const;

    // During OnEvent: when the event is heard, on the services' clock (ns): the time it was sent
    // for, plus its device's latency.
    std::int64_t EventHeardNs() const { return eventHeardNs_; }
    void SetEventHeardNs(std::int64_t ns) { eventHeardNs_ = ns; }

    // Set under the tick guard, so that a running tick never reads a hook that is being replaced.
    const TOnEvent& OnEvent() const { return onEvent_; }
    void SetOnEvent(TOnEvent handler);

  private:
    int defaultOutputPort_ = 0;
    TMidiData* midiData_ = nullptr;
    bool active_ = false;
    std::vector<std::unique_ptr<TTrackOutput>> outputs_;
    TOnEvent onEvent_;
    std::int64_t eventHeardNs_ = 0;
};

}  // namespace kelvoro

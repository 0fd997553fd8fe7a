#pragma once
// Where playback stands in a song, in ticks, milliseconds and bar/beat/tick at once. The tempo map
// and the metre come from the song's first track only, read as the position moves forward; until a
// tempo event a quarter note lasts 600 ms. Every backward move is a reset and a move from the
// start. TMidiIterator is a position that sends the events it passes through the track outputs.
// Thread-safety: none of its own; the player keeps its tick and the window thread apart.

#include <cstdint>

#include "midi/midi_data.h"
#include "playback/track_outputs.h"

namespace kelvoro {

class TMidiPosition {
  public:
    static constexpr std::int32_t kDefaultMsPerQuarter = 600;

    TMidiPosition();
    virtual ~TMidiPosition() = default;
    TMidiPosition(const TMidiPosition&) = delete;
    TMidiPosition& operator=(const TMidiPosition&) = delete;

    const TMidiData* MidiData() const { return song_; }
    // Attaching another song keeps the tick: reset, then a seek back to it.
    void SetMidiData(const TMidiData* song);

    virtual void Reset();
    void SeekTick(std::int32_t tick);
    void SeekTime(std::int32_t ms);
    void SeekBarBeat(std::int32_t bar, std::int32_t beat, std::int32_t tick);

    std::int32_t Tick() const { return tick_; }
    std::int32_t Time() const { return time_; }
    std::int32_t Bar() const { return bar_; }
    std::int32_t Beat() const { return beat_; }
    std::int32_t TickInBeat() const { return tickInBeat_; }
    std::int32_t MsPerQuarter() const { return msPerQuarter_; }
    std::int32_t TicksPerBar() const { return ticksPerBar_; }
    std::int32_t TicksPerBeat() const { return ticksPerBeat_; }
    std::int32_t PPQN() const { return ppqn_; }
    // The last tempo change passed: its tick and its time in ms (0 and 0 before any).
    std::int32_t AnchorTick() const { return anchorTick_; }
    std::int32_t AnchorTime() const { return anchorTime_; }

  protected:
    virtual void Moved() {}

  private:
    const TMidiTrackStream* FirstTrack() const;
    void ComputeBeat();
    void PassTempo(std::int32_t tick, std::int32_t msPerQuarter, std::int32_t ppqn);
    void PassTimeSignature(std::int32_t tick, std::int32_t numerator, std::int32_t exponent);
    // Reads a tempo or time-signature event; false for any other event.
    bool Tempo(const TMidiEvent& event, std::int32_t& msPerQuarter) const;
    bool TimeSignature(const TMidiEvent& event, std::int32_t& numerator,
                       std::int32_t& exponent) const;
    // Passes the first track's tempo and metre events up to the tick limit() gives; limit is asked
    // again after every event, since passing a tempo or metre change may move the target.
    template <typename Limit>
    void PassMapEventsUpTo(Limit limit);
    void PlaceByOffset(std::int32_t offset);
    std::int32_t TimeAtTick() const;

    const TMidiData* song_ = nullptr;
    std::int32_t tick_ = 0;
    std::int32_t time_ = 0;
    std::int32_t ppqn_ = TMidiData::kDefaultPPQN;
    std::int32_t msPerQuarter_ = kDefaultMsPerQuarter;
    std::int32_t anchorTick_ = 0;
    std::int32_t anchorTime_ = 0;
    std::int32_t numerator_ = 4;
    std::int32_t exponent_ = 2;
    std::int32_t signatureTick_ = 0;
    std::int32_t signatureBar_ = 0;
    std::int32_t ticksPerBar_ = 0;
    std::int32_t ticksPerBeat_ = 0;
    std::int32_t bar_ = 0;
    std::int32_t beat_ = 0;
    std::int32_t tickInBeat_ = 0;
    int scan_ = 0;
};

class TMidiScheduler;

class TMidiIterator : public TMidiPosition {
  public:
    TMidiIterator() = default;
    ~TMidiIterator() override { destroying_ = true; }

    // While set, events that went out ahead to timed devices are not sent again when passed;
    // they are reported with the time the scheduler gave them.
    void SetScheduler(const TMidiScheduler* scheduler) { scheduler_ = scheduler; }

    TTrackOutputs* TrackOutputs() const { return outputs_; }
    // Rewinds the outputs and sends every track's program; the position does not move.
    void SetTrackOutputs(TTrackOutputs* outputs);
    // Moves forward by ms, sending every event passed (notes only here, and only when unmuted).
    void Advance(std::int32_t ms);
    bool AtEnd() const { return atEnd_; }

    void Reset() override;

  protected:
    void Moved() override;

  private:
    TTrackOutputs* outputs_ = nullptr;
    const TMidiScheduler* scheduler_ = nullptr;
    bool advancing_ = false;
    bool atEnd_ = true;
    bool destroying_ = false;
};

}  // namespace kelvoro

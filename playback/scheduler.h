#pragma once
// Hands the events of a playing song to timed devices ahead of their time, each with the moment it
// must sound. The player's iterator still passes every event when its time has come (positions,
// OnEvent and muting behave as before); for a timed device the event has gone out already, up to
// kLookAheadNs earlier, with its ideal time from the tempo map, so a late or stalled timer thread
// changes nothing that is heard.
// Thread-safety: none of its own; used under the process's tick guard (see player.h).

#include <cstdint>
#include <vector>

#include "midi/midi_data.h"
#include "playback/track_outputs.h"

namespace kelvoro {

class TMidiScheduler {
  public:
    // 80 ms: a stall of the timer thread up to about 75 ms (the look-ahead less one 4 ms tick) is
    // inaudible, while a stall long enough for the player to cut its advance (100 ms) has always
    // used up everything scheduled before it, so what is scheduled after never overlaps it.
    static constexpr std::int64_t kLookAheadNs = 80'000'000;

    // Reads the song's tempo map the way the song position does (window thread; allocates).
    void SetSong(TMidiData* song);

    // From now on song time songNs plays at wallNs, and the song moves ratePercent / 100 times as
    // fast as the clock (tempo percent times the fast-forward factor).
    void Anchor(std::int64_t wallNs, std::int64_t songNs, std::int64_t ratePercent);
    std::int64_t RatePercent() const { return rate_; }

    // The ideal song time of a tick, in ns: the tempo map's milliseconds without their rounding.
    std::int64_t SongNsAtTick(std::int32_t tick) const;
    // When song time songNs plays, and the song time playing at wallNs.
    std::int64_t WallAt(std::int64_t songNs) const;
    std::int64_t SongAt(std::int64_t wallNs) const;
    std::int64_t WallAtTick(std::int32_t tick) const { return WallAt(SongNsAtTick(tick)); }

    // Sends every event of the outputs with timed ports whose time is at most horizonWallNs and
    // that has not gone out yet: channel messages only, note events not for muted tracks.
    void ScheduleUpTo(TTrackOutputs& outputs, std::int64_t horizonWallNs) const;

  private:
    struct TSegment {
        std::int32_t Tick;
        std::int32_t TimeMs;
        std::int32_t MsPerQuarter;
    };

    std::vector<TSegment> tempo_{{0, 0, 600}};
    std::int32_t ppqn_ = 180;
    std::int64_t originWall_ = 0;
    std::int64_t originSong_ = 0;
    std::int64_t rate_ = 100;
};

}  // namespace kelvoro

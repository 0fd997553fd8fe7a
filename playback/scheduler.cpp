/*
 * Turns ticks into song time through a list of tempo segments, and song time into clock time
 * through one anchor and a rate. ScheduleUpTo() uses both to hand timed ports their events early,
 * and leaves in each output's scheduled cursor how far it got, which the iterator reads to avoid
 * sending them twice.
 */
#include "playback/scheduler.h"

#include <algorithm>

#include "playback/position.h"

namespace kelvoro {

void TMidiScheduler::SetSong(TMidiData* song) {
    tempo_.assign(1, TSegment{0, 0, TMidiPosition::kDefaultMsPerQuarter});
    TMidiPosition position;
    position.SetMidiData(song);
    ppqn_ = position.PPQN();
    const TMidiTrackStream* first = song != nullptr ? song->Track(0) : nullptr;
    if (first == nullptr) return;
    // The position passes the first track's tempo changes itself, with the song's arithmetic; its
    // anchor after each one starts a segment.
    for (int i = 0; i < first->EventCount(); ++i) {
        const TMidiEvent& event = *first->Event(i);
        if (event.Data.Status != 0xFF || event.Data.Block == nullptr || event.DataLength < 4 ||
            event.Data.Block[0] != kMetaTempo)
            continue;
        position.SeekTick(event.Time);
        const TSegment segment{position.AnchorTick(), position.AnchorTime(),
                               position.MsPerQuarter()};
        // A tempo at tick 0 replaces the default segment, and several at one tick leave a single
        // segment.
        if (tempo_.back().Tick == segment.Tick) {
            tempo_.back() = segment;
        } else {
            tempo_.push_back(segment);
        }
    }
}

void TMidiScheduler::Anchor(std::int64_t wallNs, std::int64_t songNs, std::int64_t ratePercent) {
    originWall_ = wallNs;
    originSong_ = songNs;
    rate_ = ratePercent;
}

std::int64_t TMidiScheduler::SongNsAtTick(std::int32_t tick) const {
    auto after = std::upper_bound(tempo_.begin(), tempo_.end(), tick,
                                  [](std::int32_t t, const TSegment& s) { return t < s.Tick; });
    // The segment before the first later one is in force; a tick on a boundary belongs to the
    // segment starting there.
    const TSegment& segment = after == tempo_.begin() ? tempo_.front() : *(after - 1);
    // Multiplying first keeps the fraction: tick 1 at 180 PPQN and 600 ms is 3333333 ns, where the
    // position says 3 ms.
    return static_cast<std::int64_t>(segment.TimeMs) * 1000000 +
           static_cast<std::int64_t>(tick - segment.Tick) * segment.MsPerQuarter * 1000000 / ppqn_;
}

std::int64_t TMidiScheduler::WallAt(std::int64_t songNs) const {
    if (rate_ <= 0) return INT64_MAX;
    // At rate 200, 1000 ms of song take 500 ms of clock.
    return originWall_ + (songNs - originSong_) * 100 / rate_;
}

std::int64_t TMidiScheduler::SongAt(std::int64_t wallNs) const {
    if (rate_ <= 0) return originSong_;
    return originSong_ + (wallNs - originWall_) * rate_ / 100;
}

void TMidiScheduler::ScheduleUpTo(TTrackOutputs& outputs, std::int64_t horizonWallNs) const {
    if (rate_ <= 0) return;
    const std::int64_t horizon = SongAt(horizonWallNs);
    for (int i = 0; i < outputs.Count(); ++i) {
        TTrackOutput& output = *outputs.Items(i);
        TMidiOutputPort& port = output.Port();
        if (!port.Timed()) continue;
        const TMidiTrackStream& track = *output.Track();
        // Starting at the later cursor skips events the iterator has already passed.
        int next = std::max(output.ScheduledEvent(), output.NextEvent());
        for (; next < track.EventCount(); ++next) {
            const TMidiEvent& event = *track.Event(next);
            const std::int64_t songNs = SongNsAtTick(event.Time);
            if (songNs > horizon) break;
            // A refused event still moves the cursor, so it is not offered again on the next call.
            if (!output.Sends(event.Data, true)) continue;
            port.ScheduleEvent(event.Data, WallAt(songNs));
        }
        output.SetScheduledEvent(next);
    }
}

}  // namespace kelvoro

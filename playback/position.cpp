/*
 * Keeps a song position by replaying the first track's tempo and time-signature events through one
 * cursor, scan_, that only a reset takes back. A seek to an earlier place resets first; then map
 * events are passed up to the target, bar and beat are counted from the last time signature, and
 * Moved() runs last. In the iterator, Moved() walks each output's own event cursor up to the new
 * tick and sends or reports what it passes.
 */
#include "playback/position.h"

#include <algorithm>

#include "playback/scheduler.h"
#include "playback/services.h"

namespace kelvoro {
namespace {

// Products are formed in 64 bits before their division and the result kept to 32 bits, so that a
// song with far-apart ticks cannot overflow an intermediate product.
std::int32_t MulDiv(std::int64_t a, std::int64_t b, std::int64_t c) {
    return static_cast<std::int32_t>(a * b / c);
}

}  // namespace

TMidiPosition::TMidiPosition() {
    TMidiPosition::Reset();
}

void TMidiPosition::SetMidiData(const TMidiData* song) {
    if (song == song_) return;
    song_ = song;
    // Reset() puts tick_ back to 0, so the place is saved first; song_ is already replaced because
    // Reset() reads the new song's PPQN.
    const std::int32_t remembered = tick_;
    Reset();
    SeekTick(remembered);
}

const TMidiTrackStream* TMidiPosition::FirstTrack() const {
    return song_ != nullptr ? song_->Track(0) : nullptr;
}

// Beat and bar lengths. A PPQN of 0, a numerator of 0 or a denominator so small that a beat has no
// ticks would divide by zero later; each is taken as the smallest working value instead.
void TMidiPosition::ComputeBeat() {
    std::int32_t perBeat;
    // The exponent is the denominator's power of two, 2 being a quarter note. With a PPQN of 180,
    // an eighth (3) gives 180 >> 1 = 90 ticks and a half (1) gives 180 << 1 = 360. Shifting 32
    // bits by 32 or more is undefined, so large exponents give 0, raised to 1 below.
    if (exponent_ >= 3) {
        perBeat = exponent_ - 2 >= 31 ? 0 : ppqn_ >> (exponent_ - 2);
    } else {
        perBeat = ppqn_ << (2 - exponent_);
    }
    ticksPerBeat_ = std::max<std::int32_t>(perBeat, 1);
    ticksPerBar_ = ticksPerBeat_ * numerator_;
}

void TMidiPosition::Reset() {
    ppqn_ = std::max(song_ != nullptr ? song_->PPQN() : TMidiData::kDefaultPPQN, 1);
    tick_ = time_ = 0;
    anchorTick_ = anchorTime_ = 0;
    signatureTick_ = signatureBar_ = 0;
    bar_ = beat_ = tickInBeat_ = 0;
    scan_ = 0;
    msPerQuarter_ = kDefaultMsPerQuarter;
    numerator_ = 4;
    exponent_ = 2;
    ComputeBeat();
}

bool TMidiPosition::Tempo(const TMidiEvent& event, std::int32_t& msPerQuarter) const {
    if (event.Data.Status != 0xFF || event.DataLength < 4 || event.Data.Block == nullptr)
        return false;
    const std::uint8_t* b = event.Data.Block;
    if (b[0] != kMetaTempo) return false;
    msPerQuarter = static_cast<std::int32_t>((b[1] * 65536 + b[2] * 256 + b[3]) / 1000);
    return true;
}

bool TMidiPosition::TimeSignature(const TMidiEvent& event, std::int32_t& numerator,
                                  std::int32_t& exponent) const {
    if (event.Data.Status != 0xFF || event.DataLength < 3 || event.Data.Block == nullptr)
        return false;
    const std::uint8_t* b = event.Data.Block;
    if (b[0] != kMetaTimeSignature) return false;
    numerator = b[1];
    exponent = b[2];
    return true;
}

void TMidiPosition::PassTempo(std::int32_t tick, std::int32_t msPerQuarter, std::int32_t ppqn) {
    // The stretch up to the change ran at the old tempo, so it is added before msPerQuarter_
    // changes: 360 ticks at 180 PPQN and 600 ms add 1200 ms.
    anchorTime_ += MulDiv(tick - anchorTick_, msPerQuarter_, ppqn);
    anchorTick_ = tick;
    // A tempo under 1000 us per quarter would be 0 ms and stop time; 1 ms is the fastest there is.
    msPerQuarter_ = std::max<std::int32_t>(msPerQuarter, 1);
}

void TMidiPosition::PassTimeSignature(std::int32_t tick, std::int32_t numerator,
                                      std::int32_t exponent) {
    // Counted with the old ticksPerBar_, so ComputeBeat() must come last. With bars of 720 ticks,
    // a change at tick 1000 adds one full bar and one begun: bar 2, counting from 0, starts at
    // tick 1000.
    const std::int32_t span = tick - signatureTick_;
    // A bar that has begun counts whole.
    signatureBar_ += span / ticksPerBar_ + (span % ticksPerBar_ != 0 ? 1 : 0);
    signatureTick_ = tick;
    numerator_ = std::max<std::int32_t>(numerator, 1);
    exponent_ = exponent;
    ComputeBeat();
}

void TMidiPosition::PlaceByOffset(std::int32_t offset) {
    tick_ = signatureTick_ + offset;
    const std::int32_t beats = offset / ticksPerBeat_;
    tickInBeat_ = offset % ticksPerBeat_;
    bar_ = beats / numerator_ + signatureBar_;
    beat_ = beats % numerator_;
}

std::int32_t TMidiPosition::TimeAtTick() const {
    return MulDiv(tick_ - anchorTick_, msPerQuarter_, ppqn_) + anchorTime_;
}

template <typename Limit>
void TMidiPosition::PassMapEventsUpTo(Limit limit) {
    const TMidiTrackStream* track = FirstTrack();
    if (track == nullptr) return;
    while (scan_ < track->EventCount()) {
        const TMidiEvent& event = *track->Event(scan_);
        // An event at the target itself is passed, so a tempo or metre starting there is already
        // in force.
        if (event.Time > limit()) break;
        ++scan_;
        std::int32_t a = 0, b = 0;
        if (TimeSignature(event, a, b)) {
            PassTimeSignature(event.Time, a, b);
        } else if (Tempo(event, a)) {
            PassTempo(event.Time, a, ppqn_);
        }
    }
}

void TMidiPosition::SeekTick(std::int32_t tick) {
    if (tick < tick_) Reset();
    if (tick < signatureTick_) return;
    PassMapEventsUpTo([tick] { return tick; });
    PlaceByOffset(tick - signatureTick_);
    time_ = TimeAtTick();
    Moved();
}

void TMidiPosition::SeekTime(std::int32_t ms) {
    if (ms < time_) Reset();
    // The exact ms is kept, not worked back from the whole tick, or short steps would lose time:
    // at 180 PPQN and 600 ms, 2 ms is still tick 0, and a time rounded back to 0 at each such step
    // would never leave it.
    time_ = ms;
    if (song_ != nullptr) {
        auto target = [&] { return anchorTick_ + MulDiv(ms - anchorTime_, ppqn_, msPerQuarter_); };
        PassMapEventsUpTo(target);
        PlaceByOffset(target() - signatureTick_);
    }
    Moved();
}

void TMidiPosition::SeekBarBeat(std::int32_t bar, std::int32_t beat, std::int32_t tick) {
    if (bar < bar_ || (bar == bar_ && (beat < beat_ || (beat == beat_ && tick < tickInBeat_))))
        Reset();
    auto offset = [&] {
        // Relative to the last signature passed, so it shifts as signatures go by. If a new
        // signature at tick 1000 cuts a 720-tick bar short, bar 2 is first sought at 1440, then
        // found at offset 0 from 1000.
        return (bar - signatureBar_) * ticksPerBar_ + beat * ticksPerBeat_ + tick;
    };
    if (offset() < 0) return;
    PassMapEventsUpTo([&] { return signatureTick_ + offset(); });
    PlaceByOffset(offset());
    time_ = TimeAtTick();
    Moved();
}

void TMidiIterator::SetTrackOutputs(TTrackOutputs* outputs) {
    outputs_ = outputs;
    if (outputs_ == nullptr) return;
    outputs_->RewindAll();
    outputs_->SendPatches();
}

void TMidiIterator::Reset() {
    TMidiPosition::Reset();
    atEnd_ = true;
    if (outputs_ == nullptr) return;
    outputs_->RewindAll();
    outputs_->SendPatches();
    for (int i = 0; i < outputs_->Count(); ++i) {
        if (outputs_->Items(i)->Track()->EventCount() > 0) atEnd_ = false;
    }
}

void TMidiIterator::Advance(std::int32_t ms) {
    if (destroying_) {
        atEnd_ = true;
        return;
    }
    advancing_ = true;
    SeekTime(static_cast<std::int32_t>(static_cast<std::int64_t>(Time()) + ms));
    advancing_ = false;
}

void TMidiIterator::Moved() {
    atEnd_ = true;
    if (outputs_ == nullptr) return;
    for (int i = 0; i < outputs_->Count(); ++i) {
        TTrackOutput& output = *outputs_->Items(i);
        TMidiTrackStream& track = *output.Track();
        const int count = track.EventCount();
        int next = output.NextEvent();
        const int scheduled = output.ScheduledEvent();
        for (; next < count; ++next) {
            TMidiEvent& event = *track.Event(next);
            // An event at the current tick waits for the next move beyond it, and atEnd_ stays
            // false until then.
            if (event.Time >= Tick()) break;
            if (output.Sends(event.Data, advancing_)) {
                // ScheduleUpTo() has dealt with indices below the scheduled cursor, so the port
                // gets no second copy; the hook still runs, with the scheduler's ideal time
                // instead of the present one.
                const bool sentAhead = next < scheduled && scheduler_ != nullptr;
                if (!sentAhead) output.Port().SendEvent(event.Data);
                const TOnEvent& hook = outputs_->OnEvent();
                if (hook && !destroying_) {
                    const std::int64_t sentFor = sentAhead ? scheduler_->WallAtTick(event.Time)
                                                           : MultimediaServices().TimeNs();
                    outputs_->SetEventHeardNs(sentFor + output.Port().LatencyNs());
                    hook(this, i, event.Data);
                }
            }
        }
        output.SetNextEvent(next);
        // Keeps the scheduled cursor from falling behind the passed one.
        output.SetScheduledEvent(std::max(scheduled, next));
        if (next < count) atEnd_ = false;
    }
}

}  // namespace kelvoro

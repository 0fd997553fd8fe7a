/*
 * Plays a song against a periodic timer. While playing, a tick turns the elapsed clock time into
 * song time using tempo and speed, advances the iterator, and lets the scheduler hand events to
 * the track outputs ahead of their time. The iterator holds the position, while the scheduler's
 * anchor ties a clock time to a song time and is set anew when the position or rate jumps. The
 * methods that change the player share one recursive guard with the ticks, so they do not overlap,
 * and notification handlers run while it is held.
 */
#include "playback/player.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "playback/tick_guard.h"

namespace kelvoro {

using TGuard = TRecursiveLock;

TMidiPlayer::TMidiPlayer()
    : services_(MultimediaServices()),
      minPeriod_(services_.MinTimerPeriod()),
      timerPeriod_(minPeriod_) {
    iterator_.SetScheduler(&scheduler_);
    errno = 0;
    savedPriority_ = getpriority(PRIO_PROCESS, 0);
}

TMidiPlayer::~TMidiPlayer() {
    TGuard lock(PlayerTickGuard());
    // Set before stopping, so that no handler is called with a player that is being destroyed.
    destroying_ = true;
    Stop();
}

// The new state is stored before the handler runs, so a handler already reads it through State.
// Setting the current state again does nothing and notifies no one, which Start has to work around
// on its early exits.
void TMidiPlayer::SetState(TPlayerState state, bool notify) {
    if (state == State()) return;
    state_.store(state, std::memory_order_release);
    if (!notify || destroying_) return;
    const TNotifyEvent* handler = nullptr;
    switch (state) {
        case psStopped:
            handler = &onStop_;
            break;
        case psPaused:
            handler = &onPause_;
            break;
        case psPlaying:
            handler = &onPlay_;
            break;
        case psFastForward:
            handler = &onFastForward_;
            break;
    }
    if (handler != nullptr && *handler) (*handler)(this);
}

void TMidiPlayer::SetPlay(bool play) {
    TGuard lock(PlayerTickGuard());
    switch (State()) {
        case psStopped:
            if (play) Start(false);
            break;
        case psPaused:
        case psFastForward:
            if (State() == psPaused) {
                // A resumed pause counts from now, not from the tick before the pause.
                speed_ = 1;
                Resume();
            } else {
                ChangeRate(tempoPercent_, 1);
            }
            SetState(psPlaying, true);
            break;
        case psPlaying:
            if (!play) Stop();
            break;
    }
}

void TMidiPlayer::SetFastForward(bool fast) {
    TGuard lock(PlayerTickGuard());
    switch (State()) {
        case psStopped:
            if (fast) Start(true);
            break;
        case psPaused:
        case psPlaying:
            if (State() == psPaused) {
                speed_ = 4;
                Resume();
            } else {
                ChangeRate(tempoPercent_, 4);
            }
            SetState(psFastForward, true);
            break;
        case psFastForward:
            if (!fast) Stop();
            break;
    }
}

void TMidiPlayer::SetPaused(bool) {
    TGuard lock(PlayerTickGuard());
    // Pausing a paused player leaves it paused: stopping here would leave its timer running.
    if (State() == psPlaying || State() == psFastForward) {
        // What was sent ahead would play on into the pause and be missing after it.
        if (trackOutputs_ != nullptr) trackOutputs_->CancelPending();
        // The timer goes on during a pause; Tick sees the state and moves nothing until Resume has
        // taken a fresh time.
        SetState(psPaused, true);
    }
}

void TMidiPlayer::SetPosition(std::int32_t tick) {
    TGuard lock(PlayerTickGuard());
    const TPlayerState held = State();
    if (held == psPlaying || held == psFastForward) SetState(psPaused, false);
    if (trackOutputs_ != nullptr) {
        trackOutputs_->AllNotesOff();
        if (tick < Position()) trackOutputs_->ResetControllers();
    }
    iterator_.SeekTick(tick);
    if (held == psPlaying || held == psFastForward) {
        // Anchored at the last tick's time, not at the present, because the next tick will still
        // count everything since then.
        Reanchor();
        ScheduleAhead();
    }
    SetState(held, false);
}

void TMidiPlayer::SetTimerPeriod(int ms) {
    TGuard lock(PlayerTickGuard());
    if (ms == timerPeriod_) return;
    timerPeriod_ = std::max(ms, minPeriod_);
}

void TMidiPlayer::SetTempoPercent(int percent) {
    TGuard lock(PlayerTickGuard());
    ChangeRate(percent, speed_);
}

// carry_ is in hundredths of a millisecond before the speed factor, hence 10000 ns each. A carry
// of 50 at speed 4 adds 50 * 10000 * 4 = 2,000,000 ns, or 2 ms.
std::int64_t TMidiPlayer::SongNs() const {
    return static_cast<std::int64_t>(iterator_.Time()) * 1000000 + carry_ * 10000 * speed_;
}

// Makes lastTick_ and lastTickNs_ name the same millisecond, which Tick then moves on in step. If
// the first reading is 5,999,999 ns and TimeMs then gives 6, a second reading of 6,000,400 ns is
// rounded down to 6,000,000.
void TMidiPlayer::TakeTime() {
    std::int64_t ns = services_.TimeNs();
    lastTick_ = services_.TimeMs();
    // Read across the start of a millisecond: the second reading is in the millisecond TimeMs saw.
    if (static_cast<std::uint32_t>(ns / 1000000) != lastTick_) ns = services_.TimeNs();
    lastTickNs_ = ns - ns % 1000000;
}

void TMidiPlayer::Reanchor() {
    scheduler_.Anchor(lastTickNs_, SongNs(), static_cast<std::int64_t>(tempoPercent_) * speed_);
}

void TMidiPlayer::ScheduleAhead() {
    if (trackOutputs_ == nullptr) return;
    scheduler_.ScheduleUpTo(*trackOutputs_, services_.TimeNs() + TMidiScheduler::kLookAheadNs);
}

void TMidiPlayer::Resume() {
    TakeTime();
    carry_ = 0;
    Reanchor();
    ScheduleAhead();
}

void TMidiPlayer::ChangeRate(int tempoPercent, int speed) {
    const std::int64_t oldRate = static_cast<std::int64_t>(tempoPercent_) * speed_;
    const std::int64_t newRate = static_cast<std::int64_t>(tempoPercent) * speed;
    tempoPercent_ = tempoPercent;
    speed_ = speed;
    carry_ = 0;
    const bool moving = State() == psPlaying || State() == psFastForward;
    if (!moving || trackOutputs_ == nullptr || newRate == oldRate) return;
    // The song goes on from where it sounds now, at the new speed; what was sent ahead follows.
    const std::int64_t pivot = services_.TimeNs();
    const std::int64_t song = scheduler_.SongAt(pivot);
    if (oldRate > 0 && newRate > 0) {
        // Going from rate 100 to 400 gives a factor of 0.25, so an event due 200 ms after the
        // pivot moves to 50 ms after it.
        trackOutputs_->Retime(pivot, static_cast<double>(oldRate) / static_cast<double>(newRate));
    } else {
        trackOutputs_->CancelPending();
    }
    scheduler_.Anchor(pivot, song, newRate);
    ScheduleAhead();
}

void TMidiPlayer::SetNotification(TNotifyEvent& slot, TNotifyEvent handler) {
    TGuard lock(PlayerTickGuard());
    slot = std::move(handler);
}

void TMidiPlayer::SetOnStop(TNotifyEvent handler) {
    SetNotification(onStop_, std::move(handler));
}

void TMidiPlayer::SetOnPlay(TNotifyEvent handler) {
    SetNotification(onPlay_, std::move(handler));
}

void TMidiPlayer::SetOnFastForward(TNotifyEvent handler) {
    SetNotification(onFastForward_, std::move(handler));
}

void TMidiPlayer::SetOnPause(TNotifyEvent handler) {
    SetNotification(onPause_, std::move(handler));
}

void TMidiPlayer::SetTrackOutputs(TTrackOutputs* outputs) {
    TGuard lock(PlayerTickGuard());
    if (outputs == trackOutputs_) return;
    // Stops and silences the old outputs while trackOutputs_ still points to them; Reload then
    // gives the iterator the new song data, or null if the outputs are not active.
    Rewind();
    trackOutputs_ = outputs;
    iterator_.SetTrackOutputs(outputs);
    Reload();
}

void TMidiPlayer::Stop() {
    TGuard lock(PlayerTickGuard());
    StopPlaying();
}

void TMidiPlayer::StopPlaying() {
    const TPlayerState state = State();
    if (state == psPaused || state == psPlaying || state == psFastForward) {
        if (timer_ != 0) services_.KillTimer(timer_);
        timer_ = 0;
        if (heldPeriod_ != 0) services_.EndTimerPeriod(heldPeriod_);
        heldPeriod_ = 0;
        if (trackOutputs_ != nullptr) trackOutputs_->AllNotesOff();
        RestorePriority();
        // Start seeks here first, in case the position is changed while the player is stopped.
        stopTick_ = iterator_.Tick();
    }
    SetState(psStopped, true);
}

void TMidiPlayer::Rewind() {
    TGuard lock(PlayerTickGuard());
    StopPlaying();
    iterator_.SeekBarBeat(0, 0, 0);
}

void TMidiPlayer::Reload() {
    TGuard lock(PlayerTickGuard());
    StopPlaying();
    const bool live = trackOutputs_ != nullptr && trackOutputs_->Active();
    iterator_.SetMidiData(live ? trackOutputs_->MidiData() : nullptr);
}

void TMidiPlayer::RestorePriority() {
    if (!boosted_) return;
    setpriority(PRIO_PROCESS, 0, savedPriority_);
    boosted_ = false;
}

void TMidiPlayer::Start(bool fast) {
    if (trackOutputs_ == nullptr || !trackOutputs_->Active()) {
        // The state is moved off psStopped silently, so that setting it again counts as a change
        // and OnStop is called.
        SetState(psPlaying, false);
        SetState(psStopped, true);
        return;
    }
    iterator_.SetMidiData(trackOutputs_->MidiData());
    scheduler_.SetSong(trackOutputs_->MidiData());
    const std::int32_t resumeAt = iterator_.Tick();
    // Brings programs and controllers up to where the song stopped, then to where it resumes.
    iterator_.SeekTick(stopTick_);
    // This also makes psStopped a real change on the failure exits below, so they notify too.
    SetState(psPaused, false);
    iterator_.SeekTick(resumeAt);
    speed_ = fast ? 4 : 1;
    if (!services_.BeginTimerPeriod(timerPeriod_)) {
        SetState(psStopped, true);
        return;
    }
    // Kept apart from timerPeriod_, which may change during play, so that the period ended is the
    // one begun.
    heldPeriod_ = timerPeriod_;
    if (boostPriority_) {
        // The highest priority the user may take; without the right to raise it, nothing changes.
        errno = 0;
        const int current = getpriority(PRIO_PROCESS, 0);
        // -1 is a valid result of getpriority, so only errno, cleared beforehand, shows a failure;
        // the value saved earlier is then kept.
        if (errno == 0) savedPriority_ = current;
        boosted_ = setpriority(PRIO_PROCESS, 0, -20) == 0;
    }
    TakeTime();
    carry_ = 0;
    timer_ = services_.SetPeriodicTimer(timerResolution_, &TMidiPlayer::TimerTick, this);
    if (timer_ == 0) {
        services_.EndTimerPeriod(heldPeriod_);
        heldPeriod_ = 0;
        RestorePriority();
        SetState(psStopped, true);
        return;
    }
    // No tick runs before this returns (the guard is held): the song's beginning goes out now.
    Reanchor();
    ScheduleAhead();
    SetState(fast ? psFastForward : psPlaying, true);
}

void TMidiPlayer::TimerTick(void* player) {
    static_cast<TMidiPlayer*>(player)->Tick();
}

void TMidiPlayer::Tick() {
    TRecursiveMutex& guard = PlayerTickGuard();
    // If another thread holds the guard, this tick is skipped without waiting. lastTick_ stays as
    // it is, so the next tick counts the missed time too.
    if (!guard.TryLock()) return;
    const TPlayerState state = State();
    if (state == psPlaying || state == psFastForward) {
        const std::uint32_t now = services_.TimeMs();
        std::uint32_t elapsed = now - lastTick_;  // the clock wraps; the difference does not
        lastTick_ = now;
        // The full elapsed time is added before the cap, keeping lastTickNs_ level with lastTick_;
        // time beyond the cap is dropped from the song, not made up later.
        lastTickNs_ += static_cast<std::int64_t>(elapsed) * 1000000;
        const bool capped = elapsed > kMaxTickElapsedMs;
        if (capped) {
            elapsed = kMaxTickElapsedMs;
            cappedTicks_.fetch_add(1, std::memory_order_relaxed);
        }
        // The division drops its remainder before the speed factor, as ever; the remainder is
        // carried to the next tick, so that a tempo of 90 % is not played at 75 %.
        std::int64_t scaled = static_cast<std::int64_t>(elapsed) * tempoPercent_ + carry_;
        if (tempoPercent_ <= 0) scaled = static_cast<std::int64_t>(elapsed) * tempoPercent_;
        // At 90 % and 5 ms ticks, 450 gives 4 ms and a carry of 50; the next tick has 450 + 50 =
        // 500, so 5 ms, together 9 ms in 10. At speed 4 those steps become 16 and 20 ms.
        carry_ = tempoPercent_ > 0 ? scaled % 100 : 0;
        const std::int64_t advance = scaled / 100 * speed_;
        iterator_.Advance(
            static_cast<std::int32_t>(std::clamp<std::int64_t>(advance, INT32_MIN, INT32_MAX)));
        // Cut short, the song goes on later than planned: the scheduler follows it.
        if (capped) Reanchor();
        if (iterator_.AtEnd() && autoStop_) {
            StopPlaying();
        } else {
            ScheduleAhead();
        }
    }
    guard.Unlock();
}

}  // namespace kelvoro

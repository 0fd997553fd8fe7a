#pragma once
// Plays the song of its track outputs in real time: a periodic timer moves the player's iterator
// forward by the elapsed milliseconds, scaled by TempoPercent (and by 4 in fast forward). Ports on
// timed devices get their events ahead, with their ideal times (scheduler.h): the timer only
// decides when events are reported, not when they sound.
// Thread-safety: properties and operations on the window thread. The tick runs on the timer thread
// under the process's tick guard; every window-thread operation takes the same guard, so it waits
// for a running tick and ticks skip while it runs (a skipped tick loses no time). The tick path
// takes no other lock, allocates nothing and raises nothing.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "playback/position.h"
#include "playback/scheduler.h"
#include "playback/services.h"
#include "playback/track_outputs.h"

namespace kelvoro {

using TNotifyEvent = std::function<void(void* sender)>;

enum TPlayerState { psStopped = 0, psPaused = 2, psPlaying = 3, psFastForward = 4 };

class TMidiPlayer {
  public:
    static constexpr int kDefaultTimerResolution = 4;
    // Longest time one tick may move the song: after a suspend or a long stall the song goes on
    // from where it was instead of rushing through everything it missed at once.
    static constexpr std::uint32_t kMaxTickElapsedMs = 100;

    TMidiPlayer();
    ~TMidiPlayer();
    TMidiPlayer(const TMidiPlayer&) = delete;
    TMidiPlayer& operator=(const TMidiPlayer&) = delete;

    bool Play() const { return State() == psPlaying; }
    void SetPlay(bool play);
    bool FastForward() const { return State() == psFastForward; }
    void SetFastForward(bool fast);
    bool Paused() const { return State() == psPaused; }
    void SetPaused(bool paused);
    std::int32_t Position() const { return iterator_.Tick(); }
    void SetPosition(std::int32_t tick);
    std::int32_t Time() const { return iterator_.Time(); }
    int TimerPeriod() const { return timerPeriod_; }
    void SetTimerPeriod(int ms);
    int TimerResolution() const { return timerResolution_; }
    void SetTimerResolution(int ms) { timerResolution_ = ms; }
    TTrackOutputs* TrackOutputs() const { return trackOutputs_; }
    void SetTrackOutputs(TTrackOutputs* outputs);
    bool BoostPriority() const { return boostPriority_; }
    void SetBoostPriority(bool boost) { boostPriority_ = boost; }
    void* MidiInput() const { return midiInput_; }
    void SetMidiInput(void* input) { midiInput_ = input; }
    int TempoPercent() const { return tempoPercent_; }
    void SetTempoPercent(int percent);

    void Stop();
    void Rewind();
    void Reload();

    TPlayerState State() const { return state_.load(std::memory_order_acquire); }
    const TMidiIterator& Iterator() const { return iterator_; }
    // Ticks whose elapsed time was cut to kMaxTickElapsedMs.
    int CappedTicks() const { return cappedTicks_.load(std::memory_order_relaxed); }

    // Notifications, set under the tick guard so that a running tick never reads one that is being
    // replaced. Called in place, without a copy (OnStop may come from the tick, which allocates
    // nothing): a handler may set the other notifications but not the one that is running.
    const TNotifyEvent& OnStop() const { return onStop_; }
    void SetOnStop(TNotifyEvent handler);
    const TNotifyEvent& OnPlay() const { return onPlay_; }
    void SetOnPlay(TNotifyEvent handler);
    const TNotifyEvent& OnFastForward() const { return onFastForward_; }
    void SetOnFastForward(TNotifyEvent handler);
    const TNotifyEvent& OnPause() const { return onPause_; }
    void SetOnPause(TNotifyEvent handler);

  private:
    static void TimerTick(void* player);
    void Tick();
    void Start(bool fast);
    void StopPlaying();
    void SetState(TPlayerState state, bool notify);
    // The song time (ns) the iterator stands at, with the part of a millisecond it has yet to
    // move.
    std::int64_t SongNs() const;
    // Reads the clock into lastTick_ and lastTickNs_.
    void TakeTime();
    // From now on the scheduler maps the song from the last tick at the current speed, and sends
    // what falls in the look-ahead.
    void Reanchor();
    void ScheduleAhead();
    // Playing again after a pause: the clock and the scheduler start from now.
    void Resume();
    // A change of tempo or speed while playing: what was sent ahead is re-timed.
    void ChangeRate(int tempoPercent, int speed);
    void RestorePriority();
    void SetNotification(TNotifyEvent& slot, TNotifyEvent handler);

    TMultimediaServices& services_;
    TMidiIterator iterator_;
    std::atomic<TPlayerState> state_{psStopped};
    int speed_ = 1;
    std::uint32_t lastTick_ = 0;
    std::int64_t lastTickNs_ = 0;  // the same moment in ns, at the start of its millisecond
    std::int64_t carry_ = 0;       // elapsed ms x percent not yet moved (under 100)
    TMidiScheduler scheduler_;
    bool autoStop_ = true;
    std::int32_t stopTick_ = 0;
    int minPeriod_;
    int timerPeriod_;
    int heldPeriod_ = 0;  // the resolution requested while playing, 0 when none
    int timerResolution_ = kDefaultTimerResolution;
    TTimerHandle timer_ = 0;
    TTrackOutputs* trackOutputs_ = nullptr;
    bool boostPriority_ = false;
    bool boosted_ = false;
    int savedPriority_ = 0;
    void* midiInput_ = nullptr;
    int tempoPercent_ = 100;
    bool destroying_ = false;
    std::atomic<int> cappedTicks_{0};
    TNotifyEvent onStop_;
    TNotifyEvent onPlay_;
    TNotifyEvent onFastForward_;
    TNotifyEvent onPause_;
};

}  // namespace kelvoro

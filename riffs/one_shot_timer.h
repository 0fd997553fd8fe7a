#pragma once
// The game's one-shot waits (the 500 and 800 ms between passes, the pause before the next riff).
// The window gives Qt's timer (app/qt_one_shot_timer.h); tests install timers they fire themselves, so
// that no test sleeps. Not thread-safe: used from the window thread only.

#include <functional>
#include <memory>

namespace kelvoro {

class TOneShotTimer {
  public:
    virtual ~TOneShotTimer() = default;
    int Interval() const { return interval_; }
    void SetInterval(int ms) { interval_ = ms; }
    bool Enabled() const { return enabled_; }
    // Switching on counts the interval from now; switching off cancels a wait in progress.
    void SetEnabled(bool enabled) {
        enabled_ = enabled;
        Apply();
    }
    std::function<void()> OnTimer;

  protected:
    virtual void Apply() = 0;
    // The wait has passed: off again, then the handler.
    void Elapsed() {
        enabled_ = false;
        if (OnTimer) OnTimer();
    }

  private:
    int interval_ = 1000;
    bool enabled_ = false;
};

using TOneShotTimerFactory = std::function<std::unique_ptr<TOneShotTimer>()>;

}  // namespace kelvoro

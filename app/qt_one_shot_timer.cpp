/*
 * Backs TOneShotTimer with a single-shot QTimer: Apply starts or stops it according to Enabled and
 * Interval, and its timeout calls Elapsed.
 */
#include "app/qt_one_shot_timer.h"

#include <QTimer>

namespace kelvoro {

namespace {

class TQtOneShotTimer : public TOneShotTimer {
  public:
    TQtOneShotTimer() {
        timer_.setSingleShot(true);
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, [this] { Elapsed(); });
    }

  protected:
    void Apply() override {
        // Starting a QTimer that is already running restarts its wait.
        if (Enabled())
            timer_.start(Interval());
        else
            timer_.stop();
    }

  private:
    QTimer timer_;
};

}  // namespace

std::unique_ptr<TOneShotTimer> MakeQtOneShotTimer() {
    return std::make_unique<TQtOneShotTimer>();
}

}  // namespace kelvoro

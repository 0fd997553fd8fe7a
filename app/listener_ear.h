#pragma once
// The microphone's listener as the drill's ears: the passes go to it, and its verdicts, judged
// passes and stops come back to the drill. Its level and calibration stay the window's to show.

#include "drill/answer_ear.h"
#include "listen/listener.h"

namespace kelvoro {

class TListenerEar : public TAnswerEar {
  public:
    explicit TListenerEar(TListener& listener) : listener_(listener) {
        listener_.OnVerdict = [this](TListener&, const TNoteVerdict& verdict) {
            if (OnVerdict) OnVerdict(verdict);
        };
        listener_.OnPassEnd = [this](TListener&, const TAnswerSummary& summary) {
            if (OnPassJudged) OnPassJudged(summary);
        };
        listener_.OnStopped = [this](TListener&, const std::string& message) {
            if (OnStopped) OnStopped(message);
        };
    }
    ~TListenerEar() override {
        listener_.OnVerdict = nullptr;
        listener_.OnPassEnd = nullptr;
        listener_.OnStopped = nullptr;
    }
    TListenerEar(const TListenerEar&) = delete;
    TListenerEar& operator=(const TListenerEar&) = delete;

    bool Listening() const override { return listener_.IsOpen(); }
    void BeginPass(TPassNotes notes, TClock::time_point firstTick,
                   double outputLatencyMs) override {
        listener_.StartPass(std::move(notes), firstTick, outputLatencyMs);
    }
    bool InPass() const override { return listener_.InPass(); }
    void EndPass(TClock::time_point lastTick) override { listener_.EndPass(lastTick); }

  private:
    TListener& listener_;
};

}  // namespace kelvoro

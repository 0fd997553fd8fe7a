#pragma once
// What the drill needs of the ears that hear the player's answer (the microphone's listener, or a
// fake in the tests): a response pass begun and ended, and what was heard, told back through the
// three hooks the drill sets.

#include <chrono>
#include <functional>
#include <string>

#include "listen/pass_notes.h"
#include "listen/verdicts.h"

namespace kelvoro {

class TAnswerEar {
  public:
    using TClock = std::chrono::steady_clock;

    virtual ~TAnswerEar() = default;

    // Open on an input: a response pass is heard.
    virtual bool Listening() const = 0;
    // The response pass began at firstTick (its notes as they are owed, at the tempo played);
    // its sound leaves the speakers outputLatencyMs after it is sent.
    virtual void BeginPass(TPassNotes notes, TClock::time_point firstTick,
                           double outputLatencyMs) = 0;
    virtual bool InPass() const = 0;
    virtual void EndPass(TClock::time_point lastTick) = 0;

    // Set by the drill. A note judged; the pass judged whole; the ears stopped on their own (the
    // input went away), with the message to show.
    std::function<void(const TNoteVerdict& verdict)> OnVerdict;
    std::function<void(const TAnswerSummary& summary)> OnPassJudged;
    std::function<void(const std::string& message)> OnStopped;
};

}  // namespace kelvoro

#pragma once
// TDrill: the call-and-response drill as one controller, without Qt. It owns the game, the
// practice history and the practice session, and is handed the ears (TAnswerEar), and it makes
// every hand-off between them: a riff loaded and a pass begun or ended reach the session; a
// response pass is given to the ears with the notes it owes; what the ears heard is recorded; the
// ears stopping turns the marks back on. Then it tells what happened through its signals, which
// any number of views subscribe to: each view paints what it observes, and no view passes news
// from one part to another.
//
// Threads: the window thread, as the game's (TGame); the history writes on its own thread and
// reports through its OnProblem, which the drill leaves to its owner.

#include <memory>
#include <string>

#include "drill/answer_ear.h"
#include "drill/signal.h"
#include "listen/verdicts.h"
#include "practice/history.h"
#include "practice/practice_session.h"
#include "riffs/game.h"

namespace kelvoro {

class TDrill {
  public:
    TDrill(TRiffSource& riffs, TGameMailbox& mailbox, const TOneShotTimerFactory& makeTimer);
    ~TDrill();
    TDrill(const TDrill&) = delete;
    TDrill& operator=(const TDrill&) = delete;

    TGame& Game() { return game_; }
    const TGame& Game() const { return game_; }
    TPracticeHistory& History() { return history_; }
    TPracticeSession& Session() { return session_; }
    const TPracticeSession& Session() const { return session_; }

    // The ears, or none (nullptr). They must outlive the drill or be taken away first.
    void SetEar(TAnswerEar* ear);
    // The ears were opened on an input or closed: a response is then recorded from what they hear,
    // or from the player's mark.
    void EarChanged();
    bool Listening() const { return ear_ != nullptr && ear_->Listening(); }

    // The game.
    TSignal<TGamePanel> PanelChanged;
    TSignal<TRiffEntry> Drawn;
    TSignal<TPassKind> PassBegan;
    TSignal<TPassKind> PassEnded;
    TSignal<TRiffEntry> Revealed;  // shown in the list, as the reveal pass follows
    TSignal<> Stopped;
    TSignal<int, bool> Key;  // a written note's key lit (true) or darkened
    TSignal<> AllKeysOff;
    TSignal<> RiffMissing;  // the riff drawn is no longer in the collection
    TSignal<std::string> Error;
    // The practice session.
    TSignal<bool> MarkWanted;  // the player's mark may be given (true), or not any more
    TSignal<int> TempoChanged;
    TSignal<TPracticePass> Recorded;
    // The ears.
    TSignal<TNoteVerdict> Verdict;
    TSignal<TAnswerSummary> AnswerJudged;
    TSignal<std::string> EarStopped;  // the message to show; listening is off

  private:
    void BeginListening(TPassKind kind);
    void EndListening(TPassKind kind);

    TGame game_;
    TPracticeHistory history_;
    TPracticeSession session_;
    TAnswerEar* ear_ = nullptr;
};

// The counts the practice history keeps of a judged answer.
TListenCounts CountsOf(const TAnswerSummary& summary);

}  // namespace kelvoro

/*
 * Wires the game, the practice session and the ears together through callbacks set once in the
 * constructor or in SetEar. Game news goes to the session first where the session needs it, and is
 * then emitted as a signal, so observers find the session already up to date. A response pass also
 * travels through the ears: BeginListening hands over its notes, EndListening closes it, and the
 * judged summary returns as counts for the session.
 */
#include "drill/drill.h"

#include <utility>

#include "listen/pass_notes.h"

namespace kelvoro {

TListenCounts CountsOf(const TAnswerSummary& summary) {
    TListenCounts counts;
    counts.Notes = summary.Notes;
    counts.Right = summary.Right;
    counts.Wrong = summary.Wrong;
    counts.Early = summary.Early;
    counts.Late = summary.Late;
    counts.Missed = summary.Missed;
    // A summary without a mean is stored as 0, which then reads the same as a measured mean of
    // exactly 0.
    counts.MeanOnsetMs = summary.MeanOnsetMs.value_or(0);
    counts.MeanCents = summary.MeanCents.value_or(0);
    return counts;
}

TDrill::TDrill(TRiffSource& riffs, TGameMailbox& mailbox, const TOneShotTimerFactory& makeTimer)
    : game_(riffs, mailbox, makeTimer), session_(game_, riffs, history_) {
    game_.OnPanel = [this](TGame&, TGamePanel panel) { PanelChanged.Emit(panel); };
    game_.OnDrawn = [this](TGame&, const TRiffEntry& riff) { Drawn.Emit(riff); };
    game_.OnRiffLoaded = [this](TGame&, const TRiffRecord& riff) { session_.RiffLoaded(riff); };
    game_.OnPassBegan = [this](TGame&, TPassKind kind) {
        // The ears first: the pass's time 0 is now, before anything else takes a moment.
        BeginListening(kind);
        session_.PassBegan(kind);
        PassBegan.Emit(kind);
    };
    // The ear's pass is closed first: if the ear judges inside EndPass, Heard reaches the session
    // before PassEnded does.
    game_.OnPassEnded = [this](TGame&, TPassKind kind) {
        EndListening(kind);
        session_.PassEnded(kind);
        PassEnded.Emit(kind);
    };
    game_.OnReveal = [this](TGame&, const TRiffEntry& riff) { Revealed.Emit(riff); };
    game_.OnStopped = [this](TGame&) {
        session_.Stopped();
        Stopped.Emit();
    };
    game_.OnKey = [this](TGame&, int written, bool lit) { Key.Emit(written, lit); };
    game_.OnAllKeysOff = [this](TGame&) { AllKeysOff.Emit(); };
    game_.OnRiffMissing = [this](TGame&) { RiffMissing.Emit(); };
    game_.OnError = [this](TGame&, const std::string& message) { Error.Emit(message); };

    session_.OnMarkWanted = [this](TPracticeSession&, bool wanted) { MarkWanted.Emit(wanted); };
    session_.OnTempo = [this](TPracticeSession&, int percent) { TempoChanged.Emit(percent); };
    session_.OnRecorded = [this](TPracticeSession&, const TPracticePass& pass) {
        Recorded.Emit(pass);
    };
}

// The ear is not owned and may live on, so its hooks, which capture this, are cleared. The game's
// go too, because session_ is destroyed before game_.
TDrill::~TDrill() {
    SetEar(nullptr);
    game_.ClearObservers();
}

void TDrill::SetEar(TAnswerEar* ear) {
    if (ear_ != nullptr) {
        ear_->OnVerdict = nullptr;
        ear_->OnPassJudged = nullptr;
        ear_->OnStopped = nullptr;
    }
    ear_ = ear;
    if (ear_ != nullptr) {
        ear_->OnVerdict = [this](const TNoteVerdict& verdict) { Verdict.Emit(verdict); };
        ear_->OnPassJudged = [this](const TAnswerSummary& summary) {
            session_.Heard(CountsOf(summary));
            AnswerJudged.Emit(summary);
        };
        ear_->OnStopped = [this](const std::string& message) {
            // The game goes on without ears: the player's marks record the answers again.
            session_.SetListening(false);
            EarStopped.Emit(message);
        };
    }
    EarChanged();
}

// The session keeps its own copy of the listening state, so this must be called after each opening
// or closing of the input.
void TDrill::EarChanged() {
    session_.SetListening(Listening());
}

void TDrill::BeginListening(TPassKind kind) {
    if (kind != pkResponse || !Listening()) return;
    // The pass began now: reading its notes below takes a moment that must not move its time 0.
    const TAnswerEar::TClock::time_point firstTick = TAnswerEar::TClock::now();
    TPassNotes notes = PassNotesFromSong(game_.Song(), game_.SaxTrack(), game_.SaxProfile());
    // The response skips the count-in's bar and plays at the tempo chosen.
    notes = PassNotesForPlay(std::move(notes), game_.Pulse().CountInSongMs(), game_.TempoPercent());
    // firstTick is not shifted by the output latency; the ear receives both values.
    ear_->BeginPass(std::move(notes), firstTick, game_.OutputLatencyMs());
}

// Asks InPass rather than Listening, so a pass already begun is ended even if the input has closed
// since, and one never begun is ignored.
void TDrill::EndListening(TPassKind kind) {
    if (kind != pkResponse || ear_ == nullptr || !ear_->InPass()) return;
    ear_->EndPass(TAnswerEar::TClock::now());
}

}  // namespace kelvoro

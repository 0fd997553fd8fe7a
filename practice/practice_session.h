#pragma once
// The player's practice around the game: the order the game draws riffs in, the tempo of each
// riff (the one chosen, or its rung on the tempo ladder), the count-in and the click, and the
// record of every response pass in the practice history — the listener's verdicts when the
// microphone is on, else the player's own mark ("Got it" or "Missed") given after the pass, which
// the player may leave out (then nothing is recorded). With the choices at their defaults
// (Random, 100 %, no count-in, no click, no ladder) the game plays as it does on its own.
//
// The window tells the session what the game tells the window (a riff loaded, a pass begun or
// ended, the game stopped); the session sets the game's draw and tempo.
// Not thread-safe: the window thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "practice/history.h"
#include "practice/practice_settings.h"
#include "riffs/game.h"

namespace kelvoro {

class TPracticeSession {
  public:
    TPracticeSession(TGame& game, TRiffSource& riffs, TPracticeHistory& history);
    ~TPracticeSession();
    TPracticeSession(const TPracticeSession&) = delete;
    TPracticeSession& operator=(const TPracticeSession&) = delete;

    // The player's choices; the tempo of a riff that plays changes at once.
    void SetSettings(const TPracticeSettings& settings);
    const TPracticeSettings& Settings() const { return settings_; }
    // The collection and saxophone in use, after an open, a refill or another saxophone.
    void SetCollection(const std::string& path, int sax);
    const std::string& Collection() const { return collection_; }
    // Until the game stops only these riffs are drawn (the weakest ten, say); empty: every
    // listed riff.
    void FocusOn(std::vector<std::int32_t> ids);
    const std::vector<std::int32_t>& Focus() const { return focus_; }
    // While the microphone listens, the listener's verdicts record a response pass, not a mark.
    void SetListening(bool listening) { listening_ = listening; }

    // What the game tells the window, passed on.
    void RiffLoaded(const TRiffRecord& riff);
    void PassBegan(TPassKind kind);
    void PassEnded(TPassKind kind);
    void Stopped();

    // The tempo of the riff that plays (or the next), as the tempo control shows it.
    int CurrentTempo() const { return currentTempo_; }
    // A response pass ended and waits for the player's mark.
    bool AwaitingMark() const { return awaitingMark_; }
    // The player's own verdict on the last response pass.
    void Mark(TPassMark mark);
    // The listener's verdicts on the last response pass.
    void Heard(const TListenCounts& counts);

    // The mark may be given (true), or not any more (false).
    std::function<void(TPracticeSession& sender, bool wanted)> OnMarkWanted;
    // The tempo of the coming passes changed (a new riff on the ladder, or the player's choice).
    std::function<void(TPracticeSession& sender, int tempoPercent)> OnTempo;
    // A pass was recorded (its sequence in the history), for the status bar.
    std::function<void(TPracticeSession& sender, const TPracticePass& pass)> OnRecorded;

  private:
    int DrawFrom(int count);
    void SetTempo(int percent);
    void WantMark(bool wanted);
    void Record(TPracticePass pass);

    struct TCurrentRiff {
        std::int32_t Id = 0;
        std::string Name;  // UTF-8
        TRiffHash Hash{};
    };

    TGame& game_;
    std::function<int(int count)> uniformDraw_;  // the game's own, for "Random"
    TRiffSource& riffs_;
    TPracticeHistory& history_;
    TPracticeSettings settings_;
    std::string collection_;
    int sax_ = 1;
    std::vector<std::int32_t> focus_;
    bool listening_ = false;
    std::optional<TCurrentRiff> current_;
    std::optional<std::int32_t> previous_;
    int currentTempo_ = kTempoDefaultPercent;
    bool awaitingMark_ = false;
    std::mt19937_64 random_;
    std::vector<std::int32_t> ids_;  // scratch of each draw
    std::vector<int> positions_;     // list position of each of ids_
};

}  // namespace kelvoro

#pragma once
// The answer heard, frames in, verdicts out. Mono frames are fed as they come (a WAV file whole, or
// a microphone hop by hop); aubio gives the pitch with its confidence and the onsets of every hop;
// the pitched stretches become heard notes, each read again on its partials knowing what the riff
// owes and what the band plays then; the heard notes are aligned with the notes the player owes,
// so each expected note gets its verdict as soon as its time has passed, and the pass's summary
// when it is finished. How, and why each constant is what it is: the top of the source. Nothing
// here knows where the frames come from.
// Not thread-safe: one thread feeds and reads it (the analysis thread, or a test).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "listen/pass_notes.h"
#include "listen/verdicts.h"

namespace kelvoro {

// How the frames are cut for aubio at a sample rate.
struct TAnalysisGeometry {
    int SampleRate = 0;
    int Window = 0;  // samples per pitch window
    int Hop = 0;     // samples between two analyses
    double HopMs() const { return 1000.0 * Hop / SampleRate; }
};

// For a horn whose lowest note (sounding MIDI note) is lowestNote.
TAnalysisGeometry AnalysisGeometryFor(int sampleRate, int lowestNote);

// One analysis step, timed at the middle of its pitch window, in riff milliseconds.
struct TPitchFrame {
    double TimeMs = 0;
    float Pitch = 0;       // fractional MIDI note (A = 440 Hz), 0 when nothing was found
    float Confidence = 0;  // aubio's, 0..1
    float LevelDb = -120;  // RMS over the pitch window, dB below full scale
    bool Voiced = false;   // counted as the player's pitch
    // Semitones added to yin's reading because a note owed then sits that far above it (yin took
    // a longer period the horn shares with the band); the heard note checks it on its partials.
    std::int8_t Lifted = 0;
};

// A stretch of steady pitch the analysis takes for one played note.
struct THeardNote {
    // Audible start: where the note's own partials came within 20 dB of the level they reach,
    // found around the onset nearest to where its pitch appeared.
    double StartMs = 0;
    double EndMs = 0;
    int Note = 0;      // sounding MIDI note
    double Cents = 0;  // median of the steady part against Note
    double LevelDb = -120;
    bool Backing = false;  // the band's sound, not the player's: nothing of the horn's own in it
    bool Open = false;     // still sounding at the last frame fed
    std::optional<double> SplitAtMs;  // cut from a held note at this onset: a repeated note
    std::size_t FirstFrame = 0;
    std::size_t EndFrame = 0;  // one past the last
};

// Aligns heard notes with the notes owed, one expected note at a time, in order: each is given
// the heard note that the best alignment of everything known so far pairs it with (the costs
// weigh a distant or wrong-pitched match against a missed note plus an extra), and a heard note
// given once is not given again. Not thread-safe; holds a reference to the pass.
class TAnswerJudge {
  public:
    TAnswerJudge(const TPassNotes& pass, TTolerance tolerance);
    // The next expected note's verdict, with the heard notes known up to horizonMs.
    TNoteVerdict JudgeNext(const std::vector<THeardNote>& heard, double horizonMs);
    std::size_t Next() const { return next_; }
    // Heard notes no verdict took, long enough and within the riff's time.
    std::vector<TExtraNote> Extras(const std::vector<THeardNote>& heard) const;

  private:
    const TPassNotes& pass_;
    TTolerance tolerance_;
    std::size_t next_ = 0;
    std::vector<bool> consumed_;
    std::vector<int> answered_;  // by heard note: the expected note it answered, else -1
};

// Every verdict at once for notes heard by some other means (a peer's transcription), by the
// rules of the live analysis.
std::vector<TNoteVerdict> JudgeAnswer(const TPassNotes& pass, const std::vector<THeardNote>& heard,
                                      TStrictness strictness, std::vector<TExtraNote>* extras);

struct TAnswerOptions {
    TStrictness Strictness = stEasy;
    // Where riff time 0 falls in the frames fed, in ms from the first frame: the pass's first
    // sound as the microphone hears it.
    double FirstSoundMs = 0;
};

class TAnswerAnalysis {
  public:
    // A note heard for less than this, and matching no expected note, is not an extra.
    static constexpr double kMinExtraMs = 80;
    // Extras count from the riff's start up to this long after its last note.
    static constexpr double kExtraTailMs = 1000;

    TAnswerAnalysis(int sampleRate, TPassNotes pass, TAnswerOptions options);
    ~TAnswerAnalysis();
    TAnswerAnalysis(const TAnswerAnalysis&) = delete;
    TAnswerAnalysis& operator=(const TAnswerAnalysis&) = delete;

    // Mono frames, nominally -1..1. Verdicts that become final are reported before it returns.
    void Feed(const float* frames, std::size_t count);
    // The pass is over: every verdict not given yet, the extras, then OnFinished. Idempotent.
    void Finish();
    bool Finished() const { return finished_; }

    const TAnalysisGeometry& Geometry() const { return geometry_; }
    const TPassNotes& Pass() const { return pass_; }
    const TAnswerOptions& Options() const { return options_; }
    // Riff time up to which the pitch is known.
    double HorizonMs() const;
    // Riff time of the last frame fed.
    double FedMs() const;

    // In the order the notes became final (which is the order of the expected notes).
    const std::vector<TNoteVerdict>& Verdicts() const { return verdicts_; }
    const std::vector<TExtraNote>& Extras() const { return extras_; }
    TAnswerSummary Summary() const { return Summarize(verdicts_, extras_.size()); }

    const std::vector<TPitchFrame>& Frames() const { return frames_; }
    const std::vector<double>& Onsets() const { return onsets_; }  // riff ms
    const std::vector<THeardNote>& HeardNotes() const { return heard_; }

    // A power spectrum over a stretch of the answer (defined in the source).
    struct TSpectrum;

    std::function<void(TAnswerAnalysis& sender, const TNoteVerdict& verdict)> OnVerdict;
    std::function<void(TAnswerAnalysis& sender, const TAnswerSummary& summary)> OnFinished;

  private:
    struct TAubio;
    struct TCandidate;

    void AnalyseHop();
    std::size_t FramesFor(double ms) const;
    void TrackPitch(std::size_t frameIndex);
    void TryOpenNote(std::size_t frameIndex);
    // Closes the open note before frame split and opens a new one on split..end.
    void SplitOpenNote(std::size_t split, std::size_t end);
    void SplitAtSlur(std::size_t frameIndex);
    // Takes frames first..last into the note heard just before, when they continue it.
    bool ResumeNote(std::size_t first, std::size_t last, int pitch);
    void CloseNote();
    void SplitOpenNoteAt(double onsetMs);
    void Measure(THeardNote& note) const;
    bool SameNoteOwedAgainNear(double timeMs, int note) const;
    bool BandPlays(double timeMs, int note) const;
    bool OwedNear(double timeMs, int note) const;
    bool StartsOwedNote(double timeMs) const;
    // The onset nearest to ms from beforeMs before it to afterMs after it; ms itself if none.
    double NearestOnset(double ms, double beforeMs, double afterMs) const;
    // An onset near where note's pitch appeared that no band note of its pitch class explains.
    bool AttackOfItsOwn(double pitchMs, int note) const;
    // The reading lifted to a note owed an octave, a twelfth or two octaves above it, else 0.
    int LiftToOwed(double timeMs, float pitch) const;
    // Which note a heard note is, and whether it is the band's, read on the partials of a
    // spectrum over it (see the notes at the top of the source).
    void ResolveOnPartials(THeardNote& note, double fromMs, double toMs, int lifted) const;
    TSpectrum SpectrumOver(double fromMs, double toMs) const;
    // The fundamentals (Hz) of the band's notes sounding over fromMs..toMs but exceptBand, and
    // of the horn's note before, ringing on, unless it is exceptNote.
    std::vector<double> OtherSoundsHz(double fromMs, double toMs, int exceptNote,
                                      int exceptBand) const;
    // Where the sound as a whole, found near nearMs, began to rise.
    double AttackStart(double nearMs) const;
    // Where the partials of note (pitch first read at pitchMs, its onset near nearMs) came within
    // kAudibleDb of their level; note before, when one sounded just before, lends none of its own.
    double AudibleStart(double nearMs, double pitchMs, int note, int before) const;
    // The power of note's partials in a hop's spectrum, in dB, leaving out those before shares.
    double PartialsDb(std::size_t hop, int note, int before) const;
    // The share of note's partials that fall on other's.
    double SharedPartials(int note, int other) const;
    void JudgeDueNotes(double horizonMs);
    // A note the pitch reading missed (the band or the room hid its period) that its own
    // partials show was played as owed: the verdict its partials and its rise give.
    void ReadMissedOnPartials(TNoteVerdict& verdict) const;

    TAnalysisGeometry geometry_;
    TPassNotes pass_;
    TAnswerOptions options_;
    TAnswerJudge judge_;
    std::unique_ptr<TAubio> aubio_;

    std::vector<float> hop_;  // frames of the hop being filled
    std::size_t hopFill_ = 0;
    std::size_t hopsDone_ = 0;
    std::size_t framesFed_ = 0;
    std::vector<double> hopEnergy_;  // mean square of each hop, for the window levels
    // The level in 1 ms blocks (dB), where attacks are placed.
    std::size_t envelopeBlock_ = 48;
    std::size_t envelopeFill_ = 0;
    double envelopeEnergy_ = 0;
    std::vector<float> envelope_;
    // The power spectrum of every hop up to the partials worth reading, spectrumBins_ a hop.
    std::vector<float> spectra_;
    std::size_t spectrumBins_ = 0;
    double binHz_ = 0;

    std::vector<TPitchFrame> frames_;
    std::vector<double> onsets_;
    std::vector<int> frameNote_;  // the heard note each frame belongs to, or -1
    std::vector<THeardNote> heard_;
    std::vector<float> scratch_;
    std::vector<float> samples_;  // every frame fed, for the spectra over whole notes
    bool noteOpen_ = false;
    std::size_t misses_ = 0;  // frames since the open note last matched

    std::vector<TNoteVerdict> verdicts_;
    std::vector<TExtraNote> extras_;
    bool finished_ = false;
};

}  // namespace kelvoro

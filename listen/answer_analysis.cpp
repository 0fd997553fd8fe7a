#include "listen/answer_analysis.h"

#include <aubio/aubio.h>

#include <algorithm>
#include <cmath>
#include <limits>

// How an answer is heard, in three steps.
//
// 1. Reading the pitch. yin (aubio's) reads a pitch every 5 ms on a window that holds two periods
//    of the horn's lowest note; stretches of steady, confident readings become heard notes, cut
//    where the pitch moves or where an onset starts a note the riff owes again. yin reads the
//    longest period a sound repeats at, so with a bass an octave or a twelfth under the horn it
//    reads the period both share: a reading an octave, a twelfth or two octaves under a note owed
//    then is lifted to it, and step 2 checks the lift.
// 2. Reading the partials of each heard note, on a spectrum over the whole note (85 ms windows,
//    fine enough to part the partials of a low note from those of its octave below), knowing what
//    the riff owes and what the band plays then. The partials a band note explains (its first
//    eight) and those of the horn's own note before, still ringing, say nothing and are left out.
//    - A lifted reading stands unless the lower note's own partials (those the lifted note does
//      not share) are there: then the player played it, an octave low.
//    - With the band sounding, the note played is the one whose own partials stand out of the
//      spectrum around them, among the reading, its octaves and twelfths, the notes owed and their
//      neighbours, and the band's pitch classes in the horn's range; the reading keeps its place
//      unless another does clearly better. A reading whose own partials lie a long way under
//      those of its octave or twelfth is that note's shared period, not a note of its own. When no
//      note's own partials stand out, the heard note is the band's.
//    - Where a note is owed, or starts, what is heard is the player's, whatever the band plays:
//      a wrong note on a chord tone is wrong, not the band. Elsewhere only the partials tell an
//      extra note on a chord tone from the band's own.
// 3. Judging. The heard notes are aligned with the notes owed (an edit distance weighing a
//    distant or wrong match against a miss plus an extra); a note owed that nothing answered is
//    read once more on its own partials over its time, and is heard as played when they stand
//    out there and neither its octave below nor above explains them.
// Every constant below says why it has its value. They were set on the development renders
// (starter riffs, two General MIDI soundfonts, five rooms) and measured on a validation set that
// shaped none of them (tests/listen/validation_set.h).

namespace kelvoro {
namespace {

// The saxophones sound from C2 (65 Hz, a low-A baritone) to about 1.4 kHz (soprano altissimo);
// the windows reach down to A1 (55 Hz) for a margin.
// yin compares the window with itself shifted by up to half its length, so the window must hold
// two periods of the lowest note the chosen horn can play: 36 ms for the baritone, 20 ms for the
// tenor, less for the others; aubio's FFT wants a power of two. No longer than that: a window
// that could hold the band's bass period lets yin take the bass, whose period is often a whole
// multiple of the horn's (a fifth or an octave below), for the pitch. The top of the range is no
// constraint: 1.4 kHz is a period of 34 samples at 48 kHz.
constexpr double kLowestHz = 55.0;
constexpr int kPeriodsPerWindow = 2;
// yin compares the older half of its window with the signal a period later, so a reading tells
// about the middle of that half: three quarters of a window before the newest sample.
constexpr double kReadingAt = 0.75;
// One analysis every 5 ms or so (a power of two of samples): a 100 ms note (a sixteenth at
// 150 bpm) still gets about twenty pitch readings, and onsets are placed to a few ms.
constexpr double kHopMs = 5.0;

// yin's confidence (one minus the normalized difference at the chosen period) under this is
// noise, a chord or a drum rather than a horn.
constexpr float kMinConfidence = 0.6f;
// Quieter than this the microphone hears the room, not a saxophone.
constexpr float kSilenceDb = -60.0f;

// Heard-note building, in ms (turned into frames for the rate in use).
constexpr double kStartMs = 15;    // steady pitch this long makes a note
constexpr double kMaxGapMs = 27;   // a note survives dropouts and stray readings this long
constexpr double kAttackMs = 30;   // left out of the intonation: the tone is still settling
constexpr double kReleaseMs = 15;  // likewise the tail
constexpr double kAttackShare = 0.3;
constexpr double kReleaseShare = 0.15;
constexpr double kMinNoteMs = 40;    // shorter stretches are glitches, not notes
constexpr double kMaxBreakMs = 120;  // the same pitch back after this little is the same note
constexpr double kSameNoteSemitones = 0.7;  // vibrato and drift stay within this
constexpr double kStartSemitones = 0.6;
// Settled this far from where a note stood, the pitch has moved to the next note (vibrato of a
// half semitone either way stays one note).
constexpr float kSlurSemitones = 0.6f;

// Onsets refine a note's start when they fall this close to where its pitch appeared.
constexpr double kOnsetBeforeMs = 60;
constexpr double kOnsetAfterMs = 25;
// An expected note of the same pitch starting this close to an onset splits a held note.
constexpr double kSplitRadiusMs = 150;
// An attack is found on the 1 ms envelope: the lowest point up to this long before the onset,
// then the first point that has risen by a quarter of the way (in dB) to the peak that follows.
constexpr double kAttackSearchMs = 60;
constexpr double kAttackRiseMs = 50;
constexpr float kAttackMinRiseDb = 6;
constexpr float kAttackRiseShare = 0.25f;

// The audible start of a note is read from its own partials, in the spectrum aubio's phase
// vocoder gives every hop over about 21 ms: time enough to part the upper partials of two notes a
// semitone apart, little enough for the rise of a 100 ms note to span several hops. The note
// before, fading under the new one, and the band's other notes hardly reach those partials, so the
// new note's rise shows through them.
constexpr double kSpectrumMs = 21;
constexpr double kPartialsTopHz = 5000;  // higher, a horn's partials are weak against the noise
constexpr double kQuarterTone = 1.0293;  // a partial's band reaches this far either side
// The start is where the partials come within this of the level the note reaches: the same point
// of the attack on a note out of silence and on one out of another note, so both are timed alike.
constexpr double kAudibleDb = 20;
// Searched from this long before the pitch appeared; the level reached, up to this long after.
constexpr double kRiseSearchMs = 80;
constexpr double kRiseReachMs = 50;
constexpr double kPeakFromMs = 10;
// Going back from that level, a dip followed by this much more level is where the rise began.
constexpr double kReboundDb = 3;
// Less rise than this and the partials show no start of their own (the band plays that pitch
// class): the sound as a whole tells. A start is never placed closer than kAboveFloorDb to the
// level the rise began from.
constexpr double kMinRiseDb = 6;
constexpr double kAboveFloorDb = 3;
// When the sound before still fills the new note's partials 20 dB under its level, the rise is
// followed back down to there at its steepest step's pace, or at least kHiddenDbPerMs (an attack
// climbs faster in its first decibels than where it shows), and no further back than
// kHiddenBackMs.
constexpr double kHiddenDbPerMs = 1;
constexpr double kHiddenBackMs = 15;
// The note before: heard up to this long before the pitch appeared, this close in pitch (farther
// apart, next to none of their partials meet).
constexpr double kBeforeMs = 150;
constexpr int kBeforeSemitones = 19;
// Partials this close to one of another note's (in share of the frequency, and in spectrum bins)
// are shared. At least kMinPartials must be left, or all are read.
constexpr double kSharedShare = 0.03;
constexpr double kSharedBins = 1.5;
constexpr int kMinPartials = 3;
// A band note sharing this share of the note's partials, struck from kBandBeforeMs before to
// kBandAfterMs after the start found, explains that rise: the note's own is looked for from
// kBandAttackMs after the band's note-on, where the level must have stopped rising (no more than
// kBandSettledDb a hop) and then rise by kMinBandRiseDb at least.
constexpr double kBandShare = 0.3;
constexpr double kBandBeforeMs = 8;
constexpr double kBandAfterMs = 12;
constexpr double kBandAttackMs = 20;
constexpr double kBandSettledDb = 1.5;
constexpr double kMinBandRiseDb = 3;

// Alignment: how far a heard note may lie from the expected note-on and still answer it, and the
// costs that weigh a match against a missed note plus an extra.
constexpr double kSearchMs = 300;
constexpr double kTimeCostMs = 250;
constexpr double kWrongPitchCost = 0.8;
constexpr double kMissCost = 1.0;
constexpr double kExtraCost = 0.6;
constexpr double kGlitchCost = 0.2;
// A verdict becomes final this long after the expected note's end: time for a late start to show.
constexpr double kSettleMs = 70;
// The band's notes keep ringing a while after their note-off.
constexpr double kBackingRingMs = 150;
constexpr double kBackingLeadMs = 30;
// A heard note starting this close to an expected note-on is the player's, whatever the band
// plays: the widest onset window there is (Easy's).
constexpr double kOwedStartMs = 150;
// An onset this close to a band note-on of a pitch class is that note's strike.
constexpr double kBandStrikeMs = 60;

// Partials over a whole heard note. yin, the 21 ms spectra and a band in the room all mistake a
// horn's note for one an octave or a twelfth under it (whose partials include all of the horn's)
// and a bass's upper partials for a horn. What tells them apart is the partials the lower note
// has and the upper one lacks: a saxophone's conical bore sounds every harmonic, its odd ones
// within a few dB of its even ones, so a lower note that is really played fills them, and an upper
// one leaves them at the level of the room. They lie half (an octave), a third (a twelfth) of the
// upper note's spacing from its partials: at a tenor's low A-flat, 52 Hz, which takes a window of
// about 85 ms to part.
constexpr double kLongSpectrumMs = 85;
constexpr int kLongSegments = 6;  // Welch segments at most over a long note
constexpr int kOwnPartials = 8;   // a note's partials read; higher, the band's leak in
// A band note explains this many of its partials: a bass's and a piano's reach well into the
// horn's range.
constexpr int kBandPartials = 8;
// Where a lower note's own partials are weighed against the horn's, only a band note's strong
// first partials are left out: its weak upper ones only make the lower note look played, which
// keeps the reading where it was.
constexpr int kBandGapPartials = 16;
// A partial is read as the strongest bin within this share of its frequency: vibrato and drift.
constexpr double kPartialSpread = 0.012;
// The horn's own note before rings on in a room this long after it ends.
constexpr double kRingMs = 300;
// Lower-only partials this far (dB) under the upper note's are the room's, not a played note's.
// Set between a horn's odd-to-even spread (under 10 dB) and what a room or a band leaves between
// partials (20 dB and more under them).
constexpr double kOwnPartialsDb = 12;
// A reading is taken for the period the horn shares with the band only when the partials it
// has and the horn's note lacks sit this far under their neighbours: a room or a band leaves
// 30 dB and more between a note's partials, a saxophone's formants dip a partial 10 to 15 dB.
constexpr double kSubharmonicDb = 20;
// Fewer lower-only partials than this left clear of the band's, and nothing can be told.
constexpr int kMinLowerPartials = 3;
// A partial stands out when its peak rises this far over the spectrum around it (the median over
// half a partial spacing either side): a played note's first partials rise 20 dB and more, the
// floor of a room or a band's leak between its partials a few dB.
constexpr double kStandDb = 10;
// ... and is no further than this under the strongest bin: a horn's first eight partials stay
// within 50 dB of its strongest, what is further down is the recording's own floor.
constexpr double kStandRangeDb = 60;
// A played note's own partials stand out, nearly all of them (a sampled saxophone's eighth is
// still 40 dB over a quiet room); those of a note whose partials meet another's only now and
// then, a third or a half of them.
constexpr double kPresentShare = 0.7;
// Another note takes the reading's place when this much larger a share of its own stands out.
constexpr double kClearlyBetter = 0.25;
// Noise and a room sink a note's upper partials: with this share standing out the reading still
// holds, unless another note clearly does better.
constexpr double kWeakShare = 0.4;
// Read on a stretch shorter than this, partials are the attack's: the reading stands.
constexpr double kReadableMs = 80;

int NextPowerOfTwo(double value) {
    int n = 1;
    while (n < value) n <<= 1;
    return n;
}

double NoteHz(double note) {
    return 440.0 * std::exp2((note - 69) / 12.0);
}

// Whether partial f falls on one of the partials of a note at g Hz, to the spectrum's resolution.
bool MeetsPartialOf(double f, double g, double binHz) {
    const double nearest = std::max(1.0, std::round(f / g)) * g;
    return std::abs(f - nearest) < std::max(kSharedBins * binHz, kSharedShare * f);
}

float Median(std::vector<float>& values) {
    if (values.empty()) return 0;
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

}  // namespace

TAnalysisGeometry AnalysisGeometryFor(int sampleRate, int lowestNote) {
    TAnalysisGeometry geometry;
    geometry.SampleRate = sampleRate;
    const double lowest = std::max(kLowestHz, NoteHz(lowestNote - 0.5));
    geometry.Window = NextPowerOfTwo(kPeriodsPerWindow * sampleRate / lowest);
    geometry.Hop = std::min(geometry.Window / 2, NextPowerOfTwo(0.7 * kHopMs * sampleRate / 1000));
    return geometry;
}

struct TAnswerAnalysis::TSpectrum {
    std::vector<double> Power;  // by bin
    double BinHz = 0;
    double LobeHz = 0;  // half the main lobe of the window used: partials closer blur together
    bool Empty() const { return Power.empty(); }
};

struct TAnswerAnalysis::TAubio {
    fvec_t* Input = nullptr;
    fvec_t* PitchOut = nullptr;
    fvec_t* OnsetOut = nullptr;
    aubio_pitch_t* Pitch = nullptr;
    aubio_onset_t* Onset = nullptr;
    aubio_pvoc_t* Spectrum = nullptr;
    cvec_t* Grain = nullptr;
    aubio_fft_t* LongFft = nullptr;
    fvec_t* LongInput = nullptr;
    cvec_t* LongGrain = nullptr;

    // The band's bass and the low strings of the comping sit under the saxophone; with its
    // fundamental a fifth or octave below, the mix repeats at the bass's period and yin takes
    // that. Two high-pass biquads (24 dB per octave) at the bottom of the horn's tessitura leave
    // the horn's period intact (its harmonics carry it) and push the bass down.
    aubio_filter_t* HighPass[2] = {nullptr, nullptr};

    TAubio(const TAnalysisGeometry& g, double cutoffHz) {
        const double w0 = 2 * M_PI * std::min(cutoffHz, 0.45 * g.SampleRate) / g.SampleRate;
        const double alpha = std::sin(w0) / (2 * M_SQRT1_2);
        const double a0 = 1 + alpha;
        const double cosine = std::cos(w0);
        for (aubio_filter_t*& filter : HighPass) {
            filter =
                new_aubio_filter_biquad((1 + cosine) / 2 / a0, -(1 + cosine) / a0,
                                        (1 + cosine) / 2 / a0, -2 * cosine / a0, (1 - alpha) / a0);
        }
        const auto window = static_cast<uint_t>(g.Window);
        const auto hop = static_cast<uint_t>(g.Hop);
        const auto rate = static_cast<uint_t>(g.SampleRate);
        Input = new_fvec(hop);
        PitchOut = new_fvec(1);
        OnsetOut = new_fvec(1);
        // yin as aubio computes it by FFT ("yinfast": the same readings as "yin" at a fraction
        // of the cost). Not yinfft: in aubio 0.4 its confidence reads 0 for most of the
        // saxophones' range, and the confidence is what tells a horn from the band's noise.
        Pitch = new_aubio_pitch("yinfast", window, hop, rate);
        // The onset window is shorter than the pitch's: an attack is a matter of milliseconds.
        Onset = new_aubio_onset("hfc", window / 2, hop, rate);
        const auto spectrum = static_cast<uint_t>(
            NextPowerOfTwo(std::max<double>(kSpectrumMs * g.SampleRate / 1000, g.Hop)));
        Spectrum = new_aubio_pvoc(spectrum, hop);
        Grain = new_cvec(spectrum);
        const auto longSize =
            static_cast<uint_t>(NextPowerOfTwo(kLongSpectrumMs * g.SampleRate / 1000));
        LongFft = new_aubio_fft(longSize);
        LongInput = new_fvec(longSize);
        LongGrain = new_cvec(longSize);
        if (Pitch != nullptr) {
            aubio_pitch_set_unit(Pitch, "Hz");
            aubio_pitch_set_silence(Pitch, kSilenceDb);
        }
        if (Onset != nullptr) {
            aubio_onset_set_silence(Onset, kSilenceDb);
            aubio_onset_set_minioi_ms(Onset, 40);
        }
    }
    ~TAubio() {
        for (aubio_filter_t* filter : HighPass) {
            if (filter != nullptr) del_aubio_filter(filter);
        }
        if (LongFft != nullptr) del_aubio_fft(LongFft);
        if (LongInput != nullptr) del_fvec(LongInput);
        if (LongGrain != nullptr) del_cvec(LongGrain);
        if (Onset != nullptr) del_aubio_onset(Onset);
        if (Spectrum != nullptr) del_aubio_pvoc(Spectrum);
        if (Grain != nullptr) del_cvec(Grain);
        if (Pitch != nullptr) del_aubio_pitch(Pitch);
        if (OnsetOut != nullptr) del_fvec(OnsetOut);
        if (PitchOut != nullptr) del_fvec(PitchOut);
        if (Input != nullptr) del_fvec(Input);
    }
    TAubio(const TAubio&) = delete;
    TAubio& operator=(const TAubio&) = delete;
};

TAnswerAnalysis::TAnswerAnalysis(int sampleRate, TPassNotes pass, TAnswerOptions options)
    : geometry_(AnalysisGeometryFor(sampleRate, pass.ListenLow)),
      pass_(std::move(pass)),
      options_(options),
      judge_(pass_, ToleranceOf(options.Strictness)),
      aubio_(std::make_unique<TAubio>(geometry_, NoteHz(pass_.TessituraLow))),
      hop_(static_cast<std::size_t>(geometry_.Hop)),
      envelopeBlock_(static_cast<std::size_t>(std::max(1, sampleRate / 1000))) {
    // A pass and a few seconds around it, so that growing the records rarely reallocates.
    const double expectedMs = pass_.EndMs + options_.FirstSoundMs + 5000;
    const auto hops = static_cast<std::size_t>(expectedMs / geometry_.HopMs());
    frames_.reserve(hops);
    hopEnergy_.reserve(hops);
    frameNote_.reserve(hops);
    envelope_.reserve(static_cast<std::size_t>(expectedMs));
    samples_.reserve(static_cast<std::size_t>(expectedMs * sampleRate / 1000));
    if (aubio_->Spectrum != nullptr && aubio_->Grain != nullptr) {
        const std::size_t window = aubio_pvoc_get_win(aubio_->Spectrum);
        binHz_ = static_cast<double>(sampleRate) / static_cast<double>(window);
        spectrumBins_ = std::min<std::size_t>(
            aubio_->Grain->length,
            static_cast<std::size_t>(kPartialsTopHz * kQuarterTone / binHz_) + 2);
        spectra_.reserve(hops * spectrumBins_);
    }
    verdicts_.reserve(pass_.Expected.size());
}

TAnswerAnalysis::~TAnswerAnalysis() = default;

double TAnswerAnalysis::HorizonMs() const {
    return frames_.empty() ? -std::numeric_limits<double>::infinity() : frames_.back().TimeMs;
}

double TAnswerAnalysis::FedMs() const {
    return 1000.0 * static_cast<double>(framesFed_) / geometry_.SampleRate - options_.FirstSoundMs;
}

void TAnswerAnalysis::Feed(const float* frames, std::size_t count) {
    if (finished_) return;
    while (count > 0) {
        const std::size_t take = std::min(count, hop_.size() - hopFill_);
        std::copy(frames, frames + take, hop_.begin() + static_cast<std::ptrdiff_t>(hopFill_));
        hopFill_ += take;
        framesFed_ += take;
        frames += take;
        count -= take;
        if (hopFill_ == hop_.size()) {
            AnalyseHop();
            hopFill_ = 0;
        }
    }
}

void TAnswerAnalysis::AnalyseHop() {
    samples_.insert(samples_.end(), hop_.begin(), hop_.end());
    std::copy(hop_.begin(), hop_.end(), aubio_->Input->data);
    for (aubio_filter_t* filter : aubio_->HighPass) {
        if (filter != nullptr) aubio_filter_do(filter, aubio_->Input);
    }
    double energy = 0;
    for (std::size_t i = 0; i < hop_.size(); ++i) {
        const double sample = aubio_->Input->data[i];
        energy += sample * sample;
        envelopeEnergy_ += sample * sample;
        if (++envelopeFill_ == envelopeBlock_) {
            envelope_.push_back(static_cast<float>(
                10.0 * std::log10(envelopeEnergy_ / static_cast<double>(envelopeBlock_) + 1e-12)));
            envelopeEnergy_ = 0;
            envelopeFill_ = 0;
        }
    }
    energy /= static_cast<double>(hop_.size());
    hopEnergy_.push_back(energy);
    ++hopsDone_;

    if (spectrumBins_ > 0) {
        aubio_pvoc_do(aubio_->Spectrum, aubio_->Input, aubio_->Grain);
        for (std::size_t b = 0; b < spectrumBins_; ++b)
            spectra_.push_back(aubio_->Grain->norm[b] * aubio_->Grain->norm[b]);
    }

    float hz = 0;
    float confidence = 0;
    if (aubio_->Pitch != nullptr) {
        aubio_pitch_do(aubio_->Pitch, aubio_->Input, aubio_->PitchOut);
        hz = aubio_->PitchOut->data[0];
        confidence = aubio_pitch_get_confidence(aubio_->Pitch);
    }
    const double rate = geometry_.SampleRate;
    if (aubio_->Onset != nullptr) {
        aubio_onset_do(aubio_->Onset, aubio_->Input, aubio_->OnsetOut);
        if (aubio_->OnsetOut->data[0] > 0) {
            const double at =
                1000.0 * aubio_onset_get_last(aubio_->Onset) / rate - options_.FirstSoundMs;
            onsets_.push_back(at);
            SplitOpenNoteAt(at);
        }
    }

    // The window's level: the hops it covers.
    const std::size_t span = static_cast<std::size_t>(geometry_.Window / geometry_.Hop);
    const std::size_t from = hopEnergy_.size() > span ? hopEnergy_.size() - span : 0;
    double windowEnergy = 0;
    for (std::size_t i = from; i < hopEnergy_.size(); ++i) windowEnergy += hopEnergy_[i];
    windowEnergy /= static_cast<double>(span);

    TPitchFrame frame;
    frame.TimeMs = 1000.0 *
                       (static_cast<double>(hopsDone_ * static_cast<std::size_t>(geometry_.Hop)) -
                        kReadingAt * geometry_.Window) /
                       rate -
                   options_.FirstSoundMs;
    frame.Confidence = confidence;
    frame.LevelDb = static_cast<float>(10.0 * std::log10(windowEnergy + 1e-12));
    if (hz > 0) {
        frame.Pitch = static_cast<float>(69.0 + 12.0 * std::log2(hz / 440.0));
        const int lift = LiftToOwed(frame.TimeMs, frame.Pitch);
        frame.Pitch += static_cast<float>(lift);
        frame.Lifted = static_cast<std::int8_t>(lift);
    }
    frame.Voiced = hz > 0 && confidence >= kMinConfidence && frame.LevelDb >= kSilenceDb &&
                   frame.Pitch >= pass_.ListenLow - 0.5f && frame.Pitch <= pass_.ListenHigh + 0.5f;
    frames_.push_back(frame);
    frameNote_.push_back(-1);
    TrackPitch(frames_.size() - 1);
    JudgeDueNotes(HorizonMs() - kSettleMs);
}

std::size_t TAnswerAnalysis::FramesFor(double ms) const {
    return std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(ms / geometry_.HopMs())));
}

void TAnswerAnalysis::TrackPitch(std::size_t i) {
    const TPitchFrame& frame = frames_[i];
    if (noteOpen_) {
        THeardNote& note = heard_.back();
        // The pitch the note holds now: the median of its last readings, so slow drift follows.
        std::vector<float>& recent = scratch_;
        recent.clear();
        for (std::size_t j = note.EndFrame; j > note.FirstFrame && recent.size() < 7; --j) {
            if (frameNote_[j - 1] == static_cast<int>(heard_.size() - 1))
                recent.push_back(frames_[j - 1].Pitch);
        }
        const float holds = Median(recent);
        if (frame.Voiced && std::abs(frame.Pitch - holds) <= kSameNoteSemitones) {
            frameNote_[i] = static_cast<int>(heard_.size() - 1);
            note.EndFrame = i + 1;
            misses_ = 0;
            SplitAtSlur(i);
            return;
        }
        if (++misses_ < FramesFor(kMaxGapMs)) return;
        CloseNote();
    }
    TryOpenNote(i);
}

void TAnswerAnalysis::SplitAtSlur(std::size_t i) {
    // A slur to the next semitone glides in a few tens of ms, slowly enough for the running
    // pitch to follow it; the note is cut where the pitch has settled away from where it stood.
    const int index = static_cast<int>(heard_.size() - 1);
    THeardNote& note = heard_.back();
    const std::size_t run = FramesFor(kStartMs);
    if (i + 1 < note.FirstFrame + 3 * run) return;
    for (std::size_t j = i + 1 - run; j <= i; ++j) {
        if (frameNote_[j] != index) return;
    }
    std::vector<float>& before = scratch_;
    before.clear();
    for (std::size_t j = note.FirstFrame; j + run <= i; ++j) {
        if (frameNote_[j] == index) before.push_back(frames_[j].Pitch);
    }
    if (before.size() < run) return;
    const float stood = Median(before);
    const float side = frames_[i].Pitch > stood ? 1.0f : -1.0f;
    for (std::size_t j = i + 1 - run; j <= i; ++j) {
        if (side * (frames_[j].Pitch - stood) < kSlurSemitones) return;
    }
    std::size_t split = i + 1 - run;
    while (split > note.FirstFrame + 1 && side * (frames_[split - 1].Pitch - stood) >= 0.5f)
        --split;
    SplitOpenNote(split, i + 1);
}

void TAnswerAnalysis::SplitOpenNote(std::size_t split, std::size_t end) {
    const int index = static_cast<int>(heard_.size() - 1);
    THeardNote& note = heard_.back();
    std::size_t lastOfOld = note.FirstFrame;
    for (std::size_t j = note.FirstFrame; j < split; ++j) {
        if (frameNote_[j] == index) lastOfOld = j;
    }
    THeardNote next;
    next.FirstFrame = split;
    next.EndFrame = end;
    next.Open = true;
    note.EndFrame = lastOfOld + 1;
    note.Open = false;
    Measure(note);
    for (std::size_t j = split; j < end; ++j) {
        if (frameNote_[j] == index) frameNote_[j] = index + 1;
    }
    heard_.push_back(next);
}

void TAnswerAnalysis::TryOpenNote(std::size_t i) {
    const std::size_t need = FramesFor(kStartMs);
    const std::size_t floor = heard_.empty() ? 0 : heard_.back().EndFrame;
    if (i + 1 < floor + need) return;
    std::vector<float>& run = scratch_;
    run.clear();
    for (std::size_t j = i + 1 - need; j <= i; ++j) {
        if (!frames_[j].Voiced) return;
        run.push_back(frames_[j].Pitch);
    }
    const float centre = Median(run);
    std::size_t first = i + 1 - need;
    for (std::size_t j = first; j <= i; ++j) {
        if (std::abs(frames_[j].Pitch - centre) > kStartSemitones) return;
    }
    // Back to where this pitch began: after a change of note the new pitch was already there.
    while (first > floor && frames_[first - 1].Voiced &&
           std::abs(frames_[first - 1].Pitch - centre) <= kStartSemitones) {
        --first;
    }
    if (ResumeNote(first, i, static_cast<int>(std::lround(centre)))) return;
    THeardNote note;
    note.FirstFrame = first;
    note.EndFrame = i + 1;
    note.Open = true;
    heard_.push_back(note);
    for (std::size_t j = first; j <= i; ++j) frameNote_[j] = static_cast<int>(heard_.size() - 1);
    noteOpen_ = true;
    misses_ = 0;
}

bool TAnswerAnalysis::ResumeNote(std::size_t first, std::size_t last, int pitch) {
    // The last real note before this stretch, past any glitches after it.
    std::size_t glitches = 0;
    while (glitches < heard_.size()) {
        const THeardNote& note = heard_[heard_.size() - 1 - glitches];
        if (note.EndMs - note.StartMs >= kMinNoteMs) break;
        ++glitches;
    }
    if (glitches == heard_.size()) return false;
    const std::size_t index = heard_.size() - 1 - glitches;
    THeardNote& before = heard_[index];
    const double gapFrom = frames_[before.EndFrame - 1].TimeMs;
    const double resumeAt = frames_[first].TimeMs;
    // A note the band's attacks broke up is still one note, unless the riff asks for the same
    // note again there.
    if (before.Note != pitch || resumeAt - gapFrom > kMaxBreakMs ||
        SameNoteOwedAgainNear(resumeAt, pitch))
        return false;
    for (std::size_t g = 0; g < glitches; ++g) {
        for (std::size_t j = heard_.back().FirstFrame; j < heard_.back().EndFrame; ++j)
            frameNote_[j] = -1;
        heard_.pop_back();
    }
    for (std::size_t j = first; j <= last; ++j) frameNote_[j] = static_cast<int>(index);
    before.EndFrame = last + 1;
    before.Open = true;
    noteOpen_ = true;
    misses_ = 0;
    return true;
}

void TAnswerAnalysis::CloseNote() {
    if (!noteOpen_) return;
    noteOpen_ = false;
    heard_.back().Open = false;
    Measure(heard_.back());
}

void TAnswerAnalysis::SplitOpenNoteAt(double onsetMs) {
    if (!noteOpen_) return;
    THeardNote& note = heard_.back();
    const int index = static_cast<int>(heard_.size() - 1);
    if (frames_[note.FirstFrame].TimeMs > onsetMs - kMinNoteMs) return;
    // The pitch held just before the onset.
    std::vector<float>& values = scratch_;
    values.clear();
    std::size_t split = note.EndFrame;
    for (std::size_t j = note.FirstFrame; j < note.EndFrame; ++j) {
        if (frames_[j].TimeMs >= onsetMs) {
            split = j;
            break;
        }
        if (frameNote_[j] == index) values.push_back(frames_[j].Pitch);
    }
    if (split >= note.EndFrame || values.empty()) return;
    const int pitch = static_cast<int>(std::lround(Median(values)));
    if (!SameNoteOwedAgainNear(onsetMs, pitch)) return;

    SplitOpenNote(split, note.EndFrame);
    heard_.back().SplitAtMs = onsetMs;
}

bool TAnswerAnalysis::SameNoteOwedAgainNear(double timeMs, int note) const {
    for (const TExpectedNote& expected : pass_.Expected) {
        if (expected.Sounding == note && std::abs(expected.OnMs - timeMs) <= kSplitRadiusMs)
            return true;
    }
    return false;
}

bool TAnswerAnalysis::BandPlays(double timeMs, int note) const {
    for (const TBackingNote& backing : pass_.Backing) {
        if (backing.OnMs - kBackingLeadMs > timeMs) break;
        if (backing.Drum || timeMs > backing.OffMs + kBackingRingMs) continue;
        // In any octave: a chord's notes and their overtones read as the same pitch class.
        if (std::abs(backing.Note - note) % 12 == 0) return true;
    }
    return false;
}

bool TAnswerAnalysis::OwedNear(double timeMs, int note) const {
    for (const TExpectedNote& expected : pass_.Expected) {
        if (expected.Sounding == note && timeMs >= expected.OnMs - kSearchMs &&
            timeMs <= expected.OffMs + kSearchMs)
            return true;
    }
    return false;
}

double TAnswerAnalysis::NearestOnset(double ms, double beforeMs, double afterMs) const {
    double nearest = ms;
    double best = std::numeric_limits<double>::infinity();
    for (double onset : onsets_) {
        if (onset < ms - beforeMs || onset > ms + afterMs) continue;
        if (std::abs(onset - ms) < best) {
            best = std::abs(onset - ms);
            nearest = onset;
        }
    }
    return nearest;
}

bool TAnswerAnalysis::AttackOfItsOwn(double pitchMs, int note) const {
    for (double onset : onsets_) {
        if (onset < pitchMs - kOnsetBeforeMs || onset > pitchMs + kOnsetAfterMs) continue;
        bool band = false;
        for (const TBackingNote& backing : pass_.Backing) {
            if (backing.OnMs > onset + kBandStrikeMs) break;
            band = band || (!backing.Drum && std::abs(backing.OnMs - onset) <= kBandStrikeMs &&
                            std::abs(backing.Note - note) % 12 == 0);
        }
        if (!band) return true;
    }
    return false;
}

bool TAnswerAnalysis::StartsOwedNote(double timeMs) const {
    for (const TExpectedNote& expected : pass_.Expected) {
        if (std::abs(expected.OnMs - timeMs) <= kOwedStartMs) return true;
    }
    return false;
}

int TAnswerAnalysis::LiftToOwed(double timeMs, float pitch) const {
    // yin takes the longer period the horn shares with the band (or with its own strong second
    // partial) now and then: when the note owed then sits an octave, a twelfth or two octaves
    // above the reading, the reading is taken for it, and the heard note checks on its partials
    // whether the lower note was played after all.
    // Owed then: from a late start's reach before its note-on to its end (a neighbour's
    // octave is no reason to lift a wrong note).
    auto owedAt = [&](int note) {
        for (const TExpectedNote& expected : pass_.Expected) {
            if (expected.Sounding == note && timeMs >= expected.OnMs - kOwedStartMs &&
                timeMs <= expected.OffMs + kOwedStartMs)
                return true;
        }
        return false;
    };
    const int reading = static_cast<int>(std::lround(pitch));
    if (owedAt(reading)) return 0;
    for (int above : {12, 19, 24}) {
        if (owedAt(reading + above)) return above;
    }
    return 0;
}

TAnswerAnalysis::TSpectrum TAnswerAnalysis::SpectrumOver(double fromMs, double toMs) const {
    TSpectrum spectrum;
    if (aubio_->LongFft == nullptr || aubio_->LongInput == nullptr || aubio_->LongGrain == nullptr)
        return spectrum;
    const double perMs = geometry_.SampleRate / 1000.0;
    const auto sampleAt = [&](double ms) {
        return static_cast<std::ptrdiff_t>(std::lround((ms + options_.FirstSoundMs) * perMs));
    };
    const std::ptrdiff_t from = std::max<std::ptrdiff_t>(0, sampleAt(fromMs));
    const std::ptrdiff_t to =
        std::min(static_cast<std::ptrdiff_t>(samples_.size()), sampleAt(toMs));
    const auto size = static_cast<std::ptrdiff_t>(aubio_->LongInput->length);
    if (to - from < size / 8) return spectrum;
    // One Hann window over a short note, zero-padded; Welch's average of windows over a long one.
    const std::ptrdiff_t length = std::min(size, to - from);
    const std::ptrdiff_t room = to - from - length;
    const std::ptrdiff_t segments =
        room == 0 ? 1 : std::min<std::ptrdiff_t>(kLongSegments, 1 + 2 * room / length);
    const std::size_t bins = aubio_->LongGrain->length;
    spectrum.Power.assign(bins, 0.0);
    for (std::ptrdiff_t s = 0; s < segments; ++s) {
        const std::ptrdiff_t start = from + (segments > 1 ? s * room / (segments - 1) : 0);
        for (std::ptrdiff_t i = 0; i < size; ++i) {
            float value = 0;
            if (i < length) {
                const double hann =
                    0.5 - 0.5 * std::cos(2 * M_PI * (i + 0.5) / static_cast<double>(length));
                value = static_cast<float>(hann * samples_[static_cast<std::size_t>(start + i)]);
            }
            aubio_->LongInput->data[i] = value;
        }
        aubio_fft_do(aubio_->LongFft, aubio_->LongInput, aubio_->LongGrain);
        for (std::size_t b = 0; b < bins; ++b) {
            const double norm = aubio_->LongGrain->norm[b];
            spectrum.Power[b] += norm * norm / static_cast<double>(segments);
        }
    }
    spectrum.BinHz = geometry_.SampleRate / static_cast<double>(size);
    // A Hann window's main lobe reaches two of its own bins either side.
    spectrum.LobeHz = 2.0 * geometry_.SampleRate / static_cast<double>(length);
    return spectrum;
}

namespace {

using TSpectrum = TAnswerAnalysis::TSpectrum;

double Spread(const TSpectrum& spectrum, double f) {
    return std::max(1.5 * spectrum.BinHz, kPartialSpread * f);
}

// A partial's power: the strongest bin within its spread.
double PartialPower(const TSpectrum& spectrum, double f) {
    const double spread = Spread(spectrum, f);
    const auto low =
        static_cast<std::size_t>(std::max(0.0, std::floor((f - spread) / spectrum.BinHz)));
    const auto high = std::min(spectrum.Power.size() - 1,
                               static_cast<std::size_t>(std::ceil((f + spread) / spectrum.BinHz)));
    double best = 0;
    for (std::size_t b = low; b <= high; ++b) best = std::max(best, spectrum.Power[b]);
    return best;
}

// Whether f lies on one of the first partials of another sound.
bool Covered(const TSpectrum& spectrum, double f, const std::vector<double>& others,
             int partials = kBandPartials) {
    for (double g : others) {
        const int k = static_cast<int>(std::lround(f / g));
        if (k >= 1 && k <= partials && std::abs(f - k * g) < spectrum.LobeHz + Spread(spectrum, f))
            return true;
    }
    return false;
}

double Db(double power) {
    return 10.0 * std::log10(power + 1e-20);
}

// What a note's first partials that nothing else explains show: how many there are, how many
// stand out of the spectrum around them as peaks of their own, and how far they stand out.
struct TOwnPartials {
    int Count = 0;
    int Standing = 0;
    double MeanRiseDb = 0;
    double Share() const { return Count > 0 ? static_cast<double>(Standing) / Count : 0.0; }
    // A played note's: most of them stand out (its partials the band covers say nothing).
    bool Present() const { return Count >= 3 && Standing >= 2 && Share() >= kPresentShare; }
    bool operator>(const TOwnPartials& other) const {
        return Share() != other.Share() ? Share() > other.Share() : MeanRiseDb > other.MeanRiseDb;
    }
};

TOwnPartials ReadOwnPartials(const TSpectrum& spectrum, double hz,
                             const std::vector<double>& others) {
    TOwnPartials reading;
    const std::size_t last = spectrum.Power.size() - 1;
    const double strongest = Db(*std::max_element(spectrum.Power.begin(), spectrum.Power.end()));
    std::vector<float> around;
    for (int k = 1; k <= kOwnPartials && k * hz <= kPartialsTopHz; ++k) {
        const double f = k * hz;
        if (Covered(spectrum, f, others)) continue;
        ++reading.Count;
        const double spread = Spread(spectrum, f);
        const auto low =
            static_cast<std::size_t>(std::max(1.0, std::floor((f - spread) / spectrum.BinHz)));
        const auto high =
            std::min(last - 1, static_cast<std::size_t>(std::ceil((f + spread) / spectrum.BinHz)));
        std::size_t peak = low;
        for (std::size_t b = low; b <= high; ++b) {
            if (spectrum.Power[b] > spectrum.Power[peak]) peak = b;
        }
        // A peak of its own, not the slope of a neighbour's.
        if (spectrum.Power[peak] < spectrum.Power[peak - 1] ||
            spectrum.Power[peak] < spectrum.Power[peak + 1])
            continue;
        // Against the spectrum's median over half a partial's spacing either side.
        around.clear();
        const auto from = static_cast<std::size_t>(std::max(0.0, (f - hz / 2) / spectrum.BinHz));
        const auto to = std::min(last, static_cast<std::size_t>((f + hz / 2) / spectrum.BinHz));
        for (std::size_t b = from; b <= to; ++b)
            around.push_back(static_cast<float>(spectrum.Power[b]));
        const double rise = Db(spectrum.Power[peak]) - Db(Median(around));
        reading.MeanRiseDb += rise;
        reading.Standing +=
            rise >= kStandDb && Db(spectrum.Power[peak]) >= strongest - kStandRangeDb;
    }
    if (reading.Count > 0) reading.MeanRiseDb /= reading.Count;
    return reading;
}

// How far (dB) the partials of upper stand above those of lower it does not share, each of the
// latter against the two of upper around it (a horn's spectrum falls with frequency, so only
// neighbours compare), leaving out those other sounds explain: the median over them; nullopt when
// too few are left to tell.
std::optional<double> OwnPartialsGapDb(const TSpectrum& spectrum, double lowerHz, double upperHz,
                                       const std::vector<double>& others) {
    const double ratio = upperHz / lowerHz;
    const double top = std::min(kPartialsTopHz, (kOwnPartials + 0.5) * upperHz);
    std::vector<float> gaps;
    for (int j = 1; j * lowerHz <= top; ++j) {
        const double f = j * lowerHz;
        const double multiple = j / ratio;
        if (std::abs(multiple - std::round(multiple)) < 0.1) continue;  // shared with upper
        const double nearest = std::max(1.0, std::round(f / upperHz)) * upperHz;
        if (std::abs(f - nearest) < spectrum.LobeHz + Spread(spectrum, f) ||
            Covered(spectrum, f, others, kBandGapPartials))
            continue;
        const int below = static_cast<int>(std::floor(f / upperHz));
        double around = PartialPower(spectrum, (below + 1) * upperHz);
        if (below >= 1) around = (around + PartialPower(spectrum, below * upperHz)) / 2;
        gaps.push_back(static_cast<float>(Db(around) - Db(PartialPower(spectrum, f))));
    }
    if (static_cast<int>(gaps.size()) < kMinLowerPartials) return std::nullopt;
    return Median(gaps);
}

// A note's pitch on its own first partials: each peak placed by a parabola through the log power
// of its bins; the median of what they say, in cents from the note.
std::optional<double> CentsOnPartials(const TSpectrum& spectrum, int note,
                                      const std::vector<double>& others) {
    std::vector<float> cents;
    const double hz = NoteHz(note);
    for (int k = 1; k <= 4 && k * hz <= kPartialsTopHz; ++k) {
        const double f = k * hz;
        if (Covered(spectrum, f, others)) continue;
        const auto low =
            static_cast<std::size_t>(std::max(1.0, std::floor(f / 1.03 / spectrum.BinHz)));
        const auto high = std::min(spectrum.Power.size() - 2,
                                   static_cast<std::size_t>(std::ceil(f * 1.03 / spectrum.BinHz)));
        std::size_t peak = low;
        for (std::size_t b = low; b <= high; ++b) {
            if (spectrum.Power[b] > spectrum.Power[peak]) peak = b;
        }
        if (peak == low || peak == high) continue;
        const double left = Db(spectrum.Power[peak - 1]);
        const double middle = Db(spectrum.Power[peak]);
        const double right = Db(spectrum.Power[peak + 1]);
        const double bend = left - 2 * middle + right;
        const double bin =
            static_cast<double>(peak) + (bend < 0 ? 0.5 * (left - right) / bend : 0.0);
        cents.push_back(static_cast<float>(1200.0 * std::log2(bin * spectrum.BinHz / k / hz)));
    }
    if (cents.empty()) return std::nullopt;
    return Median(cents);
}

}  // namespace

std::vector<double> TAnswerAnalysis::OtherSoundsHz(double fromMs, double toMs, int exceptNote,
                                                   int exceptBand) const {
    std::vector<double> others;
    for (const TBackingNote& band : pass_.Backing) {
        if (band.OnMs - kBackingLeadMs > toMs) break;
        if (band.Drum || band.OffMs + kBackingRingMs < fromMs || band.Note == exceptBand) continue;
        others.push_back(NoteHz(band.Note));
    }
    // The horn's own note before rings on, unless it is the note asked about: then its ringing
    // is no other sound, and a held note is that note.
    for (const TExpectedNote& expected : pass_.Expected) {
        if (expected.OffMs <= fromMs && expected.OffMs + kRingMs > fromMs &&
            expected.Sounding != exceptNote)
            others.push_back(NoteHz(expected.Sounding));
    }
    return others;
}

void TAnswerAnalysis::ResolveOnPartials(THeardNote& note, double fromMs, double toMs,
                                        int lifted) const {
    const double middle = (fromMs + toMs) / 2;
    const TSpectrum spectrum = SpectrumOver(fromMs, toMs);
    const std::vector<double> others = OtherSoundsHz(fromMs, toMs, note.Note, -1);
    const double cents = note.Cents / 100.0;
    auto gap = [&](int lower, int upper) {
        return OwnPartialsGapDb(spectrum, NoteHz(lower + cents), NoteHz(upper + cents), others);
    };
    auto own = [&](int candidate) {
        return ReadOwnPartials(spectrum, NoteHz(candidate + cents), others);
    };
    bool bandSounds = false;
    for (const TBackingNote& band : pass_.Backing) {
        if (band.OnMs - kBackingLeadMs > toMs) break;
        bandSounds = bandSounds || (!band.Drum && band.OffMs + kBackingRingMs >= fromMs);
    }
    // Too short a stretch, and its spectrum is the attack's.
    const bool readable = !spectrum.Empty() && toMs - fromMs >= kReadableMs;
    const TOwnPartials reading = readable ? own(note.Note) : TOwnPartials{};
    if (!readable || (bandSounds && reading.Count < 3)) {
        // Nothing to tell by: where a note is owed, or one starts, it is the player's (a wrong
        // note on a chord tone is wrong); elsewhere a note of the band's pitch class is the
        // band's, unless it starts with an attack of its own where the band strikes no such note
        // (an extra note on a chord tone).
        note.Backing = !OwedNear(middle, note.Note) && !StartsOwedNote(fromMs) &&
                       BandPlays(middle, note.Note) && !AttackOfItsOwn(fromMs, note.Note);
        return;
    }
    note.Backing = false;

    if (bandSounds) {
        // With the band in the room the reading may be the band's, or a period the horn shares
        // with it. The note played is the one whose own partials (those the band's notes do not
        // explain) stand out best, among the reading, its octaves and twelfths, the notes owed
        // then and their neighbours, and the band's pitch classes in the horn's range; the
        // reading keeps its place unless another clearly does better.
        const int unlifted = note.Note - lifted;
        std::vector<int> candidates;
        for (int d : {-24, -19, -12, 0, 12, 19, 24}) candidates.push_back(unlifted + d);
        for (const TExpectedNote& expected : pass_.Expected) {
            if (expected.OnMs - kOwedStartMs > toMs || expected.OffMs < fromMs) continue;
            for (int d = -2; d <= 2; ++d) candidates.push_back(expected.Sounding + d);
        }
        for (const TBackingNote& band : pass_.Backing) {
            if (band.OnMs - kBackingLeadMs > toMs) break;
            if (band.Drum || band.OffMs + kBackingRingMs < fromMs) continue;
            for (int n = band.Note % 12; n <= pass_.ListenHigh; n += 12) candidates.push_back(n);
        }
        int best = -1;
        TOwnPartials bestReading;
        for (int candidate : candidates) {
            if (candidate < pass_.ListenLow || candidate > pass_.ListenHigh ||
                candidate == note.Note)
                continue;
            const TOwnPartials other = own(candidate);
            if (other.Present() && (best < 0 || other > bestReading)) {
                bestReading = other;
                best = candidate;
            }
        }
        // The reading keeps its place unless another note clearly does better; it is the band's
        // when few of its own partials stand out and no other note's do.
        if (reading.Present() ||
            (reading.Share() >= kWeakShare &&
             (best < 0 || bestReading.Share() < reading.Share() + kClearlyBetter)))
            best = note.Note;
        if (best < 0) {
            // Nothing stands out: the band's, if it plays that pitch class (or the one read
            // before the lift); else noise has sunk the partials and the reading stands.
            note.Backing = BandPlays(middle, note.Note) || BandPlays(middle, unlifted);
            return;
        }
        // Under it, an octave or a twelfth, is what sounds when that one's own partials are
        // there; over it, when its own are not.
        // (A reading of yin's own that holds is not the octave over what sounds: yin reads the
        // longest period a sound repeats at, never a shorter one.)
        bool moved = false;
        for (int below : {12, 19}) {
            if (best == note.Note && lifted == 0) break;
            const std::optional<double> g = gap(best - below, best);
            if (best - below >= pass_.ListenLow && g && *g < kOwnPartialsDb) {
                best -= below;
                moved = true;
                break;
            }
        }
        for (int above : {12, 19}) {
            if (moved || best + above > pass_.ListenHigh) break;
            const std::optional<double> g = gap(best, best + above);
            if (g && *g >= kSubharmonicDb) {
                best += above;
                break;
            }
        }
        const int fromReading = std::abs(best - unlifted);
        if (fromReading != 0 && fromReading != 12 && fromReading != 19 && fromReading != 24) {
            // Not the reading's period: its cents are not this note's.
            note.Cents = CentsOnPartials(spectrum, best, others).value_or(0.0);
        }
        note.Note = best;
        return;
    }
    if (lifted > 0) {
        // Lifted to the note owed: unless the lower note's own partials are there, the player
        // played what was owed and the reading was the shared period's.
        const std::optional<double> g = gap(note.Note - lifted, note.Note);
        if (g && *g < kOwnPartialsDb) note.Note -= lifted;
        return;
    }
    // Read over the note owed (a weak fundamental): its own partials tell.
    for (int below : {12, 19}) {
        const int owed = note.Note - below;
        if (!OwedNear(middle, owed) || OwedNear(middle, note.Note)) continue;
        const std::optional<double> g = gap(owed, note.Note);
        if (g && *g < kOwnPartialsDb) note.Note = owed;
        break;
    }
}

void TAnswerAnalysis::Measure(THeardNote& note) const {
    const int index = static_cast<int>(&note - heard_.data());
    std::vector<float> pitches;
    std::vector<float> levels;
    std::size_t firstHeard = note.EndFrame;
    std::size_t lastHeard = note.FirstFrame;
    for (std::size_t j = note.FirstFrame; j < note.EndFrame; ++j) {
        if (frameNote_[j] != index) continue;
        firstHeard = std::min(firstHeard, j);
        lastHeard = j;
    }
    if (firstHeard >= note.EndFrame) return;
    const double pitchStart = frames_[firstHeard].TimeMs;
    const double pitchEnd = frames_[lastHeard].TimeMs;
    // The steady part: past the attack's scoop and before the release, longer stretches of both
    // on short notes, whose readings still carry the attack.
    const double length = pitchEnd - pitchStart;
    const double steadyFrom = pitchStart + std::max(kAttackMs, kAttackShare * length);
    const double steadyTo = pitchEnd - std::max(kReleaseMs, kReleaseShare * length);
    for (std::size_t j = firstHeard; j <= lastHeard; ++j) {
        if (frameNote_[j] != index) continue;
        levels.push_back(frames_[j].LevelDb);
        if (frames_[j].TimeMs >= steadyFrom && frames_[j].TimeMs <= steadyTo)
            pitches.push_back(frames_[j].Pitch);
    }
    if (pitches.size() < 3) {
        pitches.clear();
        for (std::size_t j = firstHeard; j <= lastHeard; ++j) {
            if (frameNote_[j] == index) pitches.push_back(frames_[j].Pitch);
        }
    }
    const float median = Median(pitches);
    note.Note = static_cast<int>(std::lround(median));
    note.Cents = 100.0 * (median - note.Note);
    note.LevelDb = Median(levels);
    note.EndMs = pitchEnd;
    // Lifted readings, when most of the note's were.
    std::size_t heard = 0;
    int lifted = 0;
    std::size_t liftedCount = 0;
    for (std::size_t j = firstHeard; j <= lastHeard; ++j) {
        if (frameNote_[j] != index) continue;
        ++heard;
        if (frames_[j].Lifted != 0) {
            lifted = frames_[j].Lifted;
            ++liftedCount;
        }
    }
    ResolveOnPartials(note, pitchStart, pitchEnd, 2 * liftedCount >= heard ? lifted : 0);

    // The audible start: a split's onset, else the onset nearest to where the pitch appeared,
    // moved back to where the sound began to rise.
    const double start =
        note.SplitAtMs ? *note.SplitAtMs : NearestOnset(pitchStart, kOnsetBeforeMs, kOnsetAfterMs);
    // The note before, to leave its partials out: a horn note, not a glitch, just before.
    int before = -1;
    for (int k = index - 1; k >= 0; --k) {
        const THeardNote& other = heard_[static_cast<std::size_t>(k)];
        if (frames_[other.EndFrame - 1].TimeMs < pitchStart - kBeforeMs) break;
        if (other.Backing || other.EndMs - other.StartMs < kMinNoteMs ||
            std::abs(other.Note - note.Note) > kBeforeSemitones)
            continue;
        before = other.Note;
        break;
    }
    note.StartMs = AudibleStart(start, pitchStart, note.Note, before);
}

double TAnswerAnalysis::AttackStart(double nearMs) const {
    // Blocks of the envelope are about 1 ms long (a whole number of samples).
    const double blockMs = 1000.0 * static_cast<double>(envelopeBlock_) / geometry_.SampleRate;
    const double offset = options_.FirstSoundMs;
    auto block = [&](double ms) {
        return static_cast<std::ptrdiff_t>(std::floor((ms + offset) / blockMs));
    };
    const std::ptrdiff_t count = static_cast<std::ptrdiff_t>(envelope_.size());
    const std::ptrdiff_t from = std::max<std::ptrdiff_t>(0, block(nearMs - kAttackSearchMs));
    const std::ptrdiff_t at = std::min(block(nearMs), count - 1);
    const std::ptrdiff_t to = std::min(block(nearMs + kAttackRiseMs), count - 1);
    if (from >= at || at >= to) return nearMs;
    std::ptrdiff_t trough = from;
    for (std::ptrdiff_t i = from; i <= at; ++i) {
        if (envelope_[static_cast<std::size_t>(i)] < envelope_[static_cast<std::size_t>(trough)])
            trough = i;
    }
    float peak = envelope_[static_cast<std::size_t>(trough)];
    for (std::ptrdiff_t i = trough; i <= to; ++i)
        peak = std::max(peak, envelope_[static_cast<std::size_t>(i)]);
    const float floor = envelope_[static_cast<std::size_t>(trough)];
    if (peak - floor < kAttackMinRiseDb) return nearMs;  // no attack to see: a slur
    const float threshold =
        floor + std::max(kAttackMinRiseDb / 2, (peak - floor) * kAttackRiseShare);
    for (std::ptrdiff_t i = trough; i <= to; ++i) {
        if (envelope_[static_cast<std::size_t>(i)] >= threshold)
            return static_cast<double>(i) * blockMs - offset;
    }
    return nearMs;
}

double TAnswerAnalysis::SharedPartials(int note, int other) const {
    const double f0 = NoteHz(note);
    int all = 0;
    int shared = 0;
    for (int k = 1; k * f0 < kPartialsTopHz; ++k, ++all)
        shared += MeetsPartialOf(k * f0, NoteHz(other), binHz_);
    return all > 0 ? static_cast<double>(shared) / all : 0.0;
}

double TAnswerAnalysis::PartialsDb(std::size_t hop, int note, int before) const {
    const float* spectrum = spectra_.data() + hop * spectrumBins_;
    const double f0 = NoteHz(note);
    double all = 0;
    double own = 0;
    int owned = 0;
    for (int k = 1; k * f0 < kPartialsTopHz; ++k) {
        const double f = k * f0;
        const auto low = static_cast<std::size_t>(std::lround(f / kQuarterTone / binHz_));
        const auto high = static_cast<std::size_t>(std::lround(f * kQuarterTone / binHz_));
        double power = 0;
        for (std::size_t b = low; b <= high && b < spectrumBins_; ++b) power += spectrum[b];
        all += power;
        if (before >= 0 && MeetsPartialOf(f, NoteHz(before), binHz_)) continue;
        own += power;
        ++owned;
    }
    return 10.0 * std::log10((owned >= kMinPartials ? own : all) + 1e-12);
}

double TAnswerAnalysis::AudibleStart(double nearMs, double pitchMs, int note, int before) const {
    if (spectrumBins_ == 0) return AttackStart(nearMs);
    // Hop h's spectrum is the window ending h + 1 hops into the frames: timed at its middle.
    const double hopMs = geometry_.HopMs();
    const double halfWindowMs = 500.0 * aubio_pvoc_get_win(aubio_->Spectrum) / geometry_.SampleRate;
    auto timeOf = [&](std::ptrdiff_t h) {
        return static_cast<double>(h + 1) * hopMs - halfWindowMs - options_.FirstSoundMs;
    };
    auto hopAt = [&](double ms) {
        return static_cast<std::ptrdiff_t>(
                   std::floor((ms + options_.FirstSoundMs + halfWindowMs) / hopMs)) -
               1;
    };
    const auto hops = static_cast<std::ptrdiff_t>(spectra_.size() / spectrumBins_);
    const std::ptrdiff_t from = std::max<std::ptrdiff_t>(0, hopAt(pitchMs - kRiseSearchMs));
    const std::ptrdiff_t to = std::min(hops - 1, hopAt(pitchMs + kRiseReachMs));
    const std::ptrdiff_t peakFrom = std::max(from, hopAt(pitchMs - kPeakFromMs));
    if (from >= to || peakFrom > to) return AttackStart(nearMs);
    std::vector<double> levels(static_cast<std::size_t>(to - from + 1));
    for (std::ptrdiff_t h = from; h <= to; ++h)
        levels[static_cast<std::size_t>(h - from)] =
            PartialsDb(static_cast<std::size_t>(h), note, before);
    auto level = [&](std::ptrdiff_t h) { return levels[static_cast<std::size_t>(h - from)]; };

    std::ptrdiff_t peak = peakFrom;
    for (std::ptrdiff_t h = peakFrom; h <= to; ++h) {
        if (level(h) > level(peak)) peak = h;
    }
    const double audible = level(peak) - kAudibleDb;
    // Back from the level reached to where the rise began, no further than lowest.
    auto troughFrom = [&](std::ptrdiff_t lowest) {
        std::ptrdiff_t trough = peak;
        for (std::ptrdiff_t h = peak; h >= lowest; --h) {
            if (level(h) < level(trough)) trough = h;
            if (level(h) > level(trough) + kReboundDb) break;
        }
        return trough;
    };
    auto riseStart = [&](std::ptrdiff_t trough) {
        const double threshold = std::max(level(trough) + kAboveFloorDb, audible);
        std::ptrdiff_t h = peak;
        while (h > trough && level(h - 1) >= threshold) --h;
        double at = timeOf(h);
        if (h > trough)
            at = timeOf(h - 1) + hopMs * (threshold - level(h - 1)) / (level(h) - level(h - 1));
        if (threshold <= audible) return at;
        // The sound before hides where the note was kAudibleDb under: follow the steepest step
        // of the rise down to it.
        std::ptrdiff_t steepest = -1;
        double slope = 0;
        for (std::ptrdiff_t g = trough + 1; g <= peak; ++g) {
            if ((level(g) - level(g - 1)) / hopMs > slope) {
                slope = (level(g) - level(g - 1)) / hopMs;
                steepest = g;
            }
        }
        if (steepest < 0) return at;
        const double middle = (timeOf(steepest) + timeOf(steepest - 1)) / 2;
        const double middleLevel = (level(steepest) + level(steepest - 1)) / 2;
        const double rate = std::max(slope, kHiddenDbPerMs);
        return std::clamp(middle - (middleLevel - audible) / rate, middle - kHiddenBackMs, middle);
    };

    const std::ptrdiff_t trough = troughFrom(from);
    if (level(peak) - level(trough) < kMinRiseDb) return AttackStart(nearMs);
    double start = riseStart(trough);
    // A band note sharing the partials, struck right there, explains the rise: the note's own
    // comes after the band's attack, when the level has stopped rising and rises again.
    for (const TBackingNote& band : pass_.Backing) {
        if (band.OnMs > start + kBandAfterMs) break;
        if (band.Drum || band.OnMs < start - kBandBeforeMs ||
            SharedPartials(note, band.Note) < kBandShare)
            continue;
        const std::ptrdiff_t lowest = std::max(from, hopAt(band.OnMs + kBandAttackMs));
        if (lowest >= peak) break;
        const std::ptrdiff_t own = troughFrom(lowest);
        if (own > from && level(own) - level(own - 1) <= kBandSettledDb &&
            level(peak) - level(own) >= kMinBandRiseDb)
            start = riseStart(own);
        break;
    }
    return start;
}

namespace {

TVerdict VerdictFor(const TExpectedNote& expected, int played, double cents, double onsetMs,
                    const TTolerance& tolerance) {
    // Within the semitone heard the cents never pass 50: Easy's intonation is the semitone.
    if (played != expected.Sounding || std::abs(cents) > tolerance.Cents) return vdWrong;
    if (onsetMs < -tolerance.OnsetMs) return vdEarly;
    if (onsetMs > tolerance.OnsetMs) return vdLate;
    return vdRight;
}

}  // namespace

void TAnswerAnalysis::ReadMissedOnPartials(TNoteVerdict& verdict) const {
    const TExpectedNote& expected = verdict.Expected;
    // Past the attack, up to the note's end or what was fed.
    const double from = expected.OnMs + kAttackMs;
    const double to = std::min(expected.OffMs, FedMs());
    if (to - from < kMinNoteMs) return;
    const TSpectrum spectrum = SpectrumOver(from, to);
    if (spectrum.Empty()) return;
    const int note = expected.Sounding;
    const std::vector<double> others = OtherSoundsHz(from, to, note, -1);
    const std::optional<double> cents = CentsOnPartials(spectrum, note, others);
    if (!cents) return;
    const double c = *cents / 100.0;
    if (!ReadOwnPartials(spectrum, NoteHz(note + c), others).Present()) return;
    // Not an octave or a twelfth under it (its partials hold this one's), nor one over it
    // (this one's own odd partials would be missing).
    for (int below : {12, 19}) {
        const std::optional<double> g =
            OwnPartialsGapDb(spectrum, NoteHz(note - below + c), NoteHz(note + c), others);
        if (g && *g < kOwnPartialsDb) return;
    }
    const std::optional<double> over =
        OwnPartialsGapDb(spectrum, NoteHz(note + c), NoteHz(note + 12 + c), others);
    if (over && *over >= kOwnPartialsDb) return;
    // Its start: the onset nearest to the note-on, moved back to where its partials rose.
    const double near = NearestOnset(expected.OnMs, kOwedStartMs, kOwedStartMs);
    verdict.Played = note;
    verdict.Cents = *cents;
    verdict.OnsetMs = AudibleStart(near, near, note, -1) - expected.OnMs;
    verdict.HeardEndMs = to;
    verdict.Verdict =
        VerdictFor(expected, note, *cents, verdict.OnsetMs, ToleranceOf(options_.Strictness));
}

TAnswerJudge::TAnswerJudge(const TPassNotes& pass, TTolerance tolerance)
    : pass_(pass), tolerance_(tolerance) {}

TNoteVerdict TAnswerJudge::JudgeNext(const std::vector<THeardNote>& heard, double horizonMs) {
    const std::vector<TExpectedNote>& expected = pass_.Expected;
    const std::size_t first = next_;
    if (consumed_.size() < heard.size()) consumed_.resize(heard.size(), false);
    if (answered_.size() < heard.size()) answered_.resize(heard.size(), -1);

    // The expected notes still open that could have been answered by now, and the heard notes
    // that could answer them.
    std::vector<std::size_t> owed;
    for (std::size_t e = first; e < expected.size() && expected[e].OnMs - kSearchMs <= horizonMs;
         ++e)
        owed.push_back(e);
    std::vector<std::size_t> candidates;
    for (std::size_t h = 0; h < heard.size(); ++h) {
        const THeardNote& note = heard[h];
        if (consumed_[h] || note.Backing || note.StartMs < expected[first].OnMs - kSearchMs)
            continue;
        if (!note.Open && note.EndMs - note.StartMs < kMinNoteMs) continue;
        candidates.push_back(h);
    }

    // Edit distance between the two sequences, from the back, so that the first owed note's
    // best choice can be read from the front.
    const std::size_t n = owed.size();
    const std::size_t k = candidates.size();
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> cost((n + 1) * (k + 1), 0.0);
    auto at = [&](std::size_t a, std::size_t b) -> double& { return cost[a * (k + 1) + b]; };
    auto skipCost = [&](std::size_t b) {
        const THeardNote& note = heard[candidates[b]];
        return note.EndMs - note.StartMs >= TAnswerAnalysis::kMinExtraMs ? kExtraCost : kGlitchCost;
    };
    auto matchCost = [&](std::size_t a, std::size_t b) {
        const TExpectedNote& e = expected[owed[a]];
        const THeardNote& h = heard[candidates[b]];
        const double off = std::abs(h.StartMs - e.OnMs);
        if (off > kSearchMs) return inf;
        return off / kTimeCostMs + (h.Note == e.Sounding ? 0.0 : kWrongPitchCost);
    };
    for (std::size_t a = n + 1; a-- > 0;) {
        for (std::size_t b = k + 1; b-- > 0;) {
            if (a == n && b == k) continue;
            double best = inf;
            if (a < n) best = std::min(best, kMissCost + at(a + 1, b));
            if (b < k) best = std::min(best, skipCost(b) + at(a, b + 1));
            if (a < n && b < k) best = std::min(best, matchCost(a, b) + at(a + 1, b + 1));
            at(a, b) = best;
        }
    }
    std::optional<std::size_t> match;
    for (std::size_t b = 0; n > 0 && b < k; ++b) {
        if (matchCost(0, b) + at(1, b + 1) <= at(0, b) + 1e-9) {
            match = candidates[b];
            break;
        }
        if (kMissCost + at(1, b) <= at(0, b) + 1e-9) break;
    }

    TNoteVerdict verdict;
    verdict.Index = static_cast<int>(first);
    verdict.Expected = expected[first];
    if (match) {
        consumed_[*match] = true;
        answered_[*match] = static_cast<int>(first);
        const THeardNote& note = heard[*match];
        verdict.Played = note.Note;
        verdict.Cents = note.Cents;
        verdict.OnsetMs = note.StartMs - verdict.Expected.OnMs;
        verdict.HeardEndMs = note.EndMs;
        verdict.Verdict =
            VerdictFor(verdict.Expected, note.Note, note.Cents, verdict.OnsetMs, tolerance_);
    }
    ++next_;
    return verdict;
}

std::vector<TExtraNote> TAnswerJudge::Extras(const std::vector<THeardNote>& heard) const {
    std::vector<TExtraNote> extras;
    for (std::size_t h = 0; h < heard.size(); ++h) {
        const THeardNote& note = heard[h];
        if ((h < consumed_.size() && consumed_[h]) || note.Backing) continue;
        // The rest of an answered note, broken off it, is no extra note; nor is a stretch heard
        // within the time of the note it answered, at its pitch or an octave or a twelfth down
        // (yin now and then takes the horn's period twice over, mostly under the band).
        bool continues = false;
        for (std::size_t k = 0; k < h && k < consumed_.size(); ++k) {
            continues = continues || (consumed_[k] && heard[k].Note == note.Note &&
                                      note.StartMs - heard[k].EndMs < kMaxBreakMs &&
                                      note.StartMs >= heard[k].StartMs);
        }
        for (std::size_t k = 0; !continues && k < answered_.size(); ++k) {
            if (answered_[k] < 0) continue;
            const TExpectedNote& held = pass_.Expected[static_cast<std::size_t>(answered_[k])];
            const int below = heard[k].Note - note.Note;
            const double heldTo = std::max(held.OffMs, heard[k].EndMs) + kMaxBreakMs;
            continues = (below == 0 || below == 12 || below == 19 || below == 24) &&
                        note.StartMs >= held.OnMs - kMaxBreakMs && note.EndMs <= heldTo;
        }
        if (continues) continue;
        if (note.EndMs - note.StartMs < TAnswerAnalysis::kMinExtraMs) continue;
        if (note.StartMs < 0 || note.StartMs > pass_.EndMs + TAnswerAnalysis::kExtraTailMs)
            continue;
        extras.push_back({note.Note, note.StartMs, note.EndMs - note.StartMs});
    }
    return extras;
}

std::vector<TNoteVerdict> JudgeAnswer(const TPassNotes& pass, const std::vector<THeardNote>& heard,
                                      TStrictness strictness, std::vector<TExtraNote>* extras) {
    TAnswerJudge judge(pass, ToleranceOf(strictness));
    std::vector<TNoteVerdict> verdicts;
    while (judge.Next() < pass.Expected.size())
        verdicts.push_back(judge.JudgeNext(heard, std::numeric_limits<double>::infinity()));
    if (extras != nullptr) *extras = judge.Extras(heard);
    return verdicts;
}

void TAnswerAnalysis::JudgeDueNotes(double dueBefore) {
    const std::vector<TExpectedNote>& expected = pass_.Expected;
    while (judge_.Next() < expected.size() && expected[judge_.Next()].OffMs <= dueBefore) {
        if (noteOpen_) Measure(heard_.back());
        verdicts_.push_back(judge_.JudgeNext(heard_, HorizonMs()));
        if (verdicts_.back().Verdict == vdMissed) ReadMissedOnPartials(verdicts_.back());
        if (OnVerdict) OnVerdict(*this, verdicts_.back());
    }
}

void TAnswerAnalysis::Finish() {
    if (finished_) return;
    CloseNote();
    JudgeDueNotes(std::numeric_limits<double>::infinity());
    extras_ = judge_.Extras(heard_);
    // What the pitch reading made of a note read on its partials is that note, no extra.
    std::erase_if(extras_, [&](const TExtraNote& extra) {
        return std::any_of(verdicts_.begin(), verdicts_.end(), [&](const TNoteVerdict& v) {
            return v.WasPlayed() && extra.TimeMs < v.HeardEndMs &&
                   extra.TimeMs + extra.DurationMs > v.Expected.OnMs + v.OnsetMs &&
                   (extra.Played - v.Played) % 12 == 0;
        });
    });
    finished_ = true;
    if (OnFinished) OnFinished(*this, Summary());
}

}  // namespace kelvoro

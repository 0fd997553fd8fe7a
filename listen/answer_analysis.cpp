#include "listen/answer_analysis.h"

#include <aubio/aubio.h>

#include <algorithm>
#include <cmath>
#include <limits>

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
constexpr double kStartMs = 15;     // steady pitch this long makes a note
constexpr double kMaxGapMs = 27;    // a note survives dropouts and stray readings this long
constexpr double kAttackMs = 30;    // left out of the intonation: the tone is still settling
constexpr double kReleaseMs = 15;   // likewise the tail
constexpr double kAttackShare = 0.3;
constexpr double kReleaseShare = 0.15;
constexpr double kMinNoteMs = 40;   // shorter stretches are glitches, not notes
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

int NextPowerOfTwo(double value) {
    int n = 1;
    while (n < value) n <<= 1;
    return n;
}

double NoteHz(double note) { return 440.0 * std::exp2((note - 69) / 12.0); }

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

struct TAnswerAnalysis::TAubio {
    fvec_t* Input = nullptr;
    fvec_t* PitchOut = nullptr;
    fvec_t* OnsetOut = nullptr;
    aubio_pitch_t* Pitch = nullptr;
    aubio_onset_t* Onset = nullptr;
    aubio_pvoc_t* Spectrum = nullptr;
    cvec_t* Grain = nullptr;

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
            filter = new_aubio_filter_biquad((1 + cosine) / 2 / a0, -(1 + cosine) / a0,
                                             (1 + cosine) / 2 / a0, -2 * cosine / a0,
                                             (1 - alpha) / a0);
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
    if (aubio_->Spectrum != nullptr && aubio_->Grain != nullptr) {
        const std::size_t window = aubio_pvoc_get_win(aubio_->Spectrum);
        binHz_ = static_cast<double>(sampleRate) / static_cast<double>(window);
        spectrumBins_ = std::min<std::size_t>(
            aubio_->Grain->length, static_cast<std::size_t>(kPartialsTopHz * kQuarterTone / binHz_) + 2);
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
            const double at = 1000.0 * aubio_onset_get_last(aubio_->Onset) / rate -
                              options_.FirstSoundMs;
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
    frame.TimeMs = 1000.0 * (static_cast<double>(hopsDone_ * static_cast<std::size_t>(geometry_.Hop)) -
                             kReadingAt * geometry_.Window) / rate -
                   options_.FirstSoundMs;
    frame.Confidence = confidence;
    frame.LevelDb = static_cast<float>(10.0 * std::log10(windowEnergy + 1e-12));
    if (hz > 0) {
        frame.Pitch = UndoBandSubharmonic(
            frame.TimeMs, static_cast<float>(69.0 + 12.0 * std::log2(hz / 440.0)));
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
    while (split > note.FirstFrame + 1 && side * (frames_[split - 1].Pitch - stood) >= 0.5f) --split;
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

bool TAnswerAnalysis::ExplainedByBacking(double timeMs, int note) const {
    return BandPlays(timeMs, note) && !OwedNear(timeMs, note);
}

float TAnswerAnalysis::UndoBandSubharmonic(double timeMs, float pitch) const {
    // A band note an octave or a twelfth under the horn's makes the mix repeat at the band's
    // period, and yin reads that; a low horn's own tone sometimes reads an octave down. When the
    // reading is the band's, or lower than the horn goes, and the note owed then sits exactly
    // that far above, the horn is taken to be playing it.
    const int reading = static_cast<int>(std::lround(pitch));
    // Below the horn's lowest note the reading cannot be the horn's own either.
    if (!BandPlays(timeMs, reading) && reading >= pass_.ListenLow) return pitch;
    for (int above : {12, 19, 24}) {
        if (OwedNear(timeMs, reading + above) && !OwedNear(timeMs, reading))
            return pitch + static_cast<float>(above);
    }
    return pitch;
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

    // The audible start: a split's onset, else the onset nearest to where the pitch appeared,
    // moved back to where the sound began to rise.
    double start = pitchStart;
    if (note.SplitAtMs) {
        start = *note.SplitAtMs;
    } else {
        double best = std::numeric_limits<double>::infinity();
        for (double onset : onsets_) {
            if (onset < pitchStart - kOnsetBeforeMs || onset > pitchStart + kOnsetAfterMs) continue;
            if (std::abs(onset - pitchStart) < best) {
                best = std::abs(onset - pitchStart);
                start = onset;
            }
        }
    }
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

    std::size_t band = 0;
    std::size_t all = 0;
    for (std::size_t j = firstHeard; j <= lastHeard; ++j) {
        if (frameNote_[j] != index) continue;
        ++all;
        if (ExplainedByBacking(frames_[j].TimeMs, static_cast<int>(std::lround(frames_[j].Pitch))))
            ++band;
    }
    note.Backing = all > 0 && 2 * band >= all;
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
    const float threshold = floor + std::max(kAttackMinRiseDb / 2, (peak - floor) * kAttackRiseShare);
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
                   std::floor((ms + options_.FirstSoundMs + halfWindowMs) / hopMs)) - 1;
    };
    const auto hops = static_cast<std::ptrdiff_t>(spectra_.size() / spectrumBins_);
    const std::ptrdiff_t from = std::max<std::ptrdiff_t>(0, hopAt(pitchMs - kRiseSearchMs));
    const std::ptrdiff_t to = std::min(hops - 1, hopAt(pitchMs + kRiseReachMs));
    const std::ptrdiff_t peakFrom = std::max(from, hopAt(pitchMs - kPeakFromMs));
    if (from >= to || peakFrom > to) return AttackStart(nearMs);
    std::vector<double> levels(static_cast<std::size_t>(to - from + 1));
    for (std::ptrdiff_t h = from; h <= to; ++h)
        levels[static_cast<std::size_t>(h - from)] = PartialsDb(static_cast<std::size_t>(h), note, before);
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
        return note.EndMs - note.StartMs >= TAnswerAnalysis::kMinExtraMs ? kExtraCost
                                                                         : kGlitchCost;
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
        if (note.Note != verdict.Expected.Sounding || std::abs(note.Cents) > tolerance_.Cents)
            verdict.Verdict = vdWrong;
        else if (verdict.OnsetMs < -tolerance_.OnsetMs)
            verdict.Verdict = vdEarly;
        else if (verdict.OnsetMs > tolerance_.OnsetMs)
            verdict.Verdict = vdLate;
        else
            verdict.Verdict = vdRight;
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
        if (OnVerdict) OnVerdict(*this, verdicts_.back());
    }
}

void TAnswerAnalysis::Finish() {
    if (finished_) return;
    CloseNote();
    JudgeDueNotes(std::numeric_limits<double>::infinity());
    extras_ = judge_.Extras(heard_);
    finished_ = true;
    if (OnFinished) OnFinished(*this, Summary());
}

}  // namespace kelvoro

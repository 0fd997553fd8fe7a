// The validation set's material is what validation_set.h says it is: riffs a saxophone can play
// over a band, wrong and extra notes on the band's pitches, tones sounding exactly the pitch asked
// for, rooms with the noise level they claim. Its figures mean nothing otherwise.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "listen/wav_file.h"
#include "tests/listen/validation_set.h"

namespace kelvoro::test {
namespace {

namespace fs = std::filesystem;

constexpr int kRate = 48000;

// One note alone, held, at a detune.
TPerformance OneNote(int note, double detuneCents, double lengthMs) {
    TPerformance performance;
    TPlayedNote played;
    played.Note = note;
    // The 100 ms lead-in puts a 1200 ms note at 0.1 to 1.3 s, so a measurement over 0.4 to 1.2 s
    // lies inside it, past the attack and before the release.
    played.OnMs = 100;
    played.OffMs = 100 + lengthMs;
    played.DetuneCents = detuneCents;
    performance.Notes.push_back(played);
    return performance;
}

// The pitch over fromS..toS in cents from note: the lag nearest to several periods (about 20 ms)
// that best matches the sound with itself, refined by a parabola, over that many periods.
double MeasuredCents(const std::vector<float>& samples, double fromS, double toS, int note) {
    // Several periods at once make the lag long and its rounding small. For note 69 the period is
    // 109.09 samples, 960 / 109.09 rounds to 9 periods, and centre is 982 samples with a reach of
    // 41 either way.
    const double period = kRate / (440.0 * std::exp2((note - 69) / 12.0));
    const double periods = std::max(1.0, std::round(0.02 * kRate / period));
    const auto centre = static_cast<std::ptrdiff_t>(std::lround(periods * period));
    // Some 70 cents either way, over the same samples at every lag.
    const auto reach =
        static_cast<std::ptrdiff_t>(std::ceil(0.04 * static_cast<double>(centre))) + 1;
    const auto from = static_cast<std::ptrdiff_t>(fromS * kRate);
    // Stops early enough that the largest lag tried, and the one beyond it that the parabola
    // reads, stay inside the stretch: the last index read is toS * kRate - 1.
    const auto to = static_cast<std::ptrdiff_t>(toS * kRate) - centre - reach - 1;
    auto match = [&](std::ptrdiff_t lag) {
        double sum = 0;
        for (std::ptrdiff_t n = from; n < to; ++n)
            sum += double(samples[static_cast<std::size_t>(n)]) *
                   samples[static_cast<std::size_t>(n + lag)];
        return sum;
    };
    std::ptrdiff_t best = centre;
    // Strictly greater, so the shorter lag wins a tie. The true pitch has to lie within the reach,
    // about 68 cents, or the best lag is merely the edge of the search.
    for (std::ptrdiff_t lag = centre - reach; lag <= centre + reach; ++lag)
        if (match(lag) > match(best)) best = lag;
    const double left = match(best - 1), middle = match(best), right = match(best + 1);
    // Negative at a real peak; otherwise the whole-sample lag stands. With 8, 10 and 9 around the
    // best lag the bend is -3 and the peak moves 0.5 * (8 - 9) / -3 = 0.17 samples towards the
    // longer lag.
    const double bend = left - 2 * middle + right;
    const double lag = static_cast<double>(best) + (bend < 0 ? 0.5 * (left - right) / bend : 0.0);
    // A shorter lag is a higher pitch: 972 samples where 981.82 were expected gives about +17.4
    // cents.
    return 1200.0 * std::log2(periods * period / lag);
}

// The magnitude of one frequency over a stretch, in dB.
double LevelDb(const std::vector<float>& samples, double fromS, double toS, double hz) {
    // Correlates the stretch with a cosine and a sine, so the partial's phase does not matter. The
    // sum is not divided by the length, so only levels over stretches of equal length can be
    // compared.
    double re = 0, im = 0;
    for (auto n = static_cast<std::size_t>(fromS * kRate);
         n < static_cast<std::size_t>(toS * kRate); ++n) {
        const double phase = 2 * M_PI * hz * static_cast<double>(n) / kRate;
        re += samples[n] * std::cos(phase);
        im += samples[n] * std::sin(phase);
    }
    return 20 * std::log10(std::hypot(re, im) + 1e-12);
}

TEST(ValidationRiffs, PlayableOnTheirSaxophoneOverABassOnEveryBeat) {
    const std::vector<TTestRiff> riffs = ValidationRiffs(kValidationRiffs);
    ASSERT_EQ(riffs.size(), kValidationRiffs);
    for (std::size_t i = 0; i < riffs.size(); ++i) {
        const TTestRiff& riff = riffs[i];
        SCOPED_TRACE(riff.Name);
        EXPECT_EQ(riff.Sax, &SaxProfiles[i % SaxProfiles.size()]);
        EXPECT_FALSE(riff.BackingMidi.empty());
        EXPECT_GE(riff.Pass.Expected.size(), 8u);
        for (const TExpectedNote& note : riff.Pass.Expected) {
            EXPECT_GE(note.Sounding, riff.Sax->LowNote);
            EXPECT_LE(note.Sounding, riff.Sax->HighNote);
            EXPECT_GE(note.OffMs - note.OnMs, 99.0) << "at " << note.OnMs;  // whole milliseconds
            // The generator keeps the bass at 28 to 51 and the chords from 52 up, so a non-drum
            // note below 52 is a bass note. It lasts 0.9 of a beat, long enough to reach a horn
            // note starting three quarters into the beat.
            bool bass = false;
            for (const TBackingNote& b : riff.Pass.Backing)
                bass =
                    bass || (!b.Drum && b.Note < 52 && b.OnMs <= note.OnMs && b.OffMs > note.OnMs);
            EXPECT_TRUE(bass) << "no bass under the note at " << note.OnMs;
        }
    }
}

TEST(ValidationTouch, WrongAndExtraNotesOnPitchesTheBandSounds) {
    const std::vector<TTestRiff> riffs = ValidationRiffs(kValidationRiffs);
    std::size_t extrasOnChordTones = 0;
    for (std::size_t i = 0; i < riffs.size(); ++i) {
        const TPassNotes& pass = riffs[i].Pass;
        SCOPED_TRACE(riffs[i].Name);
        const TPerformance performance = Perform(pass, ValidationTouch(i));
        ASSERT_GE(performance.ChordToneWrong, 0);
        const auto wrong = static_cast<std::size_t>(performance.ChordToneWrong);
        EXPECT_EQ(performance.Expected[wrong], vdWrong);
        const TExpectedNote& owed = pass.Expected[wrong];
        // The touch can move a note in time, so the one played for the wrong note is looked up by
        // its shifted start; played stays -1 when none is within half a millisecond.
        const double on = owed.OnMs + performance.ShiftMs[wrong];
        int played = -1;
        for (const TPlayedNote& note : performance.Notes)
            if (std::abs(note.OnMs - on) < 0.5) played = note.Note;
        EXPECT_NE((played - owed.Sounding) % 12, 0);
        EXPECT_TRUE(BandSoundsPitchClass(pass, played, owed.OnMs, owed.OffMs))
            << "played " << played;
        ASSERT_EQ(performance.ExtraNotes.size(), 1u);
        const TPlayedNote& extra = performance.ExtraNotes.front();
        extrasOnChordTones += BandSoundsPitchClass(pass, extra.Note, extra.OnMs, extra.OffMs);
    }
    // An extra after the riff's end may find the band gone; most fall in its rests.
    EXPECT_GE(extrasOnChordTones, 3 * kValidationRiffs / 4);
}

TEST(SynthesizeTone, SoundsEachNoteExactlyAtItsDetune) {
    for (TToneKind kind : {tkAdditive, tkFilteredSaw}) {
        for (int note : {37, 50, 63, 76, 88}) {
            for (double detune : {17.0, -23.0}) {
                SCOPED_TRACE(testing::Message()
                             << "kind " << kind << " note " << note << " detune " << detune);
                // Past any scoop; a note alone has no vibrato.
                const std::vector<float> tone =
                    SynthesizeTone(OneNote(note, detune, 1200), kind, 99);
                EXPECT_NEAR(MeasuredCents(tone, 0.4, 1.2, note), detune, 1.0);
            }
        }
    }
}

TEST(SynthesizeTone, FilteredSawsLowNotesHaveAWeakFundamental) {
    for (int note : {37, 44, 49}) {
        SCOPED_TRACE(note);
        const std::vector<float> tone =
            SynthesizeTone(OneNote(note, 0, 1000), tkFilteredSaw, 0x5A3u);
        // The fundamentals here, about 69 to 139 Hz, lie well under the tone's high-pass at 260 to
        // 380 Hz, which costs them more than the 6 dB by which a sawtooth's fundamental exceeds
        // its second partial.
        const double hz = 440.0 * std::exp2((note - 69) / 12.0);
        EXPECT_LT(LevelDb(tone, 0.4, 1.0, hz), LevelDb(tone, 0.4, 1.0, 2 * hz));
    }
}

TEST(ValidationRooms, NoiseSitsAsFarUnderTheHornAsTheRoomSays) {
    const fs::path cache =
        fs::temp_directory_path() / ("kelvoro-validation-" + std::to_string(::getpid()));
    const TRenderTools tools = TRenderTools::Find(cache.string());
    const TTestRiff riff = ValidationRiffs(1).front();
    const TPerformance performance = Perform(riff.Pass, ValidationTouch(0));
    const TValidationSound tone{"additive", tkAdditive, "", 7};
    // The first room adds nothing and hands back the dry file itself, the reference for the rooms
    // below; the list has to keep it in front.
    const std::vector<float> dry =
        ReadWavFile(
            RenderValidationAnswer(tools, riff, performance, tone, ValidationRooms().front()))
            .Samples;
    double lastOff = 0;
    for (const TPlayedNote& note : performance.Notes) lastOff = std::max(lastOff, note.OffMs);
    for (const TValidationRoom& room : ValidationRooms()) {
        // Only rooms that add noise and nothing else pass: effects or a band would also change
        // what correlates with the dry horn.
        if (room.Noise == ncNone || !room.Effects.empty() || room.BandDb) continue;
        SCOPED_TRACE(room.Name);
        const std::string wav = RenderValidationAnswer(tools, riff, performance, tone, room);
        ASSERT_FALSE(wav.empty());
        const std::vector<float> noisy = ReadWavFile(wav).Samples;
        ASSERT_EQ(noisy.size(), dry.size());
        // The render is rescaled as a whole: the horn's share of the mix gives the scale.
        double hornPower = 0, both = 0;
        const auto from = static_cast<std::size_t>(riff.Pass.Expected.front().OnMs * kRate / 1000);
        const auto to = static_cast<std::size_t>(riff.Pass.EndMs * kRate / 1000);
        for (std::size_t n = from; n < to; ++n) {
            hornPower += double(dry[n]) * dry[n];
            both += double(dry[n]) * noisy[n];
        }
        // Noise does not correlate with the horn, so its share of the sum nearly vanishes and the
        // quotient is the factor applied to the horn. It is taken before hornPower becomes a mean.
        const double scale = both / hornPower;
        hornPower /= static_cast<double>(to - from);
        double noisePower = 0;
        // Tones are cut 150 ms after their note-off, so 400 ms after the last one only noise is
        // left; the render runs 1.5 s past the end, which leaves about 1.1 s to measure.
        const auto quiet = static_cast<std::size_t>((lastOff + 400) * kRate / 1000);
        ASSERT_LT(quiet + kRate / 2, noisy.size());
        for (std::size_t n = quiet; n < noisy.size(); ++n)
            noisePower += double(noisy[n]) * noisy[n];
        // Dividing by the squared scale brings the noise back to the dry horn's level, so the two
        // powers compare directly.
        noisePower /= static_cast<double>(noisy.size() - quiet) * scale * scale;
        EXPECT_NEAR(10 * std::log10(hornPower / noisePower), room.NoiseDb, 1.0);
    }
    fs::remove_all(cache);
}

}  // namespace
}  // namespace kelvoro::test

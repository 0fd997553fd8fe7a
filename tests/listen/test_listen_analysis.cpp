// The analysis of answers: WAV files of every kind FluidSynth and sox write; rendered answers of
// starter riffs with a human touch in several rooms, each note judged as it was played; silence,
// clipping and the command-line scorer's exits for bad input.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "listen/answer_analysis.h"
#include "listen/pitch_picture.h"
#include "listen/wav_file.h"
#include "tests/listen/answer_renders.h"

namespace kelvoro::test {
namespace {

namespace fs = std::filesystem;

std::string Temp(const std::string& name) {
    const fs::path dir =
        fs::temp_directory_path() / ("kelvoro-listen-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    return (dir / name).string();
}

const TRenderTools& Tools() {
    static const TRenderTools tools = TRenderTools::Find(KELVORO_RENDER_CACHE);
    return tools;
}

const std::vector<TTestRiff>& Riffs() {
    static const std::vector<TTestRiff> riffs = StarterRiffs(KELVORO_STARTER_COLLECTION, 8);
    return riffs;
}

#define REQUIRE_RENDERING()                            \
    if (!Tools().Usable() || TestSoundFonts().empty()) \
        GTEST_SKIP() << "fluidsynth, sox or a General MIDI soundfont is missing";

std::vector<float> Sine(double hz, double seconds, int rate, float amplitude = 0.5f) {
    std::vector<float> samples(static_cast<std::size_t>(seconds * rate));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] =
            amplitude * static_cast<float>(std::sin(2 * M_PI * hz * static_cast<double>(i) / rate));
    return samples;
}

TEST(WavFile, ReadsWhatSoxWritesInEveryEncoding) {
    if (!Tools().Usable()) GTEST_SKIP() << "sox is missing";
    const std::string source = Temp("a440.wav");
    const std::vector<float> tone = Sine(440, 1.0, 48000);
    WriteWavFile(source, tone.data(), tone.size(), 48000);
    struct TCase {
        const char* Options;  // sox output options
        int Rate;
        int Bits;
        int Channels;
        bool Float;
    };
    const TCase cases[] = {
        {"-b 8 -e unsigned-integer", 48000, 8, 1, false},
        {"-b 16", 44100, 16, 2, false},
        {"-b 24", 96000, 24, 1, false},
        {"-b 32", 22050, 32, 2, false},
        {"-b 32 -e floating-point", 8000, 32, 1, true},
        {"-b 64 -e floating-point", 16000, 64, 2, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Options);
        const std::string out = Temp("converted.wav");
        const std::string command = Tools().Sox + " " + source + " " + c.Options + " -r " +
                                    std::to_string(c.Rate) + " -c " + std::to_string(c.Channels) +
                                    " " + out;
        ASSERT_EQ(std::system(command.c_str()), 0);
        const TWavAudio audio = ReadWavFile(out);
        EXPECT_EQ(audio.SampleRate, c.Rate);
        EXPECT_EQ(audio.BitsPerSample, c.Bits);
        EXPECT_EQ(audio.Channels, c.Channels);
        EXPECT_EQ(audio.Float, c.Float);
        EXPECT_NEAR(audio.DurationMs(), 1000.0, 2.0);
        // The tone comes through: a note held on A4 is heard as A4.
        TPassNotes pass;
        pass.Expected.push_back({69, 78, 100, 900});
        pass.ListenLow = 49;
        pass.ListenHigh = 88;
        pass.TessituraLow = 49;
        pass.EndMs = 900;
        TAnswerAnalysis analysis(audio.SampleRate, pass, {});
        analysis.Feed(audio.Samples.data(), audio.Samples.size());
        analysis.Finish();
        ASSERT_EQ(analysis.Verdicts().size(), 1u);
        EXPECT_EQ(analysis.Verdicts()[0].Played, 69);
        EXPECT_NEAR(analysis.Verdicts()[0].Cents, 0.0, 3.0);
    }
}

TEST(WavFile, RefusesWhatIsNoWavOrCannotBeAnalysed) {
    auto bytesOf = [](std::string text) {
        return std::vector<std::uint8_t>(text.begin(), text.end());
    };
    std::vector<std::uint8_t> good = EncodeWav16(nullptr, 0, 48000);
    std::vector<std::uint8_t> adpcm = good;
    adpcm[20] = 2;  // format tag: Microsoft ADPCM
    std::vector<std::uint8_t> slow = good;
    slow[24] = 0xA0;  // 4000 Hz
    slow[25] = 0x0F;
    slow[26] = 0;
    struct TCase {
        const char* Name;
        std::vector<std::uint8_t> Bytes;
        const char* Says;
    } cases[] = {
        {"text", bytesOf("MThd this is a MIDI file, not a sound"), "is not a WAV file"},
        {"empty", {}, "is not a WAV file"},
        {"header only", std::vector<std::uint8_t>(good.begin(), good.begin() + 20),
         "is not a WAV file"},
        {"adpcm", adpcm, "not supported"},
        {"4 kHz", slow, "outside"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        try {
            DecodeWav(c.Bytes, "answer.wav");
            ADD_FAILURE() << "accepted";
        } catch (const EWavFile& e) {
            EXPECT_NE(std::string(e.what()).find(c.Says), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("answer.wav"), std::string::npos);
        }
    }
    // A data chunk that claims more than the file holds (a recorder cut short) reads what is there.
    std::vector<float> tone = Sine(440, 0.1, 8000);
    std::vector<std::uint8_t> cut = EncodeWav16(tone.data(), tone.size(), 8000);
    cut.erase(cut.end() - 101, cut.end());  // not resize: GCC 12 sees a false overflow in it
    EXPECT_EQ(DecodeWav(cut, "cut.wav").Samples.size(), tone.size() - 51);
}

struct TRenderCase {
    std::size_t Riff;
    std::size_t Font;
    TRoom Room;
    TStrictness Strictness;
    THumanTouch Touch;
    double MinAgreeing;  // share of the notes that must be judged as they were played
};

class RenderedAnswers : public ::testing::TestWithParam<TRenderCase> {};

// Each case: the wrong note is "wrong", the missed one "missed", the extra is counted, and
// nearly every other note is judged as it was played (right, within the tolerance).
TEST_P(RenderedAnswers, JudgeEachNoteAsItWasPlayed) {
    REQUIRE_RENDERING();
    const TRenderCase& c = GetParam();
    ASSERT_GT(Riffs().size(), c.Riff);
    const TTestRiff& riff = Riffs()[c.Riff];
    const std::vector<std::string> fonts = TestSoundFonts();
    const std::string font = fonts[std::min(c.Font, fonts.size() - 1)];
    const TPerformance performance = Perform(riff.Pass, c.Touch);
    const std::string wav = RenderAnswer(Tools(), riff, performance, font, c.Room);
    ASSERT_FALSE(wav.empty());
    const TWavAudio audio = ReadWavFile(wav);
    TAnswerOptions options;
    options.Strictness = c.Strictness;
    TAnswerAnalysis analysis(audio.SampleRate, riff.Pass, options);
    analysis.Feed(audio.Samples.data(), audio.Samples.size());
    analysis.Finish();

    const auto& verdicts = analysis.Verdicts();
    ASSERT_EQ(verdicts.size(), riff.Pass.Expected.size());
    int agreeing = 0;
    for (const TNoteVerdict& v : verdicts) {
        const TVerdict want = performance.Expected[static_cast<std::size_t>(v.Index)];
        agreeing += v.Verdict == want;
        if (want != vdRight) {
            EXPECT_EQ(VerdictName(v.Verdict), std::string(VerdictName(want)))
                << riff.Name << " note " << v.Index;
        }
    }
    EXPECT_GE(agreeing, c.MinAgreeing * static_cast<double>(verdicts.size()))
        << riff.Name << " in " << RoomName(c.Room) << " with " << font;
    if (c.Touch.ExtraNote) {
        EXPECT_GE(analysis.Extras().size(), 1u);
    }
    const TAnswerSummary summary = analysis.Summary();
    EXPECT_EQ(summary.Notes, static_cast<int>(verdicts.size()));
    ASSERT_TRUE(summary.MeanOnsetMs.has_value());
    EXPECT_LT(std::abs(*summary.MeanOnsetMs), 60.0);
    // The picture holds a bar per note and the curve that was heard.
    const TPitchPicture picture = MakePitchPicture(analysis);
    EXPECT_EQ(picture.Bars.size(), verdicts.size());
    EXPECT_FALSE(picture.Curves.empty());
}

constexpr THumanTouch kHuman{40, 25, true, true, true, true, 3};
constexpr THumanTouch kSteady{0, 0, false, true, true, false, 5};

INSTANTIATE_TEST_SUITE_P(Rooms, RenderedAnswers,
                         ::testing::Values(TRenderCase{0, 0, rmClean, stEasy, kHuman, 0.95},
                                           TRenderCase{1, 1, rmClean, stStrict, kHuman, 0.95},
                                           TRenderCase{2, 0, rmReverb, stEasy, kHuman, 0.9},
                                           TRenderCase{3, 1, rmNoise, stEasy, kHuman, 0.9},
                                           TRenderCase{4, 0, rmBacking, stEasy, kSteady, 0.85},
                                           TRenderCase{5, 1, rmAll, stEasy, kHuman, 0.85}),
                         [](const ::testing::TestParamInfo<TRenderCase>& info) {
                             return "Riff" + std::to_string(info.param.Riff) + "Font" +
                                    std::to_string(info.param.Font) + "_" +
                                    RoomName(info.param.Room) + "_" +
                                    StrictnessName(info.param.Strictness);
                         });

TEST(Answers, SilenceMissesEveryNoteAndClippingStillJudges) {
    REQUIRE_RENDERING();
    const TTestRiff& riff = Riffs().front();
    std::vector<float> silence(static_cast<std::size_t>((riff.Pass.EndMs + 1000) * 48), 0.0f);
    TAnswerAnalysis quiet(48000, riff.Pass, {});
    quiet.Feed(silence.data(), silence.size());
    quiet.Finish();
    for (const TNoteVerdict& v : quiet.Verdicts()) EXPECT_EQ(v.Verdict, vdMissed);
    EXPECT_FALSE(quiet.Summary().MeanOnsetMs.has_value());
    EXPECT_NE(SummaryText(quiet.Summary()).find("nothing heard"), std::string::npos);

    const TPerformance performance = Perform(riff.Pass, kSteady);
    std::vector<float> loud =
        ReadWavFile(RenderAnswer(Tools(), riff, performance, TestSoundFonts().front(), rmClean))
            .Samples;
    for (float& s : loud) s = std::clamp(s * 30.0f, -1.0f, 1.0f);
    TAnswerAnalysis clipped(48000, riff.Pass, {});
    clipped.Feed(loud.data(), loud.size());
    clipped.Finish();
    int agreeing = 0;
    for (const TNoteVerdict& v : clipped.Verdicts())
        agreeing += v.Verdict == performance.Expected[static_cast<std::size_t>(v.Index)];
    EXPECT_GE(agreeing, 0.9 * static_cast<double>(clipped.Verdicts().size()));
}

// A note is timed alike wherever it comes: alone, straight after another note still fading, and
// just after the band strikes its pitch class an octave down (a bass 6 dB under the horn).
TEST(Answers, ANoteStartsAlikeAloneAfterAnotherNoteAndAfterTheBand) {
    REQUIRE_RENDERING();
    const TSaxProfile& alto = SaxProfiles[1];
    TTestRiff riff = IsolatedNotesRiff(alto);
    struct TCase {
        const char* Name;
        double OnMs;
        int Note;
    };
    const TCase cases[] = {
        {"alone", 300, 64},   {"before", 1100, 61}, {"legato", 1500, 64}, {"alone", 2300, 67},
        {"before", 3100, 71}, {"legato", 3350, 67}, {"band", 4200, 64},   {"band", 5200, 67},
    };
    TPerformance performance;
    riff.Pass.Expected.clear();
    for (const TCase& c : cases) {
        const double off = c.OnMs + 300;
        riff.Pass.Expected.push_back({c.Note, c.Note + alto.Transposition, c.OnMs, off});
        // Legato: the note before ends as the next begins.
        if (std::string(c.Name) == "legato") performance.Notes.back().OffMs = c.OnMs;
        performance.Notes.push_back({c.Note, c.OnMs, off, 100, 0, 0, 5.5});
        performance.Expected.push_back(vdRight);
    }
    riff.Pass.EndMs = riff.Pass.Expected.back().OffMs;
    // The band: the same pitch class an octave down, 30 ms before the horn, held long enough to
    // sound some 5 dB under it.
    TPerformance bass;
    for (const TCase& c : cases) {
        if (std::string(c.Name) != "band") continue;
        bass.Notes.push_back({c.Note - 12, c.OnMs - 30, c.OnMs + 2400, 100, 0, 0, 5.5});
        riff.Pass.Backing.push_back({c.Note - 12, c.OnMs - 30, c.OnMs + 2400, false});
    }
    riff.BackingMidi = PerformanceMidi(bass, 32);  // acoustic bass
    for (const std::string& font : TestSoundFonts()) {
        SCOPED_TRACE(font);
        const std::string wav = RenderAnswer(Tools(), riff, performance, font, rmBacking);
        ASSERT_FALSE(wav.empty());
        const TWavAudio audio = ReadWavFile(wav);
        TAnswerAnalysis analysis(audio.SampleRate, riff.Pass, {});
        analysis.Feed(audio.Samples.data(), audio.Samples.size());
        analysis.Finish();
        ASSERT_EQ(analysis.Verdicts().size(), std::size(cases));
        std::map<int, double> alone;  // start of each note alone, from its note-on
        for (const TNoteVerdict& v : analysis.Verdicts()) {
            ASSERT_EQ(v.Verdict, vdRight) << cases[v.Index].Name << " " << cases[v.Index].OnMs;
            if (std::string(cases[v.Index].Name) == "alone") alone[v.Played] = v.OnsetMs;
        }
        for (const TNoteVerdict& v : analysis.Verdicts()) {
            const TCase& c = cases[v.Index];
            if (std::string(c.Name) == "legato" || std::string(c.Name) == "band") {
                EXPECT_NEAR(v.OnsetMs, alone[v.Played], 15.0) << c.Name << " at " << c.OnMs;
            }
        }
    }
}

// What the pitch reading makes of a held note (its rest after a break, a stretch read an octave or
// a twelfth down) is no extra note; a note of its own after it is, also an octave down.
TEST(Answers, ReadingsOfAHeldNoteAreNoExtrasANoteOfItsOwnIs) {
    TPassNotes pass;
    pass.Expected = {{51, 60, 1000, 2400}, {56, 65, 3500, 4000}};
    pass.EndMs = 4000;
    auto heard = [](int note, double from, double to) {
        THeardNote h;
        h.Note = note;
        h.StartMs = from;
        h.EndMs = to;
        return h;
    };
    struct TCase {
        const char* Name;
        std::vector<THeardNote> Heard;
        std::size_t Extras;
    } cases[] = {
        {"held whole", {heard(51, 1010, 2400), heard(56, 3510, 4000)}, 0},
        {"octave down inside the note, then its rest",
         {heard(51, 1010, 1800), heard(39, 1850, 2000), heard(51, 2100, 2380),
          heard(56, 3510, 4000)},
         0},
        {"a twelfth down as it starts",
         {heard(32, 900, 1100), heard(51, 1100, 2400), heard(56, 3510, 4000)},
         0},
        {"an octave down after it ends, a note of its own",
         {heard(51, 1010, 2400), heard(39, 2700, 2950), heard(56, 3510, 4000)},
         1},
        {"from its tail into a note of its own",
         {heard(51, 1010, 2400), heard(39, 2450, 3000), heard(56, 3510, 4000)},
         1},
    };
    for (const TCase& c : cases) {
        std::vector<TExtraNote> extras;
        const std::vector<TNoteVerdict> verdicts = JudgeAnswer(pass, c.Heard, stEasy, &extras);
        ASSERT_EQ(verdicts.size(), 2u) << c.Name;
        EXPECT_EQ(VerdictName(verdicts[0].Verdict), std::string("right")) << c.Name;
        EXPECT_EQ(extras.size(), c.Extras) << c.Name;
    }
}

// Tones made here, so that every case says exactly what was played: a horn-like tone with every
// harmonic (the odd ones a little weaker), and a bass on every beat under it.
struct TToneMix {
    static constexpr int kRate = 48000;
    std::vector<float> Samples = std::vector<float>(static_cast<std::size_t>(4.5 * kRate), 0.0f);

    // A microphone's own hiss, 70 dB under full scale.
    TToneMix() {
        std::mt19937 random(7);
        std::normal_distribution<float> hiss(0.0f, 3e-4f);
        for (float& sample : Samples) sample = hiss(random);
    }

    void Add(double note, double fromMs, double toMs, double amplitude, int partials, double tilt) {
        const double hz = 440.0 * std::exp2((note - 69) / 12.0);
        const auto from = static_cast<std::size_t>(fromMs * kRate / 1000);
        const auto to = std::min(Samples.size(), static_cast<std::size_t>(toMs * kRate / 1000));
        const double edge = 0.015 * kRate;  // 15 ms attack and release
        for (std::size_t i = from; i < to; ++i) {
            const double t = static_cast<double>(i - from);
            const double envelope = std::min({1.0, t / edge, static_cast<double>(to - i) / edge});
            double value = 0;
            for (int k = 1; k <= partials && k * hz < 0.45 * kRate; ++k)
                value += std::pow(k, -tilt) * (k % 2 == 1 ? 0.7 : 1.0) *
                         std::sin(2 * M_PI * k * hz * t / kRate + 0.3 * k);
            Samples[i] += static_cast<float>(amplitude * envelope * value);
        }
    }
    void Horn(double note, double fromMs, double toMs) { Add(note, fromMs, toMs, 0.12, 14, 0.7); }
    // The band's bass, level in dB against the horn.
    void Bass(TPassNotes& pass, int note, double fromMs, double toMs, double db) {
        Add(note, fromMs, toMs, 0.2 * std::pow(10.0, db / 20), 10, 1.0);
        pass.Backing.push_back({note, fromMs, toMs, false});
    }
};

// What an alto may play, and nothing owed yet.
TPassNotes AltoPass() {
    TPassNotes pass;
    pass.ListenLow = 47;
    pass.TessituraLow = 49;
    pass.ListenHigh = 88;
    return pass;
}

// With the band's bass in the room an octave or two under the horn, the horn's note owed is heard
// as played; a wrong note on a chord tone (what the bass plays, in the horn's octave) is wrong, an
// octave low is wrong, and an extra on a chord tone is that extra, where and what it was played.
TEST(Answers, TheBandsNotesNeitherHideNorExcuseTheHorns) {
    struct TCase {
        const char* Name;
        int Owed;
        int Played;  // 0: nothing
        int Bass;
        double BassDb;
        TVerdict Want;
    } cases[] = {
        {"right, bass two octaves under", 64, 64, 40, 0, vdRight},
        {"right, bass an octave under", 64, 64, 52, -6, vdRight},
        {"right, bass a twelfth under", 69, 69, 50, 0, vdRight},
        {"right, low note, bass two octaves under", 56, 56, 32, -6, vdRight},
        {"wrong on a chord tone", 64, 67, 43, -6, vdWrong},
        {"wrong on a chord tone, loud band", 62, 67, 43, 0, vdWrong},
        {"an octave low on the bass's note", 66, 54, 42, -6, vdWrong},
        {"missed, bass plays the note owed", 64, 0, 40, -6, vdMissed},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TToneMix mix;
        TPassNotes pass = AltoPass();
        for (int beat = 0; beat < 6; ++beat) {
            const double on = 500.0 + 500 * beat;
            mix.Bass(pass, c.Bass, on, on + 450, c.BassDb);
        }
        pass.Expected = {{c.Owed, c.Owed + 9, 1000, 1450}, {c.Owed + 2, c.Owed + 11, 2000, 2450}};
        pass.EndMs = 2450;
        if (c.Played != 0) mix.Horn(c.Played, 1010, 1450);
        mix.Horn(c.Owed + 2, 2005, 2450);
        TAnswerAnalysis analysis(TToneMix::kRate, pass, {});
        analysis.Feed(mix.Samples.data(), mix.Samples.size());
        analysis.Finish();
        ASSERT_EQ(analysis.Verdicts().size(), 2u);
        const TNoteVerdict& v = analysis.Verdicts()[0];
        EXPECT_EQ(VerdictName(v.Verdict), std::string(VerdictName(c.Want)));
        if (c.Played != 0) {
            EXPECT_EQ(v.Played, c.Played);
        }
        EXPECT_EQ(VerdictName(analysis.Verdicts()[1].Verdict), std::string("right"));
        EXPECT_TRUE(analysis.Extras().empty()) << analysis.Extras().front().Played;
    }

    // An extra note in a rest, on the pitch class the bass plays then.
    TToneMix mix;
    TPassNotes pass = AltoPass();
    for (int beat = 0; beat < 8; ++beat) {
        const double on = 250.0 + 500 * beat;
        mix.Bass(pass, beat < 2 ? 38 : beat < 4 ? 45 : 48, on, on + 450, -6);
    }
    pass.Expected = {{64, 73, 500, 900}, {67, 76, 3200, 3600}};
    pass.EndMs = 3600;
    mix.Horn(64, 505, 900);
    mix.Horn(69, 1900, 2200);  // A4 over the bass's A2
    mix.Horn(67, 3205, 3600);
    TAnswerAnalysis analysis(TToneMix::kRate, pass, {});
    analysis.Feed(mix.Samples.data(), mix.Samples.size());
    analysis.Finish();
    for (const TNoteVerdict& v : analysis.Verdicts())
        EXPECT_EQ(VerdictName(v.Verdict), std::string("right")) << v.Index;
    ASSERT_EQ(analysis.Extras().size(), 1u);
    EXPECT_EQ(analysis.Extras()[0].Played, 69);
    EXPECT_NEAR(analysis.Extras()[0].TimeMs, 1900, 30);
    EXPECT_NEAR(analysis.Extras()[0].DurationMs, 300, 50);
}

// Easy and Strict tell apart what their windows and intonation allow: early and late within
// Easy's 150 ms but beyond Strict's 80, later than both, and out of tune by 35 and 60 cents.
TEST(Answers, EasyAndStrictDrawTheirLinesWhereTheySay) {
    struct TCase {
        const char* Name;
        double ShiftMs;
        double Cents;
        TVerdict Easy;
        TVerdict Strict;
    } cases[] = {
        {"on time, in tune", 0, 0, vdRight, vdRight}, {"110 ms early", -110, 0, vdRight, vdEarly},
        {"110 ms late", 110, 0, vdRight, vdLate},     {"220 ms late", 220, 0, vdLate, vdLate},
        {"220 ms early", -220, 0, vdEarly, vdEarly},  {"35 cents sharp", 0, 35, vdRight, vdWrong},
        {"35 cents flat", 0, -35, vdRight, vdWrong},  {"60 cents sharp", 0, 60, vdWrong, vdWrong},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TToneMix mix;
        TPassNotes pass = AltoPass();
        pass.Expected = {{62, 71, 600, 1000}, {65, 74, 1500, 1900}, {69, 78, 2400, 2800}};
        pass.EndMs = 2800;
        mix.Horn(62, 600, 1000);
        mix.Horn(65 + c.Cents / 100, 1500 + c.ShiftMs, 1900 + c.ShiftMs);
        mix.Horn(69, 2400, 2800);
        for (TStrictness strictness : {stEasy, stStrict}) {
            TAnswerOptions options;
            options.Strictness = strictness;
            TAnswerAnalysis analysis(TToneMix::kRate, pass, options);
            analysis.Feed(mix.Samples.data(), mix.Samples.size());
            analysis.Finish();
            ASSERT_EQ(analysis.Verdicts().size(), 3u);
            const TVerdict want = strictness == stEasy ? c.Easy : c.Strict;
            EXPECT_EQ(VerdictName(analysis.Verdicts()[1].Verdict), std::string(VerdictName(want)))
                << StrictnessName(strictness) << ", onset " << analysis.Verdicts()[1].OnsetMs
                << ", cents " << analysis.Verdicts()[1].Cents;
            EXPECT_TRUE(analysis.Extras().empty());
        }
    }
}

TEST(Answers, SummaryLineReadsAsTheGameShowsIt) {
    TAnswerSummary summary;
    summary.Notes = 8;
    summary.Right = 7;
    summary.MeanOnsetMs = 35.2;
    summary.MeanCents = 12.0;
    EXPECT_EQ(SummaryText(summary),
              "7 of 8 notes - timing +35 ms late on average - intonation 12 cents sharp");
    summary.MeanOnsetMs = -20;
    summary.MeanCents = -4;
    EXPECT_EQ(SummaryText(summary),
              "7 of 8 notes - timing -20 ms early on average - intonation 4 cents flat");
}

// The scorer's exit status and what it prints.
int Scorer(const std::string& arguments, std::string* out = nullptr) {
    const std::string command = std::string(KELVORO_LISTEN_TOOL) + " " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    std::string text;
    char buffer[1024];
    while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
    const int status = pipe != nullptr ? pclose(pipe) : -1;
    if (out != nullptr) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A pass played slower, or after the count-in's bar, owes its notes later or from a later start.
TEST(PassNotes, APassCountsFromItsStartAtItsTempo) {
    TPassNotes notes;
    notes.Expected = {{61, 70, 2400, 2900}, {64, 73, 3000, 3500}};
    notes.Backing = {{31, 0, 100, true}, {36, 2400, 2900, false}};
    struct Case {
        double From;
        int Tempo;
        double FirstOn, LastOff;
        std::size_t Backing;
    };
    for (const Case& c : {Case{0, 100, 2400, 3500, 2}, Case{2400, 100, 0, 1100, 1},
                          Case{2400, 50, 0, 2200, 1}, Case{0, 200, 1200, 1750, 2}}) {
        const TPassNotes pass = PassNotesForPlay(notes, c.From, c.Tempo);
        ASSERT_EQ(pass.Expected.size(), 2u);
        EXPECT_DOUBLE_EQ(pass.Expected.front().OnMs, c.FirstOn) << c.From << " " << c.Tempo;
        EXPECT_DOUBLE_EQ(pass.Expected.back().OffMs, c.LastOff);
        EXPECT_DOUBLE_EQ(pass.EndMs, c.LastOff);
        EXPECT_EQ(pass.Backing.size(), c.Backing);
    }
}

TEST(Scorer, ExitsTwoForBadInputAndScoresSilence) {
    const std::string riff = std::string(KELVORO_FIXTURES) + "/midi/format1.mid";
    const std::string notWav = Temp("not.wav");
    std::ofstream(notWav) << "just text";
    const std::string silent = Temp("silent.wav");
    std::vector<float> nothing(48000 * 8, 0.0f);
    WriteWavFile(silent, nothing.data(), nothing.size(), 48000);
    const std::string drumsOnly = Temp("drums.mid");
    {
        // A riff whose only track plays on the drum channel but holds no note-on.
        const std::vector<std::uint8_t> smf = {'M', 'T', 'h', 'd',  0,   0,   0,    6,    0, 0,
                                               0,   1,   0,   96,   'M', 'T', 'r',  'k',  0, 0,
                                               0,   7,   0,   0xC0, 5,   0,   0xFF, 0x2F, 0};
        std::ofstream(drumsOnly, std::ios::binary)
            .write(reinterpret_cast<const char*>(smf.data()),
                   static_cast<std::streamsize>(smf.size()));
    }
    const std::string hiHat = Temp("hihat.mid");
    {
        // A riff whose only part is a drum kit: eight closed hi-hats on channel 10.
        // Byte by byte: GCC 12 sees a false overflow in vector::insert of a short list.
        std::vector<std::uint8_t> events;
        const auto put = [&](std::initializer_list<int> bytes) {
            for (int b : bytes) events.push_back(static_cast<std::uint8_t>(b));
        };
        put({0, 0xC9, 0});
        for (int i = 0; i < 8; ++i) put({0, 0x99, 42, 90, 48, 0x89, 42, 0});
        put({0, 0xFF, 0x2F, 0});
        std::vector<std::uint8_t> smf = {
            'M', 'T', 'h', 'd', 0,   0,   0,   6, 0, 0, 0,
            1,   0,   96,  'M', 'T', 'r', 'k', 0, 0, 0, static_cast<std::uint8_t>(events.size())};
        for (std::uint8_t b : events) smf.push_back(b);
        std::ofstream(hiHat, std::ios::binary)
            .write(reinterpret_cast<const char*>(smf.data()),
                   static_cast<std::streamsize>(smf.size()));
    }
    std::string out;
    for (const char* track : {"", "--sax-track 1 "}) {  // split from format 0: the kit is track 1
        EXPECT_EQ(Scorer("--sax alto " + std::string(track) + hiHat + " " + silent, &out), 2)
            << out;
        EXPECT_NE(out.find("plays drums (channel 10)"), std::string::npos) << out;
    }
    EXPECT_EQ(Scorer("--sax alto " + riff + " " + notWav, &out), 2) << out;
    EXPECT_NE(out.find("is not a WAV file"), std::string::npos) << out;
    EXPECT_EQ(Scorer("--sax alto " + notWav + " " + silent, &out), 2) << out;
    EXPECT_EQ(Scorer("--sax kazoo " + riff + " " + silent, &out), 2) << out;
    EXPECT_EQ(Scorer("--sax alto --offset-ms soon " + riff + " " + silent, &out), 2) << out;
    EXPECT_EQ(Scorer("--sax alto " + drumsOnly + " " + silent, &out), 2) << out;
    EXPECT_EQ(Scorer("--sax alto --json " + riff + " " + silent, &out), 0) << out;
    EXPECT_NE(out.find("\"verdict\": \"missed\", \"played\": null"), std::string::npos) << out;
    EXPECT_NE(out.find("{\"summary\": {\"notes\": "), std::string::npos) << out;
    EXPECT_NE(out.find("\"mean_onset_ms\": null"), std::string::npos) << out;
    EXPECT_EQ(Scorer("--help", &out), 0);
    EXPECT_NE(out.find("--sax-track N"), std::string::npos);
}

}  // namespace
}  // namespace kelvoro::test

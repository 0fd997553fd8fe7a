// The listening's figures on rendered answers: the sax parts of starter riffs played with a human
// touch by the saxophones of two soundfonts, in five rooms (clean, reverb, noise at 20 dB SNR, the
// backing 6 dB under, all at once). For each room: per-note verdicts that match what was played,
// short notes apart, the pitch error of right notes, the onset error, how soon each live verdict
// and the summary come, and the analysis's CPU at 48 kHz. The peer, scored by the same alignment
// and rules, is aubio's own aubionotes on the same files.
//
// The onset error is given twice: against the MIDI note-on, and against the note's audible start.
// A sampled saxophone takes a while to sound: the audible start is the note-on plus the time the
// preset's notes, played alone, take to come within 20 dB of their level (see MeasureAttack), the
// same reference for both listeners.
//
// The pitch error is given twice too: against the detune the note was sent with, and against what
// the dry render sounds over the note's middle (see SoundCents): some presets glide up to their
// note for longer than a short note lasts.
//
// Usage: bench_listen [RIFFS] [CACHE_DIR]     (default 12 riffs; renders are kept in CACHE_DIR)
// BENCH_LISTEN_VERBOSE=1 lists the notes judged otherwise than played, BENCH_LISTEN_PITCH=1 the
// right notes more than 13 cents from their detune.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "listen/answer_analysis.h"
#include "listen/wav_file.h"
#include "tests/listen/answer_renders.h"

namespace kelvoro::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kShortNoteMs = 150;
constexpr std::size_t kCaptureChunk = 480;  // 10 ms at 48 kHz, as a capture buffer brings them

struct TFigures {
    int Notes = 0;
    int Correct = 0;
    int ShortNotes = 0;
    int ShortCorrect = 0;
    std::vector<double> PitchErrors;  // right notes: |heard cents - played detune|
    std::vector<double> SoundPitchErrors;  // right notes: |heard cents - the dry render's cents|
    std::vector<double> OnsetErrors;  // notes played at the right pitch: |onset - attack - shift|
    std::vector<double> RawOnsetErrors;  // the same against the MIDI note-on: |onset - shift|
    std::vector<double> VerdictDelays;  // after the expected note's end, in audio time
    std::vector<double> SummaryMs;      // wall time of the end of the pass
    double AudioSeconds = 0;
    double CpuSeconds = 0;
    int ExtrasExpected = 0;
    int ExtrasFound = 0;  // extras played and reported (in their pitch class, within 150 ms)
    int ExtrasOther = 0;  // extras reported where none was played
};

double Percentile(std::vector<double> values, double share) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(std::ceil(share * static_cast<double>(values.size()))) ;
    return values[std::min(values.size() - 1, at == 0 ? 0 : at - 1)];
}

// What the dry render sounds over a played note's middle, in cents from its note: the period of
// the strongest normalised autocorrelation within a semitone of the note's, refined by a parabola.
// A plain reference of our own, independent of the listener: a sampled attack that glides up to
// the note over longer than a short note lasts makes that note sound flat, whatever it was sent.
std::vector<double> SoundCents(const TWavAudio& dry, const TTestRiff& riff, const TPerformance& performance) {
    std::vector<double> cents(riff.Pass.Expected.size(), NAN);
    const double rate = dry.SampleRate;
    for (std::size_t i = 0; i < cents.size(); ++i) {
        const TExpectedNote& expected = riff.Pass.Expected[i];
        const double on = expected.OnMs + performance.ShiftMs[i];
        double off = -1;
        for (const TPlayedNote& played : performance.Notes) {
            if (played.Note == expected.Sounding && std::abs(played.OnMs - on) < 0.5) off = played.OffMs;
        }
        if (off <= on) continue;
        const double length = off - on;
        const auto from = static_cast<std::ptrdiff_t>((on + std::max(30.0, 0.3 * length)) * rate / 1000);
        const auto to = static_cast<std::ptrdiff_t>((off - std::max(15.0, 0.15 * length)) * rate / 1000);
        const double period = rate / (440.0 * std::exp2((expected.Sounding - 69) / 12.0));
        const auto shortest = static_cast<std::ptrdiff_t>(std::floor(period / std::exp2(1.0 / 12)));
        const auto longest = static_cast<std::ptrdiff_t>(std::ceil(period * std::exp2(1.0 / 12)));
        if (from < 0 || to - longest - 1 <= from ||
            to + 1 >= static_cast<std::ptrdiff_t>(dry.Samples.size()))
            continue;
        auto correlation = [&](std::ptrdiff_t lag) {
            double xy = 0, xx = 0, yy = 0;
            for (std::ptrdiff_t n = from; n < to - longest - 1; ++n) {
                const double x = dry.Samples[static_cast<std::size_t>(n)];
                const double y = dry.Samples[static_cast<std::size_t>(n + lag)];
                xy += x * y;
                xx += x * x;
                yy += y * y;
            }
            return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0.0;
        };
        std::ptrdiff_t best = shortest;
        double bestValue = -2;
        for (std::ptrdiff_t lag = shortest; lag <= longest; ++lag) {
            const double value = correlation(lag);
            if (value > bestValue) {
                bestValue = value;
                best = lag;
            }
        }
        const double left = correlation(best - 1);
        const double right = correlation(best + 1);
        const double bend = left - 2 * bestValue + right;
        const double lag = static_cast<double>(best) + (bend < 0 ? 0.5 * (left - right) / bend : 0.0);
        cents[i] = 1200.0 * std::log2(period / lag);
    }
    return cents;
}

void Score(TFigures& figures, const TPerformance& performance,
           const std::vector<TNoteVerdict>& verdicts, const std::vector<TExtraNote>& extras,
           bool withCents,
           double attackMs, const std::vector<double>& soundCents = {}) {
    for (const TNoteVerdict& verdict : verdicts) {
        const auto i = static_cast<std::size_t>(verdict.Index);
        const bool correct = verdict.Verdict == performance.Expected[i];
        const bool isShort = verdict.Expected.OffMs - verdict.Expected.OnMs <= kShortNoteMs;
        ++figures.Notes;
        figures.Correct += correct;
        figures.ShortNotes += isShort;
        figures.ShortCorrect += isShort && correct;
        if (verdict.WasPlayed() && verdict.Played == verdict.Expected.Sounding) {
            const double onset = verdict.OnsetMs - performance.ShiftMs[i];
            figures.RawOnsetErrors.push_back(std::abs(onset));
            figures.OnsetErrors.push_back(std::abs(onset - attackMs));
            if (withCents && verdict.Verdict == vdRight) {
                figures.PitchErrors.push_back(std::abs(verdict.Cents - performance.DetuneCents[i]));
                if (i < soundCents.size() && !std::isnan(soundCents[i]))
                    figures.SoundPitchErrors.push_back(std::abs(verdict.Cents - soundCents[i]));
            }
        }
    }
    figures.ExtrasExpected += performance.Extras;
    auto meets = [](const TExtraNote& extra, const TPlayedNote& note) {
        return std::abs(extra.TimeMs - note.OnMs) <= 150 && (extra.Played - note.Note) % 12 == 0;
    };
    for (const TPlayedNote& note : performance.ExtraNotes) {
        figures.ExtrasFound += std::any_of(extras.begin(), extras.end(),
                                           [&](const TExtraNote& extra) { return meets(extra, note); });
    }
    for (const TExtraNote& extra : extras) {
        figures.ExtrasOther += std::none_of(
            performance.ExtraNotes.begin(), performance.ExtraNotes.end(),
            [&](const TPlayedNote& note) { return meets(extra, note); });
    }
}

// aubionotes with its own defaults; its notes as heard notes.
std::vector<THeardNote> PeerNotes(const std::string& wav) {
    std::vector<THeardNote> notes;
    const std::string command = "aubionotes -i '" + wav + "' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return notes;
    char line[256];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        double note = 0;
        double start = 0;
        double end = 0;
        if (std::sscanf(line, "%lf %lf %lf", &note, &start, &end) != 3) continue;
        THeardNote heard;
        heard.Note = static_cast<int>(std::lround(note));
        heard.StartMs = 1000 * start;
        heard.EndMs = 1000 * end;
        notes.push_back(heard);
    }
    pclose(pipe);
    return notes;
}

// Where a preset's notes become audible: played alone across the horn's range, the median time
// from the note-on until the sound's level (5 ms windows) first comes within 20 dB of the peak it
// reaches in its first 150 ms. Both listeners are measured against that same start.
double MeasureAttack(const TRenderTools& tools, const TSaxProfile& sax, const std::string& font) {
    const TTestRiff riff = IsolatedNotesRiff(sax);
    const TPerformance performance = Perform(riff.Pass, THumanTouch{});
    const std::string wav = RenderAnswer(tools, riff, performance, font, rmClean);
    if (wav.empty()) return 0;
    const TWavAudio audio = ReadWavFile(wav);
    const double perMs = audio.SampleRate / 1000.0;
    auto levelDb = [&](double ms) {
        const auto from = static_cast<std::size_t>(std::max(0.0, ms * perMs));
        const auto to = std::min(audio.Samples.size(), from + static_cast<std::size_t>(5 * perMs));
        double power = 0;
        for (std::size_t i = from; i < to; ++i) power += audio.Samples[i] * audio.Samples[i];
        return 10.0 * std::log10(power / std::max<double>(1, static_cast<double>(to - from)) + 1e-20);
    };
    std::vector<double> starts;
    for (const TExpectedNote& note : riff.Pass.Expected) {
        double peak = -400;
        for (double ms = note.OnMs; ms < note.OnMs + 150; ms += 0.5) peak = std::max(peak, levelDb(ms));
        double ms = note.OnMs - 10;
        while (ms < note.OnMs + 150 && levelDb(ms) < peak - 20) ms += 0.5;
        // The window's middle is where that level was.
        starts.push_back(ms + 2.5 - note.OnMs);
    }
    return starts.empty() ? 0.0 : Percentile(starts, 0.5);
}

void Print(const char* who, TRoom room, const TFigures& f) {
    const double perNote = f.Notes ? 100.0 * f.Correct / f.Notes : NAN;
    const double shortNotes = f.ShortNotes ? 100.0 * f.ShortCorrect / f.ShortNotes : NAN;
    std::printf("| %-9s | %-7s | %5d | %6.1f %% | %4d | %6.1f %% | %5.1f | %5.1f | %5.1f | %5.1f | %5.1f | %5.1f | "
                "%5.1f | %5.1f | %6.1f | %5.2f %% | %d/%d | %d |\n",
                who, RoomName(room), f.Notes, perNote, f.ShortNotes, shortNotes,
                Percentile(f.PitchErrors, 0.5), Percentile(f.PitchErrors, 0.95),
                Percentile(f.SoundPitchErrors, 0.5), Percentile(f.SoundPitchErrors, 0.95),
                Percentile(f.OnsetErrors, 0.9), Percentile(f.RawOnsetErrors, 0.9),
                Percentile(f.VerdictDelays, 0.95),
                f.VerdictDelays.empty() ? NAN : *std::max_element(f.VerdictDelays.begin(), f.VerdictDelays.end()),
                f.SummaryMs.empty() ? NAN : *std::max_element(f.SummaryMs.begin(), f.SummaryMs.end()),
                f.AudioSeconds > 0 ? 100.0 * f.CpuSeconds / f.AudioSeconds : NAN, f.ExtrasFound,
                f.ExtrasExpected, f.ExtrasOther);
}

int Run(int argc, char** argv) {
    const std::size_t count = argc > 1 ? static_cast<std::size_t>(std::atoi(argv[1])) : 12;
    const std::string cache = argc > 2 ? argv[2] : KELVORO_RENDER_CACHE;
    const TRenderTools tools = TRenderTools::Find(cache);
    if (!tools.Usable() || TestSoundFonts().empty()) {
        std::fprintf(stderr, "bench_listen needs fluidsynth, sox and a General MIDI soundfont\n");
        return 1;
    }
    const std::vector<TTestRiff> riffs = StarterRiffs(KELVORO_STARTER_COLLECTION, count);
    const std::vector<TRoom> rooms = {rmClean, rmReverb, rmNoise, rmBacking, rmAll};
    std::map<TRoom, TFigures> ours;
    std::map<TRoom, TFigures> peer;
    std::map<std::pair<std::string, int>, double> attacks;  // by soundfont and program
    for (std::size_t r = 0; r < riffs.size(); ++r) {
        const TTestRiff& riff = riffs[r];
        THumanTouch touch{40, 25, true, true, true, true, static_cast<std::uint32_t>(r + 1)};
        const TPerformance performance = Perform(riff.Pass, touch);
        for (const std::string& font : TestSoundFonts()) {
            const auto preset = std::make_pair(font, riff.Sax->Patch);
            if (attacks.find(preset) == attacks.end())
                attacks[preset] = MeasureAttack(tools, *riff.Sax, font);
            const double attack = attacks[preset];
            const std::string dryWav = RenderAnswer(tools, riff, performance, font, rmClean);
            if (dryWav.empty()) return 1;
            const std::vector<double> soundCents = SoundCents(ReadWavFile(dryWav), riff, performance);
            for (TRoom room : rooms) {
                const std::string wav = RenderAnswer(tools, riff, performance, font, room);
                if (wav.empty()) return 1;
                const TWavAudio audio = ReadWavFile(wav);
                TFigures& figures = ours[room];
                TAnswerAnalysis analysis(audio.SampleRate, riff.Pass, {});
                analysis.OnVerdict = [&figures](TAnswerAnalysis& sender, const TNoteVerdict& v) {
                    figures.VerdictDelays.push_back(sender.FedMs() - v.Expected.OffMs);
                };
                const double passEnd = riff.Pass.EndMs;
                const auto started = Clock::now();
                bool ended = false;
                for (std::size_t at = 0; at < audio.Samples.size(); at += kCaptureChunk) {
                    const std::size_t n = std::min(kCaptureChunk, audio.Samples.size() - at);
                    analysis.Feed(audio.Samples.data() + at, n);
                    if (!ended && analysis.FedMs() >= passEnd + 1000) {
                        // The game ends the pass: the summary is due now.
                        const auto finishing = Clock::now();
                        analysis.Finish();
                        figures.SummaryMs.push_back(
                            std::chrono::duration<double, std::milli>(Clock::now() - finishing).count());
                        ended = true;
                    }
                }
                analysis.Finish();
                figures.CpuSeconds +=
                    std::chrono::duration<double>(Clock::now() - started).count();
                figures.AudioSeconds += audio.DurationMs() / 1000.0;
                Score(figures, performance, analysis.Verdicts(), analysis.Extras(), true,
                      attack, soundCents);

                std::vector<TExtraNote> extras;
                const std::vector<TNoteVerdict> peerVerdicts =
                    JudgeAnswer(riff.Pass, PeerNotes(wav), stEasy, &extras);
                Score(peer[room], performance, peerVerdicts, extras, false, attack);
                if (std::getenv("BENCH_LISTEN_EXTRAS") != nullptr &&
                    std::string(std::getenv("BENCH_LISTEN_EXTRAS")) == RoomName(room)) {
                    for (const TExtraNote& e : analysis.Extras()) {
                        std::printf("X %s %s t %.0f dur %.0f played %d band:", riff.Name.c_str(),
                                    font.substr(font.rfind('/') + 1).c_str(), e.TimeMs, e.DurationMs, e.Played);
                        for (const TBackingNote& b : riff.Pass.Backing)
                            if (!b.Drum && b.OnMs <= e.TimeMs + 50 && b.OffMs + 200 >= e.TimeMs)
                                std::printf(" %d[%.0f,%.0f]", b.Note, b.OnMs, b.OffMs);
                        std::printf(" expected:");
                        for (const TExpectedNote& x : riff.Pass.Expected)
                            if (x.OnMs <= e.TimeMs + 300 && x.OffMs + 300 >= e.TimeMs)
                                std::printf(" %d[%.0f,%.0f]", x.Sounding, x.OnMs, x.OffMs);
                        std::printf("\n");
                    }
                }
                if (std::getenv("BENCH_LISTEN_PITCH") != nullptr) {
                    for (const TNoteVerdict& v : analysis.Verdicts()) {
                        const auto i = static_cast<std::size_t>(v.Index);
                        if (v.Verdict == vdRight && std::abs(v.Cents - performance.DetuneCents[i]) > 13)
                            std::printf("P %s %s %s note %d snd %d len %.0f cents %.1f want %.1f\n",
                                        riff.Name.c_str(), font.substr(font.rfind('/') + 1).c_str(), RoomName(room), v.Index,
                                        v.Expected.Sounding, v.Expected.OffMs - v.Expected.OnMs, v.Cents,
                                        performance.DetuneCents[i]);
                    }
                }
                if (std::getenv("BENCH_LISTEN_VERBOSE") != nullptr) {
                    for (const TNoteVerdict& v : analysis.Verdicts()) {
                        if (v.Verdict != performance.Expected[static_cast<std::size_t>(v.Index)])
                            std::printf("  %s %s %s note %d: %s (want %s) played %d cents %.1f onset %.1f shift %.0f %s\n",
                                        riff.Name.c_str(), font.c_str(), RoomName(room), v.Index,
                                        VerdictName(v.Verdict),
                                        VerdictName(performance.Expected[static_cast<std::size_t>(v.Index)]),
                                        v.Played, v.Cents, v.OnsetMs,
                                        performance.ShiftMs[static_cast<std::size_t>(v.Index)], wav.c_str());
                    }
                }
            }
        }
    }
    std::printf("%zu riffs x %zu soundfonts, Easy; pitch and onset errors in cents and ms, delays "
                "in ms\n\n",
                riffs.size(), TestSoundFonts().size());
    std::printf("Audible starts of the presets (ms from the note-on):\n");
    for (const auto& [preset, attack] : attacks) {
        std::printf("  %s, program %d: %.1f\n",
                    preset.first.substr(preset.first.rfind('/') + 1).c_str(), preset.second, attack);
    }
    std::printf("\n| who | room | notes | verdicts right | short | short right | pitch p50 | pitch p95 | vs sound p50 | p95 "
                "| onset p90 | from note-on | verdict delay p95 | max | summary | CPU | extras found/played | others |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (TRoom room : rooms) Print("ours", room, ours[room]);
    for (TRoom room : rooms) Print("aubionotes", room, peer[room]);
    return 0;
}

}  // namespace
}  // namespace kelvoro::test

int main(int argc, char** argv) { return kelvoro::test::Run(argc, argv); }

// The listening's figures on rendered answers: the sax parts of starter riffs played with a human
// touch by the saxophones of two soundfonts, in five rooms (clean, reverb, noise at 20 dB SNR, the
// backing 6 dB under, all at once). For each room: per-note verdicts that match what was played,
// short notes apart, the pitch error of right notes, the onset error, how soon each live verdict
// and the summary come, and the analysis's CPU at 48 kHz. The peer, scored by the same alignment
// and rules, is aubio's own aubionotes on the same files.
//
// Usage: bench_listen [RIFFS] [CACHE_DIR]     (default 12 riffs; renders are kept in CACHE_DIR)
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
    std::vector<double> OnsetErrors;  // notes played at the right pitch: |onset - shift|
    std::vector<double> VerdictDelays;  // after the expected note's end, in audio time
    std::vector<double> SummaryMs;      // wall time of the end of the pass
    double AudioSeconds = 0;
    double CpuSeconds = 0;
    int ExtrasExpected = 0;
    int ExtrasFound = 0;
};

double Percentile(std::vector<double> values, double share) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(std::ceil(share * static_cast<double>(values.size()))) ;
    return values[std::min(values.size() - 1, at == 0 ? 0 : at - 1)];
}

void Score(TFigures& figures, const TPerformance& performance,
           const std::vector<TNoteVerdict>& verdicts, std::size_t extras, bool withCents) {
    for (const TNoteVerdict& verdict : verdicts) {
        const auto i = static_cast<std::size_t>(verdict.Index);
        const bool correct = verdict.Verdict == performance.Expected[i];
        const bool isShort = verdict.Expected.OffMs - verdict.Expected.OnMs <= kShortNoteMs;
        ++figures.Notes;
        figures.Correct += correct;
        figures.ShortNotes += isShort;
        figures.ShortCorrect += isShort && correct;
        if (verdict.WasPlayed() && verdict.Played == verdict.Expected.Sounding) {
            figures.OnsetErrors.push_back(std::abs(verdict.OnsetMs - performance.ShiftMs[i]));
            if (withCents && verdict.Verdict == vdRight)
                figures.PitchErrors.push_back(std::abs(verdict.Cents - performance.DetuneCents[i]));
        }
    }
    figures.ExtrasExpected += performance.Extras;
    figures.ExtrasFound += static_cast<int>(extras);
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

void Print(const char* who, TRoom room, const TFigures& f) {
    const double perNote = f.Notes ? 100.0 * f.Correct / f.Notes : NAN;
    const double shortNotes = f.ShortNotes ? 100.0 * f.ShortCorrect / f.ShortNotes : NAN;
    std::printf("| %-9s | %-7s | %5d | %6.1f %% | %4d | %6.1f %% | %5.1f | %5.1f | %5.1f | %5.1f | "
                "%5.1f | %6.1f | %5.2f %% | %d/%d |\n",
                who, RoomName(room), f.Notes, perNote, f.ShortNotes, shortNotes,
                Percentile(f.PitchErrors, 0.5), Percentile(f.PitchErrors, 0.95),
                Percentile(f.OnsetErrors, 0.9), Percentile(f.VerdictDelays, 0.95),
                f.VerdictDelays.empty() ? NAN : *std::max_element(f.VerdictDelays.begin(), f.VerdictDelays.end()),
                f.SummaryMs.empty() ? NAN : *std::max_element(f.SummaryMs.begin(), f.SummaryMs.end()),
                f.AudioSeconds > 0 ? 100.0 * f.CpuSeconds / f.AudioSeconds : NAN, f.ExtrasFound,
                f.ExtrasExpected);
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
    for (std::size_t r = 0; r < riffs.size(); ++r) {
        const TTestRiff& riff = riffs[r];
        THumanTouch touch{40, 25, true, true, true, true, static_cast<std::uint32_t>(r + 1)};
        const TPerformance performance = Perform(riff.Pass, touch);
        for (const std::string& font : TestSoundFonts()) {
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
                Score(figures, performance, analysis.Verdicts(), analysis.Extras().size(), true);

                std::vector<TExtraNote> extras;
                const std::vector<TNoteVerdict> peerVerdicts =
                    JudgeAnswer(riff.Pass, PeerNotes(wav), stEasy, &extras);
                Score(peer[room], performance, peerVerdicts, extras.size(), false);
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
    std::printf("| who | room | notes | verdicts right | short | short right | pitch p50 | pitch p95 "
                "| onset p90 | verdict delay p95 | max | summary | CPU | extras |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (TRoom room : rooms) Print("ours", room, ours[room]);
    for (TRoom room : rooms) Print("aubionotes", room, peer[room]);
    return 0;
}

}  // namespace
}  // namespace kelvoro::test

int main(int argc, char** argv) { return kelvoro::test::Run(argc, argv); }

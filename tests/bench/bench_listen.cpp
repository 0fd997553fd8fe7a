// The listening's figures on rendered answers, for two sets that share no riff, no sound and no
// room (see tests/listen/validation_set.h): the development set, on which the analysis's
// constants were fitted (starter riffs; the saxophones of FluidR3_GM and TimGM6mb; five rooms),
// and the validation set, on which nothing is fitted (generated riffs over a band; the OPL-3 FM
// saxophones and two tones synthesised by the tests; rooms of its own). Every figure is printed
// for both, room kind by room kind, then each validation sound alone: no validation sound shaped
// any constant, so each is a sound the listener meets for the first time.
//
// Per room: per-note verdicts that match what was played, short notes apart; wrong notes played
// on a pitch the band sounds then, judged wrong; the pitch error of right notes against what the
// render sounds (for the tones synthesised here, exactly the pitch made; for a soundfont, the dry
// render's own pitch over the note's middle, see SoundCents); the onset error; how soon each live
// verdict and the summary come; the analysis's CPU at 48 kHz. The peer, scored by the same
// alignment and rules, is aubio's own aubionotes on the development set.
//
// The onset truth is the played note's MIDI note-on plus one bias per listener, sound and room:
// the median of (heard onset - note-on) there. A sound takes a while to speak and a room may add
// its own delay; a constant latency is no error, the spread around it is.
//
// Usage: bench_listen [RIFFS] [dev|val|both] [CACHE_DIR]   (any order; default 12 starter riffs
// and the 16 validation riffs, both sets; renders are kept in CACHE_DIR, else
// KELVORO_RENDER_CACHE). BENCH_LISTEN_SET=dev|val|both chooses the set too.
// BENCH_LISTEN_DEV_BAND_DB=0 puts the development set's band at that level against the answer.
// BENCH_LISTEN_DEV_REVERB="90 20 80 100 40 0" gives its reverb rooms sox's reverb with those
// options.
// BENCH_LISTEN_DEV_CHORD_TONES=1 makes the development set's wrong and extra notes chord tones.
// BENCH_LISTEN_VERBOSE=1 lists the notes judged otherwise than played (=2: with the notes heard
// and played around them), BENCH_LISTEN_PITCH=1 the
// right notes more than 13 cents from the truth, BENCH_LISTEN_EXTRAS=ROOM the extras heard there;
// each line names the set, the sound and the room.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "listen/answer_analysis.h"
#include "listen/wav_file.h"
#include "tests/listen/answer_renders.h"
#include "tests/listen/validation_set.h"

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
    int ChordToneWrong = 0;           // played wrong on a pitch the band sounds
    int ChordToneJudged = 0;          // of those, judged wrong
    std::vector<double> PitchErrors;  // right notes: |heard cents - what the render sounds|
    // Notes played at the right pitch: heard onset - played note-on, with the group whose
    // median is the bias.
    std::vector<std::pair<std::string, double>> Onsets;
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
    const auto at = static_cast<std::size_t>(std::ceil(share * static_cast<double>(values.size())));
    return values[std::min(values.size() - 1, at == 0 ? 0 : at - 1)];
}

// What the dry render sounds over a played note's middle, in cents from its note: the period of
// the strongest normalised autocorrelation within a semitone of the note's, refined by a parabola.
// A plain reference of our own, independent of the listener: a sampled attack that glides up to
// the note over longer than a short note lasts makes that note sound flat, whatever it was sent.
std::vector<double> SoundCents(const TWavAudio& dry, const TTestRiff& riff,
                               const TPerformance& performance) {
    std::vector<double> cents(riff.Pass.Expected.size(), NAN);
    const double rate = dry.SampleRate;
    for (std::size_t i = 0; i < cents.size(); ++i) {
        const TExpectedNote& expected = riff.Pass.Expected[i];
        const double on = expected.OnMs + performance.ShiftMs[i];
        double off = -1;
        for (const TPlayedNote& played : performance.Notes) {
            if (played.Note == expected.Sounding && std::abs(played.OnMs - on) < 0.5)
                off = played.OffMs;
        }
        if (off <= on) continue;
        const double length = off - on;
        const auto from =
            static_cast<std::ptrdiff_t>((on + std::max(30.0, 0.3 * length)) * rate / 1000);
        const auto to =
            static_cast<std::ptrdiff_t>((off - std::max(15.0, 0.15 * length)) * rate / 1000);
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
        const double lag =
            static_cast<double>(best) + (bend < 0 ? 0.5 * (left - right) / bend : 0.0);
        cents[i] = 1200.0 * std::log2(period / lag);
    }
    return cents;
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

// One answer in one room, as the tables sort it.
struct TTake {
    const char* Set = "dev";
    std::string Sound;
    std::string Room;
    const TTestRiff* Riff = nullptr;
    const TPerformance* Performance = nullptr;
    std::vector<double> TruthCents;  // per expected note: what the render sounds, NAN unknown
};

void Score(TFigures& figures, const TTake& take, const std::string& onsetGroup,
           const std::vector<TNoteVerdict>& verdicts, const std::vector<TExtraNote>& extras,
           bool withCents) {
    const TPerformance& performance = *take.Performance;
    for (const TNoteVerdict& verdict : verdicts) {
        const auto i = static_cast<std::size_t>(verdict.Index);
        const bool correct = verdict.Verdict == performance.Expected[i];
        const bool isShort = verdict.Expected.OffMs - verdict.Expected.OnMs <= kShortNoteMs;
        ++figures.Notes;
        figures.Correct += correct;
        figures.ShortNotes += isShort;
        figures.ShortCorrect += isShort && correct;
        if (performance.ChordToneWrong == verdict.Index) {
            ++figures.ChordToneWrong;
            figures.ChordToneJudged += verdict.Verdict == vdWrong;
        }
        if (verdict.WasPlayed() && verdict.Played == verdict.Expected.Sounding) {
            figures.Onsets.emplace_back(onsetGroup, verdict.OnsetMs - performance.ShiftMs[i]);
            if (withCents && verdict.Verdict == vdRight && i < take.TruthCents.size() &&
                !std::isnan(take.TruthCents[i]))
                figures.PitchErrors.push_back(std::abs(verdict.Cents - take.TruthCents[i]));
        }
    }
    figures.ExtrasExpected += performance.Extras;
    auto meets = [](const TExtraNote& extra, const TPlayedNote& note) {
        return std::abs(extra.TimeMs - note.OnMs) <= 150 && (extra.Played - note.Note) % 12 == 0;
    };
    for (const TPlayedNote& note : performance.ExtraNotes) {
        figures.ExtrasFound +=
            std::any_of(extras.begin(), extras.end(),
                        [&](const TExtraNote& extra) { return meets(extra, note); });
    }
    for (const TExtraNote& extra : extras) {
        figures.ExtrasOther +=
            std::none_of(performance.ExtraNotes.begin(), performance.ExtraNotes.end(),
                         [&](const TPlayedNote& note) { return meets(extra, note); });
    }
}

class TBench {
  public:
    explicit TBench(TRenderTools tools) : tools_(std::move(tools)) {}

    // Analyses one render as the game would feed it, scores ours (and the peer's) into every
    // table the take belongs to.
    bool Take(const TTake& take, const std::string& wav, bool withPeer) {
        if (wav.empty()) return false;
        const TWavAudio audio = ReadWavFile(wav);
        const TTestRiff& riff = *take.Riff;
        std::vector<TFigures*> tables = {&ours_[Row(take.Set, take.Room)],
                                         &ours_[Row(take.Set, "pooled")]};
        if (std::string(take.Set) == "val") {
            tables.push_back(&bySound_[Row(take.Sound, take.Room)]);
            tables.push_back(&bySound_[Row(take.Sound, "all rooms")]);
        }
        std::vector<double> delays;
        TAnswerAnalysis analysis(audio.SampleRate, riff.Pass, {});
        analysis.OnVerdict = [&delays](TAnswerAnalysis& sender, const TNoteVerdict& v) {
            delays.push_back(sender.FedMs() - v.Expected.OffMs);
        };
        double summaryMs = NAN;
        const auto started = Clock::now();
        bool ended = false;
        for (std::size_t at = 0; at < audio.Samples.size(); at += kCaptureChunk) {
            const std::size_t n = std::min(kCaptureChunk, audio.Samples.size() - at);
            analysis.Feed(audio.Samples.data() + at, n);
            if (!ended && analysis.FedMs() >= riff.Pass.EndMs + 1000) {
                // The game ends the pass: the summary is due now.
                const auto finishing = Clock::now();
                analysis.Finish();
                summaryMs =
                    std::chrono::duration<double, std::milli>(Clock::now() - finishing).count();
                ended = true;
            }
        }
        analysis.Finish();
        const double cpu = std::chrono::duration<double>(Clock::now() - started).count();
        const std::string group =
            std::string("ours|") + take.Set + "|" + take.Sound + "|" + take.Room;
        for (TFigures* figures : tables) {
            figures->VerdictDelays.insert(figures->VerdictDelays.end(), delays.begin(),
                                          delays.end());
            if (!std::isnan(summaryMs)) figures->SummaryMs.push_back(summaryMs);
            figures->CpuSeconds += cpu;
            figures->AudioSeconds += audio.DurationMs() / 1000.0;
            Score(*figures, take, group, analysis.Verdicts(), analysis.Extras(), true);
        }
        if (withPeer) {
            std::vector<TExtraNote> extras;
            const std::vector<TNoteVerdict> peerVerdicts =
                JudgeAnswer(riff.Pass, PeerNotes(wav), stEasy, &extras);
            const std::string peerGroup =
                std::string("peer|") + take.Set + "|" + take.Sound + "|" + take.Room;
            for (const char* room : {take.Room.c_str(), "pooled"})
                Score(peer_[Row(take.Set, room)], take, peerGroup, peerVerdicts, extras, false);
        }
        Diagnose(take, analysis, wav);
        return true;
    }

    void PrintTables(const std::vector<std::pair<TRoom, std::vector<std::string>>>& devRooms,
                     const std::vector<std::pair<TRoom, std::vector<std::string>>>& valRooms,
                     const std::vector<std::string>& valSounds) {
        ComputeBiases();
        std::printf(
            "\nBy room kind, development (dev: fitted on) and validation (val: never fitted on) "
            "side by side\n\n");
        Header("set");
        for (std::size_t k = 0; k < devRooms.size(); ++k) {
            for (const std::string& room : devRooms[k].second)
                PrintRow("dev", room, ours_, Row("dev", room));
            for (const std::string& room : valRooms[k].second)
                PrintRow("val", room, ours_, Row("val", room));
        }
        PrintRow("dev", "pooled", ours_, Row("dev", "pooled"));
        PrintRow("val", "pooled", ours_, Row("val", "pooled"));
        if (!peer_.empty()) {
            std::printf(
                "\naubionotes, scored by the same alignment and rules (no pitch figures: it gives "
                "whole notes)\n\n");
            Header("set");
            for (const auto& [kind, rooms] : devRooms)
                for (const std::string& room : rooms)
                    PrintRow("dev", room, peer_, Row("dev", room));
            PrintRow("dev", "pooled", peer_, Row("dev", "pooled"));
        }
        if (!valSounds.empty()) {
            std::printf(
                "\nEach validation sound alone (none of them shaped a constant: "
                "leave-one-sound-out)\n\n");
            Header("sound");
            for (const std::string& sound : valSounds) {
                PrintRow(sound.c_str(), "all rooms", bySound_, Row(sound, "all rooms"));
                for (const auto& [kind, rooms] : valRooms)
                    for (const std::string& room : rooms)
                        PrintRow(sound.c_str(), room, bySound_, Row(sound, room));
            }
        }
        std::printf(
            "\nOnset biases (median heard onset - note-on, ms) by listener, set, sound and "
            "room:\n");
        std::string line;
        for (const auto& [group, bias] : biases_) {
            const std::string head = group.substr(0, group.rfind('|'));
            if (head != line) {
                std::printf("%s  %s:", line.empty() ? "" : "\n", head.c_str());
                line = head;
            }
            std::printf(" %s %.0f;", group.substr(group.rfind('|') + 1).c_str(), bias);
        }
        std::printf("\n");
    }

  private:
    static std::string Row(const std::string& a, const std::string& b) { return a + "|" + b; }

    void ComputeBiases() {
        std::map<std::string, std::vector<double>> byGroup;
        for (const auto* tables : {&ours_, &peer_})
            for (const auto& [row, figures] : *tables)
                if (row.size() > 7 && row.substr(row.size() - 7) == "|pooled")
                    for (const auto& [group, onset] : figures.Onsets)
                        byGroup[group].push_back(onset);
        for (const auto& [group, onsets] : byGroup) biases_[group] = Percentile(onsets, 0.5);
    }

    static void Header(const char* first) {
        std::printf(
            "| %s | room | notes | verdicts right | short right | chord-tone wrong judged wrong | "
            "pitch p50 | pitch p95 "
            "| onset p50 | onset p90 | verdict delay p95 | max | summary | CPU | extras "
            "found/played | others |\n",
            first);
        std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    }

    void PrintRow(const char* first, const std::string& room,
                  const std::map<std::string, TFigures>& tables, const std::string& row) const {
        const auto found = tables.find(row);
        if (found == tables.end()) return;
        const TFigures& f = found->second;
        std::vector<double> onsetErrors;
        for (const auto& [group, onset] : f.Onsets)
            onsetErrors.push_back(std::abs(onset - biases_.at(group)));
        char shortRight[48];
        std::snprintf(shortRight, sizeof shortRight, "%.1f %% of %d",
                      f.ShortNotes ? 100.0 * f.ShortCorrect / f.ShortNotes : NAN, f.ShortNotes);
        char chordTone[32] = "-";
        if (f.ChordToneWrong > 0)
            std::snprintf(chordTone, sizeof chordTone, "%d/%d", f.ChordToneJudged,
                          f.ChordToneWrong);
        std::printf(
            "| %s | %s | %d | %.1f %% | %s | %s | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f | "
            "%.2f %% | %d/%d | %d |\n",
            first, room.c_str(), f.Notes, f.Notes ? 100.0 * f.Correct / f.Notes : NAN, shortRight,
            chordTone, Percentile(f.PitchErrors, 0.5), Percentile(f.PitchErrors, 0.95),
            Percentile(onsetErrors, 0.5), Percentile(onsetErrors, 0.9),
            Percentile(f.VerdictDelays, 0.95),
            f.VerdictDelays.empty()
                ? NAN
                : *std::max_element(f.VerdictDelays.begin(), f.VerdictDelays.end()),
            f.SummaryMs.empty() ? NAN : *std::max_element(f.SummaryMs.begin(), f.SummaryMs.end()),
            f.AudioSeconds > 0 ? 100.0 * f.CpuSeconds / f.AudioSeconds : NAN, f.ExtrasFound,
            f.ExtrasExpected, f.ExtrasOther);
    }

    static void Diagnose(const TTake& take, const TAnswerAnalysis& analysis,
                         const std::string& wav) {
        const TTestRiff& riff = *take.Riff;
        const TPerformance& performance = *take.Performance;
        const char* extrasRoom = std::getenv("BENCH_LISTEN_EXTRAS");
        if (extrasRoom != nullptr && take.Room == extrasRoom) {
            for (const TExtraNote& e : analysis.Extras()) {
                std::printf("X %s %s %s %s t %.0f dur %.0f played %d band:", take.Set,
                            riff.Name.c_str(), take.Sound.c_str(), take.Room.c_str(), e.TimeMs,
                            e.DurationMs, e.Played);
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
                const double truth = i < take.TruthCents.size() ? take.TruthCents[i] : NAN;
                if (v.Verdict == vdRight && !std::isnan(truth) && std::abs(v.Cents - truth) > 13)
                    std::printf("P %s %s %s %s note %d snd %d len %.0f cents %.1f want %.1f\n",
                                take.Set, riff.Name.c_str(), take.Sound.c_str(), take.Room.c_str(),
                                v.Index, v.Expected.Sounding, v.Expected.OffMs - v.Expected.OnMs,
                                v.Cents, truth);
            }
        }
        if (std::getenv("BENCH_LISTEN_VERBOSE") != nullptr) {
            for (const TNoteVerdict& v : analysis.Verdicts()) {
                const auto i = static_cast<std::size_t>(v.Index);
                if (v.Verdict != performance.Expected[i])
                    std::printf(
                        "  %s %s %s %s note %d (owed %d at %.0f ms): %s (want %s%s) played %d "
                        "cents "
                        "%.1f onset %.1f shift %.0f %s\n",
                        take.Set, riff.Name.c_str(), take.Sound.c_str(), take.Room.c_str(), v.Index,
                        v.Expected.Sounding, v.Expected.OnMs, VerdictName(v.Verdict),
                        VerdictName(performance.Expected[i]),
                        performance.ChordToneWrong == v.Index ? ", on a chord tone" : "", v.Played,
                        v.Cents, v.OnsetMs, performance.ShiftMs[i], wav.c_str());
                if (v.Verdict != performance.Expected[i] &&
                    std::string(std::getenv("BENCH_LISTEN_VERBOSE")) == "2") {
                    for (const THeardNote& h : analysis.HeardNotes()) {
                        if (h.EndMs > v.Expected.OnMs - 500 && h.StartMs < v.Expected.OffMs + 500)
                            std::printf("      heard %d at %.0f-%.0f ms, %.0f cents%s\n", h.Note,
                                        h.StartMs, h.EndMs, h.Cents,
                                        h.Backing ? ", the band's" : "");
                    }
                    for (const TPlayedNote& p : performance.Notes) {
                        if (p.OffMs > v.Expected.OnMs - 500 && p.OnMs < v.Expected.OffMs + 500)
                            std::printf("      played %d at %.0f-%.0f ms\n", p.Note, p.OnMs,
                                        p.OffMs);
                    }
                }
            }
        }
    }

    TRenderTools tools_;
    std::map<std::string, TFigures> ours_;  // by set and room, and "pooled"
    std::map<std::string, TFigures> peer_;
    std::map<std::string, TFigures> bySound_;  // validation: by sound and room, and "all rooms"
    std::map<std::string, double> biases_;     // by listener, set, sound and room
};

std::string FontName(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

int Run(int argc, char** argv) {
    std::size_t count = 0;
    std::string set =
        std::getenv("BENCH_LISTEN_SET") != nullptr ? std::getenv("BENCH_LISTEN_SET") : "both";
    std::string cache = KELVORO_RENDER_CACHE;
    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a];
        if (arg == "dev" || arg == "val" || arg == "both") {
            set = arg;
        } else if (!arg.empty() && arg.find_first_not_of("0123456789") == std::string::npos) {
            count = static_cast<std::size_t>(std::atoi(arg.c_str()));
        } else {
            cache = arg;
        }
    }
    const bool dev = set != "val";
    const bool val = set != "dev";
    const TRenderTools tools = TRenderTools::Find(cache);
    if (!tools.Usable() || (dev && TestSoundFonts().empty())) {
        std::fprintf(stderr, "bench_listen needs fluidsynth, sox and a General MIDI soundfont\n");
        return 1;
    }
    if (val && ValidationSoundFont().empty()) {
        std::fprintf(
            stderr,
            "bench_listen's validation set needs the opl3-soundfont package for its bands\n");
        return 1;
    }
    TBench bench(tools);
    const std::vector<TRoom> rooms = {rmClean, rmReverb, rmNoise, rmBacking, rmAll};
    std::vector<std::pair<TRoom, std::vector<std::string>>> devRooms, valRooms;
    for (TRoom room : rooms) {
        devRooms.push_back({room, {}});
        valRooms.push_back({room, {}});
        if (dev) devRooms.back().second.push_back(RoomName(room));
        for (const TValidationRoom& v : ValidationRooms())
            if (val && v.Beside == room) valRooms.back().second.push_back(v.Name);
    }

    // The development set's band level (its rooms have it 6 dB under the answer), to work on a
    // louder band without the validation set's rooms.
    const double devBandDb = std::getenv("BENCH_LISTEN_DEV_BAND_DB") != nullptr
                                 ? std::atof(std::getenv("BENCH_LISTEN_DEV_BAND_DB"))
                                 : -6.0;
    // ... and its reverb (sox's reverb options), to work on a larger room.
    const std::string devReverb = std::getenv("BENCH_LISTEN_DEV_REVERB") != nullptr
                                      ? std::getenv("BENCH_LISTEN_DEV_REVERB")
                                      : kDevReverb;
    std::vector<TTestRiff> devRiffs, valRiffs;
    if (dev) devRiffs = StarterRiffs(KELVORO_STARTER_COLLECTION, count > 0 ? count : 12);
    for (std::size_t r = 0; r < devRiffs.size(); ++r) {
        const TTestRiff& riff = devRiffs[r];
        THumanTouch touch{40, 25, true, true, true, true, static_cast<std::uint32_t>(r + 1)};
        // The development set's own chord-tone mistakes, to work on them without the validation
        // set's riffs.
        touch.ChordToneWrong = touch.ChordToneExtra =
            std::getenv("BENCH_LISTEN_DEV_CHORD_TONES") != nullptr;
        const TPerformance performance = Perform(riff.Pass, touch);
        for (const std::string& font : TestSoundFonts()) {
            const std::string dryWav = RenderAnswer(tools, riff, performance, font, rmClean);
            if (dryWav.empty()) return 1;
            TTake take{"dev", FontName(font), "",
                       &riff, &performance,   SoundCents(ReadWavFile(dryWav), riff, performance)};
            for (TRoom room : rooms) {
                take.Room = RoomName(room);
                if (!bench.Take(
                        take,
                        RenderAnswer(tools, riff, performance, font, room, devBandDb, devReverb),
                        true))
                    return 1;
            }
        }
    }
    std::vector<std::string> valSounds;
    if (val) valRiffs = ValidationRiffs(count > 0 ? count : kValidationRiffs);
    for (const TValidationSound& sound : val ? ValidationSounds() : std::vector<TValidationSound>{})
        valSounds.push_back(sound.Name);
    for (std::size_t r = 0; r < valRiffs.size(); ++r) {
        const TTestRiff& riff = valRiffs[r];
        const TPerformance performance = Perform(riff.Pass, ValidationTouch(r));
        for (const TValidationSound& sound : ValidationSounds()) {
            TTake take{"val", sound.Name, "", &riff, &performance, {}};
            if (sound.Kind == tkSoundFont) {
                const std::string dryWav = RenderValidationAnswer(tools, riff, performance, sound,
                                                                  ValidationRooms().front());
                if (dryWav.empty()) return 1;
                take.TruthCents = SoundCents(ReadWavFile(dryWav), riff, performance);
            } else {
                // The pitch made is the truth: the note with its detune.
                take.TruthCents = performance.DetuneCents;
            }
            for (const TValidationRoom& room : ValidationRooms()) {
                take.Room = room.Name;
                if (!bench.Take(take, RenderValidationAnswer(tools, riff, performance, sound, room),
                                false))
                    return 1;
            }
        }
    }
    std::printf("dev: %zu starter riffs x %zu soundfonts (", devRiffs.size(),
                dev ? TestSoundFonts().size() : 0);
    for (const std::string& font : dev ? TestSoundFonts() : std::vector<std::string>{})
        std::printf(" %s", FontName(font).c_str());
    std::printf(" ) x %zu rooms; val: %zu generated riffs x %zu sounds (", dev ? rooms.size() : 0,
                valRiffs.size(), valSounds.size());
    for (const std::string& sound : valSounds) std::printf(" %s", sound.c_str());
    std::printf(
        " ) x %zu rooms, band by %s. Easy; pitch in cents, onsets and delays in ms, onset errors "
        "after "
        "each listener's bias per sound and room\n",
        val ? ValidationRooms().size() : 0, val ? FontName(ValidationSoundFont()).c_str() : "-");
    bench.PrintTables(devRooms, valRooms, valSounds);
    return 0;
}

}  // namespace
}  // namespace kelvoro::test

int main(int argc, char** argv) {
    return kelvoro::test::Run(argc, argv);
}

// kelvoro-listen: scores a recorded answer against a riff, note by note, as Kelvoro's listening
// does during the game. For teachers checking a student's recording, and for tests.
#include <charconv>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/command_line.h"
#include "base/errors.h"
#include "base/i18n.h"
#include "base/memory_stream.h"
#include "listen/answer_analysis.h"
#include "listen/wav_file.h"
#include "riffs/sax_profiles.h"

namespace kelvoro {
namespace {

// Turns a command line into a scoring pass and prints what came of it. ParseArguments fills one
// TArguments, which Run then only reads: it loads the riff, settles the sax track, draws the
// expected notes from it, feeds the recording to the analysis and hands the results to the Print
// functions. Those write to stdout, as text or as one JSON object per line, while complaints go to
// stderr. Input problems are settled before the first result line is printed, so a run that ends
// with kExitBadInput leaves no partial score on stdout.
constexpr const char* kProgram = "kelvoro-listen";
constexpr int kExitBadInput = 2;

void PrintUsage() {
    // The whole text is a printf format with a single %s, filled by kProgram. A literal percent
    // sign added here has to be doubled.
    std::printf(_("Usage: %s --sax SAX RIFF.mid ANSWER.wav [--sax-track N] [--offset-ms M] "
                  "[--strict] [--json]\n"
                  "Scores a recorded answer against a riff, note by note.\n"
                  "\n"
                  "  --sax SAX        soprano, alto, tenor or baritone: the written notes and the\n"
                  "                   range listened to\n"
                  "  --sax-track N    the sax part is track N (counted from 0, as a collection\n"
                  "                   stores it); by default the track Kelvoro's Add would take\n"
                  "  --offset-ms M    the riff starts M ms into the recording (default 0)\n"
                  "  --strict         onsets within 80 ms and pitch within 30 cents (default:\n"
                  "                   150 ms and 50 cents)\n"
                  "  --json           one JSON object per line instead of text\n"
                  "  --heard          also list every note heard, with its times and level\n"
                  "  --help           show this help and exit\n"
                  "  --version        show the version and exit\n"
                  "\n"
                  "Exit status: 0 when the answer was scored, 2 for a wrong command line, a file\n"
                  "that is not a MIDI or WAV file, or a riff without notes on its sax track.\n"),
                kProgram);
}

// Defaults are what a bare command line means. SaxTrack stays empty unless the option is given,
// which is how ChosenTrack tells "pick one" from an explicit track 0. Sax, Riff and Answer may
// still be empty when Help or Version is set, so main must deal with those two before calling Run.
struct TArguments {
    std::string Sax;
    std::string Riff;
    std::string Answer;
    std::optional<int> SaxTrack;
    double OffsetMs = 0;
    bool Strict = false;
    bool Json = false;
    bool Heard = false;
    bool Help = false;
    bool Version = false;
};

// The whole text as an integer or a number, or nothing.
template <class T>
std::optional<T> Whole(const std::string& text) {
    // from_chars ignores the locale and skips no leading blanks, so " 3" is refused. It stops at
    // the first character that doesn't fit, hence the test on where it ended: "12ms" stops after
    // 12 and gives nothing, as does "1.5" read as an integer. An empty text or an overflowing
    // number comes back as an error.
    T value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// False, with the reason on stderr, for a command line that makes no sense.
bool ParseArguments(int argc, char** argv, TArguments& arguments) {
    std::vector<std::string> files;
    // Options and file names may come in any order, and an option given twice keeps its last
    // value. The first bad argument ends the loop, so a --help that follows it is not reached.
    for (TCommandLine line(argc, argv); line.Next();) {
        const std::string arg = line.Arg();
        auto value = [&]() {
            std::optional<std::string> text = line.Value();
            // The message is printed here, so the callers below just return false when they get
            // nothing.
            if (!text) std::fprintf(stderr, _("%s: %s needs a value\n"), kProgram, arg.c_str());
            return text;
        };
        if (arg == "--help" || arg == "-h") {
            arguments.Help = true;
        } else if (arg == "--version") {
            arguments.Version = true;
        } else if (arg == "--strict") {
            arguments.Strict = true;
        } else if (arg == "--json") {
            arguments.Json = true;
        } else if (arg == "--heard") {
            arguments.Heard = true;
        } else if (arg == "--sax") {
            const auto text = value();
            if (!text) return false;
            arguments.Sax = *text;
        } else if (arg == "--sax-track") {
            const auto text = value();
            if (!text) return false;
            const auto track = Whole<long>(*text);
            // Tested while still a long, so that the cast to int below cannot lose anything.
            if (!track || *track < 0 || *track > 65535) {
                std::fprintf(stderr, _("%s: not a track number: %s\n"), kProgram, text->c_str());
                return false;
            }
            arguments.SaxTrack = static_cast<int>(*track);
        } else if (arg == "--offset-ms") {
            const auto text = value();
            if (!text) return false;
            const auto offset = Whole<double>(*text);
            // The limits are one hour either way: 3.6e6 ms is 3600 s. Negative offsets within them
            // are accepted.
            if (!offset || *offset < -3.6e6 || *offset > 3.6e6) {
                std::fprintf(stderr, _("%s: not a number of milliseconds: %s\n"), kProgram,
                             text->c_str());
                return false;
            }
            arguments.OffsetMs = *offset;
        } else if (arg.size() > 1 && arg[0] == '-') {
            std::fprintf(stderr, _("%s: unknown option %s\n"), kProgram, arg.c_str());
            return false;
        } else {
            // A lone "-" also lands here, because the option test above asks for more than one
            // character.
            files.push_back(arg);
        }
    }
    // Leaves before the checks on the saxophone and the files, so that "--help" alone is a valid
    // command line.
    if (arguments.Help || arguments.Version) return true;
    if (arguments.Sax.empty()) {
        std::fprintf(stderr,
                     _("%s: which saxophone? Give --sax soprano, alto, tenor or "
                       "baritone.\n"),
                     kProgram);
        return false;
    }
    // Run dereferences the profile for this name without testing it again, and relies on this
    // check.
    if (SaxProfileByName(arguments.Sax) == nullptr) {
        std::fprintf(stderr, _("%s: unknown saxophone %s; soprano, alto, tenor or baritone.\n"),
                     kProgram, arguments.Sax.c_str());
        return false;
    }
    if (files.size() != 2) {
        std::fprintf(stderr, _("%s: give one riff (a MIDI file) and one answer (a WAV file).\n"),
                     kProgram);
        return false;
    }
    // Position alone tells the two files apart: the riff first, then the answer.
    arguments.Riff = files[0];
    arguments.Answer = files[1];
    return true;
}

// The sax track Add would choose, or the one given; a message for the user when there is none.
std::optional<int> ChosenTrack(const TMidiData& song, const TArguments& arguments,
                               std::string& problem);

// A track that plays on the drum channel is a drum kit, not a saxophone: its hi-hat would be
// judged as the notes owed.
std::optional<int> SaxTrack(const TMidiData& song, const TArguments& arguments,
                            std::string& problem) {
    // Wraps ChosenTrack so that the drum test covers a track given by number as well as one picked
    // by the scan. A track without channel events passes through, and Run reports it if it yields
    // no notes.
    const std::optional<int> track = ChosenTrack(song, arguments, problem);
    if (track && song.Track(*track)->HasChannelEvents() &&
        song.Track(*track)->Channel() == kDrumChannel) {
        problem = FormatText(_("track %d plays drums (channel 10): the riff has no saxophone part "
                               "to answer"),
                             *track);
        return std::nullopt;
    }
    return track;
}

// An explicit track only has to exist. Otherwise the scan decides: a single voice track is taken
// whatever its name, several are settled by name, and none is an error. When the result is empty,
// problem holds the reason that Run prints.
std::optional<int> ChosenTrack(const TMidiData& song, const TArguments& arguments,
                               std::string& problem) {
    if (arguments.SaxTrack) {
        if (song.Track(*arguments.SaxTrack) == nullptr) {
            problem = FormatText(_("the riff has no track %d (it has %d)"), *arguments.SaxTrack,
                                 song.TrackCount());
            return std::nullopt;
        }
        return arguments.SaxTrack;
    }
    const TVoiceTrackScan scan = ScanVoiceTracks(song);
    if (scan.Count == 1) return scan.FirstTrack;
    if (scan.Count > 1) {
        if (const auto choice = ChooseSaxTrackByName(song)) return choice->Track;
        problem = _("several tracks play and none is named like the sax; give --sax-track");
        return std::nullopt;
    }
    problem = _("the riff has no notes on its sax track");
    return std::nullopt;
}

// Numbers in JSON keep a decimal point whatever the user's locale.
std::string Json1(double value) {
    // One decimal, rounded: 12.34 becomes "12.3". to_chars writes no terminating zero, so the
    // string is built from the end pointer it returns.
    char buffer[64];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1);
    return std::string(buffer, result.ptr);
}

std::string NoteName(int note) {
    static constexpr const char* kNames[12] = {"C",  "C#", "D",  "Eb", "E",  "F",
                                               "F#", "G",  "Ab", "A",  "Bb", "B"};
    // Octaves are numbered so that 60 is C4: 60 % 12 is 0, and 60 / 12 - 1 is 4. Likewise 69 gives
    // index 9 and octave 4, A4.
    return std::string(kNames[((note % 12) + 12) % 12]) + std::to_string(note / 12 - 1);
}

// JSON counts notes from 0 and gives the verdict name untranslated, so scripts see the same words
// in any language. Text counts from 1 and translates it.
void PrintVerdict(const TNoteVerdict& verdict, bool json) {
    if (json) {
        std::string line = "{\"note\": " + std::to_string(verdict.Index) +
                           ", \"sounding\": " + std::to_string(verdict.Expected.Sounding) +
                           ", \"written\": " + std::to_string(verdict.Expected.Written) +
                           ", \"verdict\": \"" + VerdictName(verdict.Verdict) + "\"";
        if (verdict.WasPlayed()) {
            line += ", \"played\": " + std::to_string(verdict.Played) +
                    ", \"cents\": " + Json1(verdict.Cents) +
                    ", \"onset_ms\": " + Json1(verdict.OnsetMs);
        } else {
            // The keys stay present as nulls, so verdict objects have the same fields whether or
            // not the note was played.
            line += ", \"played\": null, \"cents\": null, \"onset_ms\": null";
        }
        line += ", \"expected_ms\": " + Json1(verdict.Expected.OnMs) + "}";
        std::printf("%s\n", line.c_str());
        return;
    }
    const std::string written = NoteName(verdict.Expected.Written);
    if (!verdict.WasPlayed()) {
        std::printf("%3d  %-4s  %-7s\n", verdict.Index + 1, written.c_str(),
                    _(VerdictName(verdict.Verdict)));
        return;
    }
    // Moves the played pitch by the distance between written and sounding, so both names on the
    // line are written notes. With 60 sounding and 69 written, a played 62 becomes 71 and shows as
    // B4 beside the expected A4.
    const std::string played =
        NoteName(verdict.Played + verdict.Expected.Written - verdict.Expected.Sounding);
    std::printf(_("%3d  %-4s  %-7s  heard %-4s  %+6.1f cents  %+7.1f ms\n"), verdict.Index + 1,
                written.c_str(), _(VerdictName(verdict.Verdict)), played.c_str(), verdict.Cents,
                verdict.OnsetMs);
}

void PrintExtra(const TExtraNote& extra, int transposition, bool json) {
    if (json) {
        // JSON keeps the pitch as the analysis gave it; only the text form below adds the
        // transposition.
        std::printf("{\"extra\": true, \"played\": %d, \"time_ms\": %s, \"duration_ms\": %s}\n",
                    extra.Played, Json1(extra.TimeMs).c_str(), Json1(extra.DurationMs).c_str());
        return;
    }
    const std::string written = NoteName(extra.Played + transposition);
    std::printf(_("     extra %-4s at %.0f ms, %.0f ms long\n"), written.c_str(), extra.TimeMs,
                extra.DurationMs);
}

void PrintHeard(const THeardNote& note, bool json) {
    if (json) {
        std::printf(
            "{\"heard\": %d, \"start_ms\": %s, \"end_ms\": %s, \"cents\": %s, "
            "\"level_db\": %s, \"band\": %s}\n",
            note.Note, Json1(note.StartMs).c_str(), Json1(note.EndMs).c_str(),
            Json1(note.Cents).c_str(), Json1(note.LevelDb).c_str(),
            note.Backing ? "true" : "false");
        return;
    }
    // The name is not transposed here, unlike in the verdict and extra lines: note 60 prints as
    // "C4 (60)" for any saxophone.
    std::printf(_("     heard %-4s (%d) from %.0f to %.0f ms, %+.1f cents, %.0f dB%s\n"),
                NoteName(note.Note).c_str(), note.Note, note.StartMs, note.EndMs, note.Cents,
                note.LevelDb, note.Backing ? _(", taken for the band") : "");
}

void PrintSummary(const TAnswerSummary& summary, bool json) {
    if (!json) {
        std::printf("%s\n", SummaryText(summary).c_str());
        return;
    }
    // A mean with no value is written as null rather than 0, which would read as perfectly on time
    // or in tune.
    auto optional = [](const std::optional<double>& value) {
        return value ? Json1(*value) : std::string("null");
    };
    std::printf(
        "{\"summary\": {\"notes\": %d, \"right\": %d, \"wrong\": %d, \"early\": %d, "
        "\"late\": %d, \"missed\": %d, \"extra\": %d, \"mean_onset_ms\": %s, "
        "\"mean_cents\": %s}}\n",
        summary.Notes, summary.Right, summary.Wrong, summary.Early, summary.Late, summary.Missed,
        summary.Extra, optional(summary.MeanOnsetMs).c_str(), optional(summary.MeanCents).c_str());
}

int Run(const TArguments& arguments) {
    // Needs a name that ParseArguments has accepted; an unknown one would give a null pointer.
    const TSaxProfile& sax = *SaxProfileByName(arguments.Sax);
    TMidiData song;
    try {
        TMemoryStream stream;
        stream.LoadFromFile(arguments.Riff);
        LoadRiffSong(stream.TakeBytes(), song);
    } catch (const Exception& e) {
        std::fprintf(stderr, _("%s: %s is not a MIDI file we can read: %s\n"), kProgram,
                     arguments.Riff.c_str(), MessageWithCause(e).c_str());
        return kExitBadInput;
    }
    std::string problem;
    const std::optional<int> track = SaxTrack(song, arguments, problem);
    if (!track) {
        std::fprintf(stderr, "%s: %s: %s\n", kProgram, arguments.Riff.c_str(), problem.c_str());
        return kExitBadInput;
    }
    TPassNotes pass = PassNotesFromSong(song, *track, sax);
    // Must come before the analysis is built, because pass is moved into it and can't be read
    // afterwards.
    if (pass.Expected.empty()) {
        std::fprintf(stderr, _("%s: %s: track %d holds no notes to answer\n"), kProgram,
                     arguments.Riff.c_str(), *track);
        return kExitBadInput;
    }

    TWavAudio answer;
    try {
        answer = ReadWavFile(arguments.Answer);
    } catch (const Exception& e) {
        std::fprintf(stderr, "%s: %s\n", kProgram, MessageWithCause(e).c_str());
        return kExitBadInput;
    }

    TAnswerOptions options;
    options.Strictness = arguments.Strict ? stStrict : stEasy;
    options.FirstSoundMs = arguments.OffsetMs;
    TAnswerAnalysis analysis(answer.SampleRate, std::move(pass), options);
    // The recording goes in as one block. Finish comes next, and the results are read only after
    // it.
    analysis.Feed(answer.Samples.data(), answer.Samples.size());
    analysis.Finish();
    for (const TNoteVerdict& verdict : analysis.Verdicts()) PrintVerdict(verdict, arguments.Json);
    for (const TExtraNote& extra : analysis.Extras())
        PrintExtra(extra, sax.Transposition, arguments.Json);
    if (arguments.Heard) {
        for (const THeardNote& note : analysis.HeardNotes()) PrintHeard(note, arguments.Json);
    }
    PrintSummary(analysis.Summary(), arguments.Json);
    // The status says that scoring took place, not how well it went: an answer with every note
    // missed also ends with 0.
    return 0;
}

}  // namespace
}  // namespace kelvoro

int main(int argc, char** argv) {
    // Comes first because the messages of ParseArguments are already translated ones.
    kelvoro::InitTranslations();
    kelvoro::TArguments arguments;
    if (!kelvoro::ParseArguments(argc, argv, arguments)) {
        std::fprintf(stderr, kelvoro::_("Try '%s --help'.\n"), kelvoro::kProgram);
        return kelvoro::kExitBadInput;
    }
    // Help is tested before the version, so it wins when both are given.
    if (arguments.Help) {
        kelvoro::PrintUsage();
        return 0;
    }
    if (arguments.Version) {
        std::printf("%s %s\n", kelvoro::kProgram, KELVORO_VERSION);
        return 0;
    }
    try {
        return kelvoro::Run(arguments);
    } catch (const std::exception& e) {
        // Catches what Run does not handle itself. Status 1 keeps such failures apart from the 2
        // used for bad input.
        std::fprintf(stderr, "%s: %s\n", kelvoro::kProgram, kelvoro::MessageWithCause(e).c_str());
        return 1;
    }
}

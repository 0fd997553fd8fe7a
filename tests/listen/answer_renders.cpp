/*
 * Makes test recordings of riffs being played back, with the right verdict for the expected notes
 * known beforehand. A song or collection record becomes a riff with expected notes and a band
 * part; a seeded performance with chosen mistakes is derived from it, written as MIDI and rendered
 * to WAV by external tools, and then mixed with band, reverb or noise. Renders are cached on disk
 * under names hashed from their inputs, and a file gets its final name only once complete.
 * TRenderTools::Find must run first, since it creates the cache directory the others write to.
 */
#include "tests/listen/answer_renders.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <random>
#include <set>

#include <unistd.h>

#include "base/byte_order.h"
#include "base/memory_stream.h"
#include "listen/wav_file.h"
#include "midi/var_len.h"
#include "riffs/riff_collection.h"

namespace kelvoro::test {
namespace {

namespace fs = std::filesystem;

// PowerOver turns milliseconds into sample indexes with this rate, so the synthesizer and the WAV
// writer have to use the same one.
constexpr int kRate = 48000;

// Timed MIDI bytes, written as a format-0 file at 1 ms a tick.
std::vector<std::uint8_t> SmfOf(std::vector<TSmfEvent> events) {
    // A quarter of 1,000,000 us at 1000 ticks: one tick per millisecond.
    events.insert(
        events.begin(),
        TSmfEvent{0, std::numeric_limits<int>::min(), {0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40}});
    // The tempo event has the lowest possible order, which keeps it ahead of everything else at
    // tick 0 once StandardMidiFile has sorted. Passing a single track makes the file format 0.
    return StandardMidiFile({std::move(events)}, 1000);
}

// Xors a byte in, then multiplies modulo 2^64, over the bytes first and the string after them. The
// results become file names in the cache, so changing a constant or the order orphans the renders
// already there.
std::uint64_t Fnv(const std::vector<std::uint8_t>& bytes, const std::string& more) {
    std::uint64_t hash = 1469598103934665603ull;
    auto mix = [&](std::uint8_t b) {
        hash ^= b;
        hash *= 1099511628211ull;
    };
    for (std::uint8_t b : bytes) mix(b);
    for (char c : more) mix(static_cast<std::uint8_t>(c));
    return hash;
}

// Sixteen digits with leading zeros, plus the terminator: 255 gives 00000000000000ff.
std::string Hex(std::uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

// True when a band note of that pitch (or its octave) sounds around [fromMs, toMs].
bool BandPlays(const TPassNotes& pass, int note, double fromMs, double toMs) {
    for (const TBackingNote& b : pass.Backing) {
        // The window is widened by 200 ms on both sides. For a note from 1000 to 1400 ms, a band
        // note that ended at 850 still counts and one that ended at 790 does not.
        if (b.Drum || b.OnMs > toMs + 200 || b.OffMs + 200 < fromMs) continue;
        if (std::abs(b.Note - note) % 12 == 0) return true;
    }
    return false;
}

}  // namespace

// Builds the played notes and, at the same indexes as pass.Expected, the verdict, shift and detune
// of the expected notes. Everything random comes from one generator seeded by the touch, so the
// same pass and touch repeat the same performance; an added or reordered draw changes the values
// after it.
TPerformance Perform(const TPassNotes& pass, const THumanTouch& touch) {
    std::mt19937 random(touch.Seed);
    auto uniform = [&](double limit) {
        return limit > 0 ? std::uniform_real_distribution<double>(-limit, limit)(random) : 0.0;
    };
    const std::size_t count = pass.Expected.size();
    TPerformance performance;
    performance.Expected.assign(count, vdRight);
    performance.ShiftMs.assign(count, 0.0);
    performance.DetuneCents.assign(count, 0.0);
    // The wrong and the missed note: inner notes, a third and two thirds of the way through.
    std::size_t wrong = touch.WrongNote && count >= 3 ? count / 3 : count;
    // On a chord tone: the first inner note from there on with a pitch the band sounds nearby.
    std::optional<int> chordToneStep;
    // Steps are tried in the listed order, thirds first, and the last note is left out. If no note
    // has a fitting step, wrong stays at count / 3 and a neighbouring pitch is chosen further
    // down. Without a wrong note, wrong equals count and the loop does not run.
    for (std::size_t i = wrong; touch.ChordToneWrong && i + 1 < count && !chordToneStep; ++i) {
        for (int step : {3, -3, 4, -4, 5, -5, 2, -2, 7, -7, 1, -1}) {
            if (BandSoundsPitchClass(pass, pass.Expected[i].Sounding + step, pass.Expected[i].OnMs,
                                     pass.Expected[i].OffMs)) {
                chordToneStep = step;
                wrong = i;
                break;
            }
        }
    }
    // With 9 notes the wrong one is index 3 and the missed one index 6. The chord tone search can
    // move the wrong note onto the missed one; the missed note is then dropped, as one note cannot
    // have both verdicts. An index equal to count means none.
    std::size_t missed = touch.MissedNote && count >= 3 ? (2 * count) / 3 : count;
    if (missed == wrong) missed = count;
    for (std::size_t i = 0; i < count; ++i) {
        const TExpectedNote& expected = pass.Expected[i];
        // Nothing sounds before the riff's time 0, where the rendered file starts.
        const double shift = std::max(std::round(uniform(touch.MaxShiftMs)), -expected.OnMs);
        const double detune = uniform(touch.MaxDetuneCents);
        // The shift is recorded after clamping: a note at 8 ms that draws -20 is stored as -8. A
        // missed note has its shift and detune recorded too, though it is not played.
        performance.ShiftMs[i] = shift;
        performance.DetuneCents[i] = detune;
        if (i == missed) {
            performance.Expected[i] = vdMissed;
            continue;
        }
        TPlayedNote note;
        note.Note = expected.Sounding;
        if (i == wrong) {
            // A near pitch the band sounds then, when asked for; else a neighbour the band does
            // not play then, so that it is the player's for sure.
            if (chordToneStep) {
                note.Note = expected.Sounding + *chordToneStep;
                performance.ChordToneWrong = static_cast<int>(i);
            }
            for (int step : {2, -2, 1, -1, 3, -3}) {
                if (chordToneStep) break;
                if (!BandPlays(pass, expected.Sounding + step, expected.OnMs, expected.OffMs)) {
                    note.Note = expected.Sounding + step;
                    break;
                }
            }
            performance.Expected[i] = vdWrong;
        }
        note.OnMs = expected.OnMs + shift;
        note.OffMs = expected.OffMs + shift;
        // The remainder is 0 to 20, so velocities run from 90 to 110.
        note.Velocity = 90 + static_cast<int>(random() % 21);
        note.DetuneCents = detune;
        if (touch.Vibrato && expected.OffMs - expected.OnMs >= 300) note.VibratoCents = 20;
        performance.Notes.push_back(note);
    }
    // A saxophone plays one note at a time.
    std::sort(performance.Notes.begin(), performance.Notes.end(),
              [](const TPlayedNote& a, const TPlayedNote& b) { return a.OnMs < b.OnMs; });
    // Shifts can make neighbours overlap or swap, hence the sort before this trim. A note ending
    // at 1020 before one starting at 990 is cut to 990. From here Notes is in playing order, so
    // its indexes need not match those of Expected.
    for (std::size_t i = 0; i + 1 < performance.Notes.size(); ++i) {
        performance.Notes[i].OffMs =
            std::min(performance.Notes[i].OffMs, performance.Notes[i + 1].OnMs);
    }
    if (touch.ExtraNote && count > 0) {
        // In the first rest long enough for a note with room either side, else after the end.
        double at = pass.EndMs + 300;
        for (std::size_t i = 0; i + 1 < count; ++i) {
            if (pass.Expected[i + 1].OnMs - pass.Expected[i].OffMs >= 700) {
                // Centres the 250 ms note in the rest. Between 1000 and 1700 it sounds from 1225
                // to 1475, which leaves 225 ms on either side.
                at = (pass.Expected[i].OffMs + pass.Expected[i + 1].OnMs) / 2 - 125;
                break;
            }
        }
        const int reference = pass.Expected[count / 2].Sounding;
        TPlayedNote extra;
        extra.Note = reference + 5;
        bool onChordTone = false;
        if (touch.ChordToneExtra) {
            // The first step the band sounds at that moment wins. If there is none, the next loop
            // looks for a pitch the band does not play, just as when no chord tone was asked for;
            // failing that too, the pitch stays at reference + 5.
            for (int step : {3, 4, 5, 7, -3, -4, -5, 8, 9}) {
                if (BandSoundsPitchClass(pass, reference + step, at, at + 250)) {
                    extra.Note = reference + step;
                    onChordTone = true;
                    break;
                }
            }
        }
        for (int step : {5, 7, -5, 4, -4, 3}) {
            if (onChordTone) break;
            if (!BandPlays(pass, reference + step, at, at + 250)) {
                extra.Note = reference + step;
                break;
            }
        }
        extra.OnMs = at;
        extra.OffMs = at + 250;
        // Appended after the sort and trim, so Notes may end out of time order. That does no harm
        // to the MIDI file, because StandardMidiFile sorts by tick.
        performance.Notes.push_back(extra);
        performance.ExtraNotes.push_back(extra);
        performance.Extras = 1;
    }
    return performance;
}

// These names are part of the cached file names, so renaming one leaves its old renders unused.
const char* RoomName(TRoom room) {
    switch (room) {
        case rmClean:
            return "clean";
        case rmReverb:
            return "reverb";
        case rmNoise:
            return "noise";
        case rmBacking:
            return "backing";
        case rmAll:
            break;
    }
    return "all";
}

// The later path wins when a tool is installed in both places. A tool that is not found leaves its
// field as it was constructed.
TRenderTools TRenderTools::Find(const std::string& cacheDir) {
    TRenderTools tools;
    for (const char* path : {"/usr/bin/fluidsynth", "/usr/local/bin/fluidsynth"}) {
        if (fs::exists(path)) tools.FluidSynth = path;
    }
    for (const char* path : {"/usr/bin/sox", "/usr/local/bin/sox"}) {
        if (fs::exists(path)) tools.Sox = path;
    }
    tools.CacheDir = cacheDir;
    fs::create_directories(cacheDir);
    return tools;
}

std::vector<std::string> TestSoundFonts() {
    std::vector<std::string> fonts;
    for (const char* path :
         {"/usr/share/sounds/sf2/FluidR3_GM.sf2", "/usr/share/sounds/sf2/TimGM6mb.sf2"}) {
        if (fs::exists(path)) fonts.emplace_back(path);
    }
    return fonts;
}

// Takes the tracks by value because it sorts them in place. One track gives format 0, any other
// number format 1.
std::vector<std::uint8_t> StandardMidiFile(std::vector<std::vector<TSmfEvent>> tracks,
                                           int division) {
    std::vector<std::uint8_t> file = {
        'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, tracks.size() == 1 ? std::uint8_t{0} : std::uint8_t{1}};
    AppendBE16(file, static_cast<std::uint16_t>(tracks.size()));
    AppendBE16(file, static_cast<std::uint16_t>(division));
    for (std::vector<TSmfEvent>& events : tracks) {
        // Order settles which event comes first within a tick, and the stable sort keeps equal
        // ones as they were added. Controller sequences sent at a single tick depend on that.
        std::stable_sort(events.begin(), events.end(), [](const TSmfEvent& a, const TSmfEvent& b) {
            return a.Tick != b.Tick ? a.Tick < b.Tick : a.Order < b.Order;
        });
        std::vector<std::uint8_t> track;
        std::int32_t now = 0;
        for (const TSmfEvent& event : events) {
            // After the sort only a negative tick can lie below now; it is moved to 0, so no delta
            // is negative. Ticks 0, 500 and 500 are written as deltas 0, 500 and 0.
            const std::int32_t at = std::max<std::int32_t>(event.Tick, now);
            AppendVarLen(track, static_cast<std::uint64_t>(at - now));
            now = at;
            track.insert(track.end(), event.Bytes.begin(), event.Bytes.end());
        }
        // A zero delta and the end-of-track meta event. They go in before the chunk length is
        // taken, since the length includes them.
        for (std::uint8_t b : {0x00, 0xFF, 0x2F, 0x00}) track.push_back(b);
        for (char c : {'M', 'T', 'r', 'k'}) file.push_back(static_cast<std::uint8_t>(c));
        AppendBE32(file, static_cast<std::uint32_t>(track.size()));
        file.insert(file.end(), track.begin(), track.end());
    }
    return file;
}

std::string CacheKey(const std::vector<std::uint8_t>& bytes, const std::string& more) {
    return Hex(Fnv(bytes, more));
}

// Returns the path of the dry render, or an empty string when the synthesizer fails. The key
// covers the MIDI bytes and the font's path, not the options on the command line, so after
// changing those the cache directory has to be emptied.
std::string SynthesizeMidi(const TRenderTools& tools, const std::vector<std::uint8_t>& midi,
                           const std::string& soundFont) {
    const std::string base = tools.CacheDir + "/" + CacheKey(midi, soundFont);
    const std::string wav = base + ".wav";
    if (fs::exists(wav)) return wav;
    TMemoryStream stream(midi);
    stream.SaveToFile(base + ".mid");
    const std::string part = base + ".part.wav";
    // The synthesizer's own reverb and chorus are off, so a room effect comes only from
    // RenderAnswer. Output goes to a .part.wav name and is renamed on success, which keeps an
    // interrupted render from being taken for a cached one.
    if (!RunTool(ShellQuoted(tools.FluidSynth) + " -n -i -q -R 0 -C 0 -g 0.6 -r " +
                 std::to_string(kRate) + " -T wav -F " + ShellQuoted(part) + " " +
                 ShellQuoted(soundFont) + " " + ShellQuoted(base + ".mid") + " > /dev/null 2>&1"))
        return "";
    fs::rename(part, wav);
    return wav;
}

bool RunTool(const std::string& command) {
    const int status = std::system(command.c_str());
    // This is the raw status from std::system, not the exit code: on Linux a command that exits
    // with 1 shows as 256.
    if (status != 0) std::fprintf(stderr, "failed (%d): %s\n", status, command.c_str());
    return status == 0;
}

std::string ShellQuoted(const std::string& path) {
    return "'" + path + "'";
}

// Mean square over a half-open range, so a steady 0.5 gives 0.25, and a ratio of two results needs
// a square root to become an amplitude gain. From 500 to 1000 ms covers samples 24000 to 47999.
// The end is cut to the recording's length, and an empty range gives 0.
double PowerOver(const std::vector<float>& samples, double fromMs, double toMs) {
    const auto from = static_cast<std::size_t>(std::max(0.0, fromMs) * kRate / 1000);
    const auto to = std::min(samples.size(), static_cast<std::size_t>(toMs * kRate / 1000));
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += double(samples[i]) * samples[i];
    return to > from ? sum / static_cast<double>(to - from) : 0.0;
}

bool SaveWav(const std::vector<float>& samples, const std::string& path) {
    try {
        WriteWavFile(path, samples.data(), samples.size(), kRate);
        return true;
    } catch (const Exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return false;
    }
}

// Stricter than BandPlays: the band note must have started by 20 ms after the onset and last
// through the first 50 ms, or to the note's end if that is sooner. For an onset at 1000 ms, a band
// note from 1015 to 1060 counts and one starting at 1030 does not.
bool BandSoundsPitchClass(const TPassNotes& pass, int note, double onMs, double offMs) {
    const double through = std::min(offMs, onMs + 50);
    for (const TBackingNote& b : pass.Backing) {
        if (b.Drum || b.OnMs > onMs + 20 || b.OffMs < through) continue;
        if (((b.Note - note) % 12 + 12) % 12 == 0) return true;
    }
    return false;
}

// Orders within a tick are -1 for setup, 0 for bends, 1 for note-ons and 2 for note-offs, so a
// note starts with its bend already in place.
std::vector<std::uint8_t> PerformanceMidi(const TPerformance& performance, int program) {
    std::vector<TSmfEvent> events;
    auto add = [&](double ms, int order, std::vector<std::uint8_t> bytes) {
        events.push_back(
            {static_cast<std::int32_t>(std::lround(std::max(0.0, ms))), order, std::move(bytes)});
    };
    // 50 cents gives 8192 + 2048 = 10240, sent low seven bits first as 0 and 80. A full 200 cents
    // would give 16384, one past the range, hence the clamp.
    auto bend = [&](double ms, int channel, double cents) {
        // Two semitones either way over the 14-bit range.
        const int value =
            std::clamp(8192 + static_cast<int>(std::lround(cents / 200.0 * 8192)), 0, 16383);
        add(ms, 0,
            {static_cast<std::uint8_t>(0xE0 | channel), static_cast<std::uint8_t>(value & 0x7F),
             static_cast<std::uint8_t>(value >> 7)});
    };
    for (std::uint8_t channel : {0, 1}) {
        add(0, -1, {static_cast<std::uint8_t>(0xC0 | channel), static_cast<std::uint8_t>(program)});
        // Controllers 101 and 100 select the bend range parameter, and 6 and 38 then set it to 2
        // semitones and 0 cents, so the selection has to come first. The bend arithmetic above
        // relies on this range. Controller 7 is the volume.
        for (auto [controller, value] : {std::pair{101, 0}, {100, 0}, {6, 2}, {38, 0}, {7, 110}}) {
            add(0, -1,
                {static_cast<std::uint8_t>(0xB0 | channel), static_cast<std::uint8_t>(controller),
                 static_cast<std::uint8_t>(value)});
        }
    }
    // Notes take turns on two channels, so that one note's bend never reaches the next.
    int channel = 0;
    for (const TPlayedNote& note : performance.Notes) {
        bend(note.OnMs, channel, note.DetuneCents);
        add(note.OnMs, 1,
            {static_cast<std::uint8_t>(0x90 | channel), static_cast<std::uint8_t>(note.Note),
             static_cast<std::uint8_t>(note.Velocity)});
        if (note.VibratoCents > 0) {
            // Vibrato grows in after the attack, as a player's does.
            for (double t = note.OnMs + 150; t < note.OffMs; t += 10) {
                const double phase = 2 * M_PI * note.VibratoHz * (t - note.OnMs) / 1000.0;
                // The vibrato swings around the detune instead of replacing it: 10 cents of detune
                // with 20 of vibrato moves between -10 and 30.
                bend(t, channel, note.DetuneCents + note.VibratoCents * std::sin(phase));
            }
        }
        add(note.OffMs, 2,
            {static_cast<std::uint8_t>(0x80 | channel), static_cast<std::uint8_t>(note.Note), 0});
        channel ^= 1;
    }
    return SmfOf(std::move(events));
}

TTestRiff LoadTestRiff(const std::string& name, std::vector<std::uint8_t> midiBytes,
                       std::optional<int> saxTrack) {
    TTestRiff riff;
    riff.Name = name;
    TMidiData song;
    LoadRiffSong(std::move(midiBytes), song);
    // A missing or negative saxTrack starts the search: the only voice track if there is just one,
    // else the track chosen by name, else the first voice track.
    int track = saxTrack.value_or(-1);
    if (track < 0) {
        const TVoiceTrackScan scan = ScanVoiceTracks(song);
        track =
            scan.Count == 1
                ? scan.FirstTrack
                : ChooseSaxTrackByName(song).value_or(TSaxTrackChoice{scan.FirstTrack, 0}).Track;
    }
    // Such a riff comes back with its name but without saxophone, pass or backing filled in.
    if (song.Track(track) == nullptr) return riff;
    // The saxophone named by the track, else the first whose tessitura holds the part.
    const std::string trackName = song.Track(track)->TrackName();
    // The loop runs on after a match, so if several profile names occur in the track name the last
    // one counts. Sax points into SaxProfiles and is not owned by the riff.
    for (const TSaxProfile& sax : SaxProfiles) {
        if (trackName.find(sax.Name) != std::string::npos) riff.Sax = &sax;
    }
    if (riff.Sax == nullptr) {
        // The set is ordered, so begin() is the lowest fitting index; profile 1 stands in when
        // none fits.
        const std::set<int> fits = SaxCategories(TrackNoteRange(*song.Track(track)));
        riff.Sax = &SaxProfiles[fits.empty() ? 1 : static_cast<std::size_t>(*fits.begin())];
    }
    riff.Pass = PassNotesFromSong(song, track, *riff.Sax);

    std::vector<TSmfEvent> band;
    TTempoClock clock(song);
    for (int t = 0; t < song.TrackCount(); ++t) {
        if (t == track) continue;
        const TMidiTrackStream& stream = *song.Track(t);
        for (int i = 0; i < stream.EventCount(); ++i) {
            const TMidiEvent& event = *stream.Event(i);
            // Meta events are dropped, tempo changes included. The clock has already turned ticks
            // into milliseconds, and SmfOf writes its own fixed tempo.
            if (event.Data.Status < 0x80 || event.Data.Status >= 0xF0) continue;
            std::vector<std::uint8_t> bytes{event.Data.Status, event.Data.Data1};
            if (ChannelDataBytes(event.Data.Status) == 2) bytes.push_back(event.Data.Data2);
            const int kind = event.Data.Status & 0xF0;
            // Within one millisecond note-offs go first, then programs and controllers, then
            // note-ons. A repeated note is thus not silenced by the end of the one before, and it
            // starts with the right program.
            band.push_back({static_cast<std::int32_t>(clock.Ms(event.Time)),
                            kind == 0x80 ? 0 : (kind == 0x90 ? 2 : 1), std::move(bytes)});
        }
    }
    if (!band.empty()) riff.BackingMidi = SmfOf(std::move(band));
    return riff;
}

TTestRiff IsolatedNotesRiff(const TSaxProfile& sax) {
    TTestRiff riff;
    riff.Name = std::string("single notes, ") + sax.Name;
    riff.Sax = &sax;
    // An empty song gives the saxophone's listening range without notes of its own.
    TMidiData none;
    riff.Pass = PassNotesFromSong(none, -1, sax);
    for (int note = sax.LowNote; note <= sax.HighNote; note += 2) {
        // The start follows from the number of notes so far: 500, 1500, 2500 ms and so on. With
        // 400 ms of sound, 600 ms of silence separates neighbours.
        const double on = 500.0 + 1000.0 * static_cast<double>(riff.Pass.Expected.size());
        riff.Pass.Expected.push_back({note, note + sax.Transposition, on, on + 400});
        riff.Pass.EndMs = on + 400;
    }
    return riff;
}

std::vector<TTestRiff> StarterRiffs(const std::string& collectionPath, std::size_t count) {
    const fs::path dir =
        fs::temp_directory_path() / ("kelvoro-listen-starter-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path copy = dir / "Starter.kvr";
    // The table is opened on this copy, so the collection itself is only read. The process id in
    // the folder's name keeps parallel runs apart.
    fs::copy_file(collectionPath, copy);
    std::vector<TRiffRecord> records;
    {
        // The inner scope destroys the cursor before the folder with its file is removed.
        TKvrTable cursor;
        OpenRiffTable(cursor, copy.string());
        for (cursor.First(); !cursor.Eof(); cursor.Next())
            records.push_back(ReadRiffRecord(cursor));
    }
    fs::remove_all(dir);
    std::vector<TTestRiff> riffs;
    if (records.empty() || count == 0) return riffs;
    // Spread over the collection: its riffs come in style order.
    const std::size_t stride = std::max<std::size_t>(1, records.size() / count);
    // 100 records and a count of 8 give a stride of 12 and the records 0, 12 and so on to 84. 10
    // records and a count of 4 give a stride of 2, where the size check stops after record 6.
    // Asking for more than there are returns them all.
    for (std::size_t i = 0; i < records.size() && riffs.size() < count; i += stride) {
        const TRiffRecord& record = records[i];
        riffs.push_back(LoadTestRiff(record.Riff.Name, record.Riff.Data, record.Riff.Track));
    }
    return riffs;
}

// Returns the path of the finished WAV, or an empty string when a tool or a save fails or a band
// room has no backing. Outside the clean room the pass needs at least one expected note, because
// the levels are measured from the first one's onset.
std::string RenderAnswer(const TRenderTools& tools, const TTestRiff& riff,
                         const TPerformance& performance, const std::string& soundFont, TRoom room,
                         double bandDb, const std::string& reverb) {
    const std::vector<std::uint8_t> midi = PerformanceMidi(performance, riff.Sax->Patch);
    const std::string dry = SynthesizeMidi(tools, midi, soundFont);
    if (dry.empty() || room == rmClean) return dry;
    // The band's part is in the key too: the same answer may be played over another backing.
    const bool band = room == rmBacking || room == rmAll;
    const bool wet = room == rmReverb || room == rmAll;
    // Starts from the dry name without its .wav. A band level of -6 and the reverb kDevReverb add
    // nothing to the name; other values do, so that variants of one answer do not share a file.
    const std::string path =
        dry.substr(0, dry.size() - 4) + "-" + RoomName(room) +
        (band ? "-" + Hex(Fnv(riff.BackingMidi, soundFont)) : "") +
        (band && bandDb != -6 ? "-" + std::to_string(std::lround(bandDb)) + "dB" : "") +
        (wet && reverb != kDevReverb ? "-" + Hex(Fnv({}, reverb)) : "") + ".wav";
    if (fs::exists(path)) return path;

    std::vector<float> samples = ReadWavFile(dry).Samples;
    // Measured on the dry answer before anything is mixed in, because both the band's gain and the
    // noise level are relative to the player alone.
    const double power = PowerOver(samples, riff.Pass.Expected.front().OnMs, riff.Pass.EndMs);
    if (room == rmBacking || room == rmAll) {
        if (riff.BackingMidi.empty()) return "";
        const std::string band = SynthesizeMidi(tools, riff.BackingMidi, soundFont);
        if (band.empty()) return "";
        const std::vector<float> backing = ReadWavFile(band).Samples;
        const double bandPower =
            PowerOver(backing, riff.Pass.Expected.front().OnMs, riff.Pass.EndMs);
        // Decibels become an amplitude factor, and the square root matches the two powers. At -6
        // dB with equal powers the gain is about 0.5; with an answer four times as powerful it is
        // about 1. A silent band gets 0, which avoids dividing by zero.
        const double gain =
            bandPower > 0 ? std::pow(10.0, bandDb / 20) * std::sqrt(power / bandPower) : 0.0;
        // The longer of the two sets the length, so a band that plays on after the answer is not
        // cut off.
        samples.resize(std::max(samples.size(), backing.size()), 0.0f);
        for (std::size_t i = 0; i < backing.size(); ++i)
            samples[i] += static_cast<float>(gain * backing[i]);
    }
    const std::string staged = path + ".part.wav";
    if (!SaveWav(samples, staged)) return "";
    // Reverb comes after the mix, so band and player share the room, and before the noise, which
    // therefore stays dry. Sox writes to a second file because it is still reading the first.
    if (room == rmReverb || room == rmAll) {
        const std::string wet = path + ".wet.wav";
        if (!RunTool(ShellQuoted(tools.Sox) + " " + ShellQuoted(staged) + " " + ShellQuoted(wet) +
                     " reverb " + reverb + " > /dev/null 2>&1"))
            return "";
        fs::rename(wet, staged);
    }
    if (room == rmNoise || room == rmAll) {
        // Read again because the samples in memory do not have the reverb that sox may have added.
        samples = ReadWavFile(staged).Samples;
        // White noise 20 dB under the answer's power.
        std::mt19937 random(0x5A0u + static_cast<unsigned>(samples.size()));
        std::normal_distribution<double> noise(0.0, std::sqrt(power / 100.0));
        for (float& sample : samples) sample += static_cast<float>(noise(random));
        if (!SaveWav(samples, staged)) return "";
    }
    // Renamed last, so the existence check above finds only files that went through all their
    // steps.
    fs::rename(staged, path);
    return path;
}

}  // namespace kelvoro::test

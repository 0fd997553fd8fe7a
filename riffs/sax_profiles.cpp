/*
 * Decides whether a MIDI file can become a riff for one of the four saxophones and builds its
 * record when it can. AnalyseRiffFile drives the work: it runs the bytes through SplitFormat0,
 * loads a song from the result, counts the tracks with channel events, turns to the caller's
 * chooser when there are several, and measures the chosen track with TrackNoteRange. That range is
 * accepted if it overlaps at least one profile, whereas SaxCategories asks for a complete fit.
 * ChooseSaxTrackByName can serve as the chooser.
 */
#include "riffs/sax_profiles.h"

#include <algorithm>
#include <cctype>

#include "base/i18n.h"
#include "midi/split_format0.h"

namespace kelvoro {

// SaxCategories returns positions in this table, so reordering it changes what those numbers mean.
// Adding Transposition to the tessitura gives the same written range in each row, 58 to 90: 56 + 2
// for the soprano, 37 + 21 for the baritone.
const std::array<TSaxProfile, 4> SaxProfiles = {{
    {"Soprano", 64, 2, 56, 88, 56},
    {"Alto", 65, 9, 49, 81, 49},
    {"Tenor", 66, 14, 44, 76, 44},
    {"Baritone", 67, 21, 37, 69, 36},
}};

TVoiceTrackScan ScanVoiceTracks(const TMidiData& song) {
    TVoiceTrackScan scan;
    for (int i = 0; i < song.TrackCount(); ++i) {
        const TMidiTrackStream* track = song.Track(i);
        if (!track->HasChannelEvents()) continue;
        if (scan.Count == 0) {
            scan.FirstTrack = i;
            scan.FirstChannel = track->Channel();
        }
        ++scan.Count;
    }
    return scan;
}

TNoteRange TrackNoteRange(const TMidiTrackStream& track) {
    TNoteRange range;
    for (int i = 0; i < track.EventCount(); ++i) {
        const TEventData& data = track.Event(i)->Data;
        // A note-on with velocity 0 is a note-off in MIDI, so it does not count. The mask drops
        // the channel, so notes on any channel do.
        if ((data.Status & 0xF0) != 0x90 || data.Data2 == 0) continue;
        // Two separate tests, since the first note must set both ends: a lone 60 turns (127, 0)
        // into (60, 60).
        if (data.Data1 > range.High) range.High = data.Data1;
        if (data.Data1 < range.Low) range.Low = data.Data1;
    }
    return range;
}

// The empty range (127, 0) passes for all four profiles, so SaxCategories puts a track without
// notes in every category.
bool FitsSaxProfile(const TSaxProfile& profile, TNoteRange range) {
    return profile.LowNote <= range.Low && range.High <= profile.HighNote;
}

// Overlap is enough: 30 to 40 reaches the baritone's 37 and is admitted, though SaxCategories
// finds no horn that holds it. The empty range (127, 0) is refused, as its Low lies above each
// HighNote.
bool IsAdmissibleRange(TNoteRange range) {
    for (const TSaxProfile& profile : SaxProfiles) {
        if (range.Low <= profile.HighNote && range.High >= profile.LowNote) return true;
    }
    return false;
}

std::set<int> SaxCategories(TNoteRange range) {
    std::set<int> categories;
    for (int i = 0; i < static_cast<int>(SaxProfiles.size()); ++i) {
        if (FitsSaxProfile(SaxProfiles[static_cast<std::size_t>(i)], range)) categories.insert(i);
    }
    return categories;
}

namespace {

// Length of the well-formed UTF-8 sequence starting at text[at], or 1 for a byte that starts none
// (a file name from an older system may hold Latin-1 bytes: each counts as one character).
std::size_t Utf8CharacterLength(const std::string& text, std::size_t at) {
    auto byte = [&](std::size_t i) {
        // Reading past the end gives 0, which is below any continuation byte, so a sequence cut
        // short fails the range tests.
        return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
    };
    const unsigned lead = byte(at);
    std::size_t length = 1;
    unsigned low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return 1;
    }
    if (byte(at + 1) < low || byte(at + 1) > high) return 1;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 1;
    }
    return length;
}

}  // namespace

// From "C:/riffs/blues.mid" the cut leaves "blues.mid", nine characters; starts[5] is 5, so the
// name becomes "blues". Counting characters, not bytes, keeps a multi-byte one from being split.
std::string RiffNameFromFileName(const std::string& path) {
    std::size_t cut = path.find_last_of("/\\:");
    std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
    // The extension is the last 4 characters, whatever they are; a shorter name stays whole.
    std::vector<std::size_t> starts;
    for (std::size_t at = 0; at < name.size(); at += Utf8CharacterLength(name, at)) {
        starts.push_back(at);
    }
    if (starts.size() > 4) name.resize(starts[starts.size() - 4]);
    return name;
}

std::optional<TSaxTrackChoice> ChooseSaxTrackByName(const TMidiData& song) {
    auto namedLikeTheSax = [](std::string name) {
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return name.find("sax") != std::string::npos;
    };
    std::optional<TSaxTrackChoice> found;
    for (int i = 0; i < song.TrackCount(); ++i) {
        const TMidiTrackStream* track = song.Track(i);
        if (!track->HasChannelEvents() || !namedLikeTheSax(track->TrackName())) continue;
        if (found) return std::nullopt;  // two candidates: no guessing
        found = TSaxTrackChoice{i, track->Channel()};
    }
    return found;
}

TRiffAnalysis AnalyseRiffFile(std::vector<std::uint8_t> bytes, const std::string& fileName,
                              const ChooseSaxTrack& chooseSaxTrack) {
    TMemoryStream stream(std::move(bytes));
    SplitFormat0(&stream);

    TMidiData song;
    stream.SetPosition(0);
    song.LoadFromStream(stream);
    song.SetActive(true);

    TRiffAnalysis analysis;
    TVoiceTrackScan scan = ScanVoiceTracks(song);
    if (scan.Count == 0) {
        analysis.Result = irNoVoiceTrack;
        return analysis;
    }
    int track = scan.FirstTrack;
    int channel = scan.FirstChannel;
    if (scan.Count > 1) {
        std::optional<TSaxTrackChoice> choice =
            chooseSaxTrack ? chooseSaxTrack(song) : std::nullopt;
        // An unset chooser, an empty choice and a track the song does not have all end as a
        // cancel.
        if (!choice || song.Track(choice->Track) == nullptr) {
            analysis.Result = irCancelled;
            return analysis;
        }
        track = choice->Track;
        // Read from the song itself; the Channel in the choice is not used.
        channel = song.Track(track)->Channel();
    }

    TNoteRange range = TrackNoteRange(*song.Track(track));
    if (!IsAdmissibleRange(range)) {
        analysis.Result = irOutOfTessitura;
        return analysis;
    }

    analysis.Result = irAccepted;
    analysis.Import.Name = RiffNameFromFileName(fileName);
    // These are the bytes the song was loaded from, after SplitFormat0, so the Track index stored
    // below counts the same tracks.
    analysis.Import.Data = stream.TakeBytes();
    analysis.Import.Channel = channel;
    analysis.Import.Track = track;
    analysis.Import.HighNote = range.High;
    analysis.Import.LowNote = range.Low;
    return analysis;
}

const char* RiffImportMessage(TRiffImportResult result) {
    switch (result) {
        case irNoVoiceTrack:
            return N_("No Midi track fund !");
        case irOutOfTessitura:
            return N_("This riff is out of tessiture");
        case irAccepted:
        case irCancelled:
            break;
    }
    return "";
}

}  // namespace kelvoro

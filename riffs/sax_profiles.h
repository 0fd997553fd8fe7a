#pragma once
// The four saxophones and every rule relating a riff's note range to them, plus the analysis of a
// MIDI file the user adds. Qt-free: the track chooser is reached through a callback.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "midi/midi_data.h"

namespace kelvoro {

struct TSaxProfile {
    const char* Name;   // as the saxophone choice shows it and the settings remember it
    int Patch;          // General MIDI program, from 0
    int Transposition;  // semitones from sounding to written pitch
    int LowNote;        // sounding tessitura, both ends included
    int HighNote;
    int LowestNote;     // sounding, the lowest any horn of the kind has (a low-A baritone's A)
};

extern const std::array<TSaxProfile, 4> SaxProfiles;

// A note range (low, high); a track without sounding notes has (127, 0).
struct TNoteRange {
    int Low = 127;
    int High = 0;
    bool operator==(const TNoteRange&) const = default;
};

struct TVoiceTrackScan {
    int Count = 0;
    int FirstTrack = -1;
    int FirstChannel = -1;
};

TVoiceTrackScan ScanVoiceTracks(const TMidiData& song);
TNoteRange TrackNoteRange(const TMidiTrackStream& track);
bool FitsSaxProfile(const TSaxProfile& profile, TNoteRange range);
bool IsAdmissibleRange(TNoteRange range);
std::set<int> SaxCategories(TNoteRange range);
std::string RiffNameFromFileName(const std::string& path);

// What an accepted file becomes: one riff record.
struct TRiffImport {
    std::string Name;
    std::vector<std::uint8_t> Data;
    int Channel = 0;
    int Track = 0;
    int HighNote = 0;
    int LowNote = 0;
};

enum TRiffImportResult { irAccepted, irNoVoiceTrack, irCancelled, irOutOfTessitura };

struct TSaxTrackChoice {
    int Track = 0;
    int Channel = 0;
};

// Asked only when several tracks carry channel messages; an empty result means the user cancelled.
using ChooseSaxTrack = std::function<std::optional<TSaxTrackChoice>(const TMidiData& song)>;

// The choice a program makes without asking anyone: the one track that carries channel messages
// and whose name holds "sax" (any case); nothing when no track or several are named so.
std::optional<TSaxTrackChoice> ChooseSaxTrackByName(const TMidiData& song);

struct TRiffAnalysis {
    TRiffImportResult Result = irNoVoiceTrack;
    TRiffImport Import;  // filled for irAccepted
};

// Runs the import analysis on a file's bytes. A file the song model rejects raises its error.
TRiffAnalysis AnalyseRiffFile(std::vector<std::uint8_t> bytes, const std::string& fileName,
                              const ChooseSaxTrack& chooseSaxTrack);

// The untranslated message of a refusal, or an empty text for outcomes that show none.
const char* RiffImportMessage(TRiffImportResult result);

}  // namespace kelvoro

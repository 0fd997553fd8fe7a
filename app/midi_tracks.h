#pragma once
// TfmMidiTracks: asks which track of an added MIDI file is the saxophone part, listing the tracks
// that carry channel messages with their names and sounds. Created for one use and shown modally;
// it keeps a reference to the song and does not own it.
// Not thread-safe: used from the window thread only.

#include <QDialog>
#include <QPushButton>
#include <QString>
#include <QTreeWidget>

#include <vector>

#include "midi/midi_data.h"
#include "riffs/sax_profiles.h"

namespace kelvoro {

struct TMidiTrackEntry {
    QString TrackName;
    QString PatchName;
    int Channel = 0;  // 0..15
    int Track = 0;    // index in the song
};

// The candidate tracks of a song in index order: those carrying channel messages.
std::vector<TMidiTrackEntry> MidiTrackEntries(const TMidiData& song);

class TfmMidiTracks : public QDialog {
  public:
    TfmMidiTracks(QWidget* owner, const TMidiData& song);

    // Set by Validate; -1 until then.
    int ChosenTrack() const { return chosenTrack_; }
    int ChosenChannel() const { return chosenChannel_; }
    const std::vector<TMidiTrackEntry>& Entries() const { return entries_; }

    QTreeWidget VTMidi{this};
    QPushButton btnValidate{this};

    void btnValidateClick();

  private:
    void VTMidiChange();
    int FocusedEntry() const;

    const TMidiData& song_;
    std::vector<TMidiTrackEntry> entries_;
    int chosenTrack_ = -1;
    int chosenChannel_ = -1;
};

// The track question as the riff analysis asks it, with dialogs centred on owner.
ChooseSaxTrack MakeSaxTrackChooser(QWidget* owner);

}  // namespace kelvoro

#pragma once
// What tests of every floor above the riffs need: a private settings and data folder, riffs made to
// measure, collections holding them, and one-shot timers fired by hand. Qt-free.

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "riffs/game.h"
#include "riffs/one_shot_timer.h"
#include "riffs/riff_collection.h"
#include "tests/playback/playback_song.h"

namespace kelvoro::test {

// A folder of its own for settings and data, removed afterwards.
class TTempHome {
  public:
    TTempHome() {
        char pattern[] = "/tmp/kelvoro-window-XXXXXX";
        if (::mkdtemp(pattern) != nullptr) dir_ = pattern;
        std::filesystem::create_directories(dir_ + "/config");
        std::filesystem::create_directories(dir_ + "/data");
        std::filesystem::create_directories(dir_ + "/exe");
        ::setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir_ + "/data").c_str(), 1);
    }
    ~TTempHome() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    TTempHome(const TTempHome&) = delete;
    TTempHome& operator=(const TTempHome&) = delete;

    const std::string& Dir() const { return dir_; }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  private:
    std::string dir_;
};

// A riff of a sax track plus an accompaniment, at 96 ticks per quarter (600 ms each by default):
// the sax plays `notes` one quarter each on saxChannel, the bass on channel 1 and the drums on
// channel 9 play along. With accompanimentOnSaxChannel, a piano track on the sax channel joins.
struct TRiffSpec {
    std::vector<int> Notes{61, 64, 66};
    int SaxChannel = 0;
    int SaxProgram = 65;
    bool AccompanimentOnSaxChannel = false;
    int AccompanimentNote = 48;
    std::uint32_t MicrosPerQuarter = 600000;
};

inline Bytes RiffBytes(const TRiffSpec& spec) {
    std::vector<TimedEvent> conductor{TempoEvent(0, spec.MicrosPerQuarter)};
    std::vector<TimedEvent> sax{Program(0, spec.SaxChannel, spec.SaxProgram)};
    std::vector<TimedEvent> bass{Program(0, 1, 33)};
    std::vector<TimedEvent> drums;
    std::int32_t t = 0;
    for (int note : spec.Notes) {
        sax.push_back(NoteOn(t, spec.SaxChannel, note));
        sax.push_back(NoteOff(t + 90, spec.SaxChannel, note));
        bass.push_back(NoteOn(t, 1, 36));
        bass.push_back(NoteOff(t + 90, 1, 36));
        drums.push_back(NoteOn(t, 9, 42));
        drums.push_back(NoteOff(t + 40, 9, 42));
        t += 96;
    }
    std::vector<std::vector<TimedEvent>> tracks{conductor, sax, bass, drums};
    if (spec.AccompanimentOnSaxChannel) {
        tracks.push_back({NoteOn(0, spec.SaxChannel, spec.AccompanimentNote),
                          NoteOff(90, spec.SaxChannel, spec.AccompanimentNote)});
    }
    Bytes file = Header(1, static_cast<std::uint16_t>(tracks.size()), 96);
    for (const auto& events : tracks) {
        Bytes track = Track(TrackBody(events));
        file.insert(file.end(), track.begin(), track.end());
    }
    return file;
}

// A stored riff: track 1 is the sax track of RiffBytes.
inline TRiffImport StoredRiff(const std::string& name, const TRiffSpec& spec) {
    TRiffImport riff;
    riff.Name = name;
    riff.Data = RiffBytes(spec);
    riff.Channel = spec.SaxChannel;
    riff.Track = 1;
    riff.LowNote = *std::min_element(spec.Notes.begin(), spec.Notes.end());
    riff.HighNote = *std::max_element(spec.Notes.begin(), spec.Notes.end());
    return riff;
}

inline void MakeCollectionWith(const std::string& path, const std::vector<TRiffImport>& riffs) {
    if (!CreateCollection(path)) throw Exception("cannot create " + path);
    TKvrTable cursor;
    OpenRiffTable(cursor, path);
    for (const TRiffImport& riff : riffs) AppendRiffRecord(cursor, riff);
}

// The riffs a game draws from: these records, all listed.
class TRecordedRiffs : public TRiffSource {
  public:
    std::vector<TRiffRecord> Records;
    int RiffCount() const override { return static_cast<int>(Records.size()); }
    TRiffEntry RiffAt(int position) const override {
        return EntryOf(Records[static_cast<std::size_t>(position)]);
    }
    std::optional<TRiffRecord> LoadRiff(std::int32_t id) override {
        for (const TRiffRecord& record : Records)
            if (record.ID == id) return record;
        return std::nullopt;
    }
};

// Keeps the end of the song the timer thread reports, for the test to deliver; the highlights go.
class TStopMailbox : public TGameMailbox {
  public:
    std::uint32_t Stop = 0;
    void PostNote(int, std::uint8_t, std::int64_t) override {}
    void PostStop(std::uint32_t generation) override { Stop = generation; }
    void Discard() override { Stop = 0; }
};

// A one-shot timer that waits until the test fires it.
class TManualTimer : public TOneShotTimer {
  public:
    // Runs the handler when the timer is on, as if its interval had passed.
    bool Fire() {
        if (!Enabled()) return false;
        Elapsed();
        return true;
    }

  protected:
    void Apply() override {}
};

}  // namespace kelvoro::test

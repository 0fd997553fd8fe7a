#pragma once
// TGame: the call-and-response drill. It draws a riff from the riffs listed for the chosen
// saxophone, plays it with the saxophone's sound while the sax part's notes are reported in written
// pitch (the call), plays it again with the sax track muted (the response), optionally once more
// with the riff revealed (the reveal), and goes on with the next riff until it is stopped. It owns
// the riff's song, player, track outputs and the keyboard's output port; it waits on one-shot
// timers; it tells its observers (the window) what to show through its On* notifications.
//
// Threads: everything runs on the window thread, but SaxEvent and the player's
// end-of-song report, which come from the player's timer thread and only hand their news to the
// TGameMailbox (no lock, no allocation, no observer). The window thread delivers that news back to
// LightNote, DarkenNote and EndOfPass.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "midi/midi_data.h"
#include "playback/output_port.h"
#include "playback/player.h"
#include "playback/track_outputs.h"
#include "riffs/one_shot_timer.h"
#include "riffs/pulse.h"
#include "riffs/riff_collection.h"
#include "riffs/sax_profiles.h"

namespace kelvoro {

enum TGameState { gsStopped, gsPlaying, gsWaiting, gsPausing };

// What the panel's colour tells the player.
enum TGamePanel {
    gpIdle,      // stopped: the system's button face
    gpDrawn,     // a riff was drawn, or a call pass follows: 68, 171, 193
    gpCallDone,  // the response pass follows: 255, 106, 106
    gpReveal,    // the reveal pass follows: 255, 191, 191
};

// The kind of a pass, told when it begins and ends: a listener hears the response.
enum TPassKind { pkCall, pkResponse, pkReveal };

// The riffs the game draws from: the ones listed for the chosen saxophone, by list position.
class TRiffSource {
  public:
    virtual ~TRiffSource() = default;
    virtual int RiffCount() const = 0;
    virtual TRiffEntry RiffAt(int position) const = 0;
    // The ID alone, cheaply: the practice order reads every listed riff's at each draw.
    virtual std::int32_t RiffIdAt(int position) const { return RiffAt(position).ID; }
    // The stored riff with this ID, or nothing when it is no longer in the collection. A failure of
    // the store raises its error.
    virtual std::optional<TRiffRecord> LoadRiff(std::int32_t id) = 0;
};

// Carries news from the player's timer thread to the window thread. PostNote and PostStop take no
// lock, allocate nothing and never block; Discard runs on the window thread.
class TGameMailbox {
  public:
    virtual ~TGameMailbox() = default;
    // message is kMsgNoteOn or kMsgNoteOff, note the sounding note, heardNs when it is heard on
    // the playback services' clock (0: now); the window lights its key then.
    virtual void PostNote(int message, std::uint8_t note, std::int64_t heardNs = 0) = 0;
    // The song of pass `generation` (never 0) has ended.
    virtual void PostStop(std::uint32_t generation) = 0;
    // Drops what was posted and not yet delivered.
    virtual void Discard() = 0;
};

// The window messages of the highlights: the first parameter is the sounding note.
inline constexpr int kMsgNoteOn = 0x182D;
inline constexpr int kMsgNoteOff = 0x182E;

class TGame {
  public:
    static constexpr int kWaitMs = 500;
    static constexpr int kRevealWaitMs = 800;
    static constexpr int kNextRiffPauseMs = 500;

    TGame(TRiffSource& riffs, TGameMailbox& mailbox, const TOneShotTimerFactory& makeTimer);
    ~TGame();
    TGame(const TGame&) = delete;
    TGame& operator=(const TGame&) = delete;

    // The saxophone (an index into SaxProfiles); the window stops the game first.
    void SetSaxIndex(int index);
    int SaxIndex() const { return saxIndex_; }
    const TSaxProfile& SaxProfile() const;
    // "Replay riff": the reveal pass follows the response.
    void SetRevealRiff(bool reveal) { revealRiff_ = reveal; }
    bool RevealRiff() const { return revealRiff_; }
    // The device the riff's tracks sound on, from the next riff on.
    void SetRiffDevice(int deviceId);
    int RiffDevice() const { return outputs_.DefaultOutputPort(); }
    // Picks a list position in 0 .. count - 1; the default is a uniform draw reseeded from the
    // clock.
    std::function<int(int count)> Draw;
    // The tempo of every pass, in percent of the riff's own (40 to 150); it applies at once.
    void SetTempoPercent(int percent);
    int TempoPercent() const { return tempoPercent_; }
    // A count-in before the call and a click through every pass, added to each riff as it loads.
    void SetPulse(const TPulseOptions& options) { pulseOptions_ = options; }
    const TPulseOptions& PulseOptions() const { return pulseOptions_; }
    // What the pulse added to the riff loaded (Track -1: nothing).
    const TPulse& Pulse() const { return pulse_; }
    // The riff the list shows (its ID), played again and again instead of drawn, until Stop.
    void PlayRiff(std::int32_t id);
    const std::optional<std::int32_t>& FixedRiff() const { return fixedRiff_; }

    // The game loop. Start opens the keyboard's port and draws the first riff; Stop ends
    // everything at once.
    void Start();
    void Stop();
    // Draws a riff (or takes the fixed one), loads it and plays its call.
    void DrawNextRiff();
    // The player began a pass's song: its kind is told; its end will come through the mailbox.
    void BeginPass();
    // A pass's song ended: the next pass is waited for, or the next riff.
    void FinishPass();
    // The wait before a pass is over: the pass plays.
    void PlayNextPass();
    // "1 More Time": the riff's passes start again after this one.
    void ReplayRiff();
    // The player stopped and rewound, the riff unloaded, every key dark.
    void ResetPlayback();
    void SetSaxTrackMuted(bool muted);
    // Window thread: what the mailbox delivers (a sounding note of the sax part).
    void LightNote(int note);
    void DarkenNote(int note);
    void EndOfPass(std::uint32_t generation);
    // The user plays written note `note` on the keyboard, and lets it go.
    void PlayKeyOn(int note);
    void PlayKeyOff(int note, int velocity);
    // The listed riff with this ID is going away (deleted, or the list refilled): not current any
    // more.
    void ForgetRiff(std::int32_t id);
    void ForgetRiff();
    // Detaches every notification (before the observers go).
    void ClearObservers();

    // State.
    TGameState State() const { return state_; }
    bool Running() const { return state_ != gsStopped; }
    TGamePanel Panel() const { return panel_; }
    int PassCount() const { return passCount_; }
    // The riff being played; none before the first draw and after it was forgotten.
    const std::optional<TRiffEntry>& CurrentNode() const { return currentNode_; }
    int SaxChannel() const { return saxChannel_.load(std::memory_order_relaxed); }
    int SaxTrack() const { return saxTrack_; }
    int SaxTransposition() const { return SaxProfile().Transposition; }
    TOneShotTimer& PlayTimer() { return *passTimer_; }
    TOneShotTimer& NextRiffTimer() { return *nextRiffTimer_; }
    // The riff loaded, as it plays (with the count-in and click it was given). Non-const for the
    // tempo readers that walk it; nothing changes it but the game.
    TMidiData& Song() { return song_; }
    const TMidiData& Song() const { return song_; }
    // A riff is loaded (its song, or its track outputs, still active).
    bool RiffLoaded() const { return song_.Active() || outputs_.Active(); }
    // The riff's song is sounding now.
    bool Sounding() const { return player_.Play(); }
    // The tempo the player plays at, in percent of the riff's own.
    int PlayerTempoPercent() const { return player_.TempoPercent(); }
    // A track of the riff is silenced (the sax track during the response).
    bool TrackMuted(int track) const;
    // The keyboard's own port is open (it plays what the user presses).
    bool KeyboardOpen() const { return keyboardPort_.Active(); }
    // How long after it is sent the riff's first track is heard, in milliseconds.
    double OutputLatencyMs() const;
    // The riff's track outputs, for what feeds their events directly (tests, benchmarks).
    TTrackOutputs& Outputs() { return outputs_; }

    // What the window shows. Each is optional; all run on the window thread.
    std::function<void(TGame& sender, const TRiffEntry& riff)> OnDrawn;
    std::function<void(TGame& sender, TPassKind kind)> OnPassBegan;
    // The pass's song ended: the list hides the riff again.
    std::function<void(TGame& sender, TPassKind kind)> OnPassEnded;
    std::function<void(TGame& sender, TGamePanel panel)> OnPanel;
    // Show this riff in the list, selected, at the top.
    std::function<void(TGame& sender, const TRiffEntry& riff)> OnReveal;
    std::function<void(TGame& sender)> OnStopped;
    // A riff's record was read and is about to load, before its first pass: the last moment to
    // set its tempo.
    std::function<void(TGame& sender, const TRiffRecord& riff)> OnRiffLoaded;
    // Light or darken the key of a written note; darken every key.
    std::function<void(TGame& sender, int written, bool lit)> OnKey;
    std::function<void(TGame& sender)> OnAllKeysOff;
    // The drawn riff is no longer in the collection: the list is stale.
    std::function<void(TGame& sender)> OnRiffMissing;
    // A failure to show in an error box; the game has stopped where that is said.
    std::function<void(TGame& sender, const std::string& message)> OnError;

  private:
    void SaxEvent(const TEventData& data);
    void SetPanel(TGamePanel panel);
    void Wait(TOneShotTimer& timer, int ms, TGameState state);
    bool LoadCurrentRiff();
    void Fail(const std::string& message);

    // The parts that play: the riff's song, its track outputs, its player, and the keyboard's own
    // port (the user's notes, in the saxophone's sound).
    TMidiData song_;
    TTrackOutputs outputs_;
    TMidiPlayer player_;
    TMidiOutputPort keyboardPort_;

    TRiffSource& riffs_;
    TGameMailbox& mailbox_;
    std::unique_ptr<TOneShotTimer> passTimer_;
    std::unique_ptr<TOneShotTimer> nextRiffTimer_;
    int saxIndex_ = 1;
    bool revealRiff_ = true;
    int tempoPercent_ = 100;
    TPulseOptions pulseOptions_;
    TPulse pulse_;
    std::optional<std::int32_t> fixedRiff_;

    TGameState state_ = gsStopped;
    TGamePanel panel_ = gpIdle;
    int passCount_ = 0;
    TPassKind passKind_ = pkCall;
    std::optional<TRiffEntry> currentNode_;
    std::atomic<int> saxChannel_{0};  // read by the timer thread
    int saxTrack_ = 0;
    bool saxMuted_ = false;
    // Raised whenever a pass starts or the game stops: an end-of-song report of an older pass is
    // stale and does nothing.
    std::atomic<std::uint32_t> passGeneration_{1};
};

}  // namespace kelvoro

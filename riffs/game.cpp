#include "riffs/game.h"

#include <chrono>
#include <random>

#include "base/i18n.h"
#include "base/memory_stream.h"

namespace kelvoro {

namespace {

// Reseeded from the clock at every draw; nothing keeps the riff just played from coming again.
int UniformDraw(int count) {
    static std::mt19937 random(std::random_device{}());
    random.seed(static_cast<std::mt19937::result_type>(
        std::chrono::steady_clock::now().time_since_epoch().count()));
    return std::uniform_int_distribution<int>(0, count - 1)(random);
}

}  // namespace

TGame::TGame(TRiffSource& riffs, TGameMailbox& mailbox, const TOneShotTimerFactory& makeTimer)
    : Draw(&UniformDraw),
      riffs_(riffs),
      mailbox_(mailbox),
      timPlay_(makeTimer()),
      timNextRiff_(makeTimer()) {
    timPlay_->OnTimer = [this] { timPlayTimer(); };
    timNextRiff_->OnTimer = [this] { playRandom(); };
    midRiff.SetPPQN(180);
    TrackOutputs1.SetDefaultOutputPort(kMidiMapper);
    TrackOutputs1.SetMidiData(&midRiff);
    TrackOutputs1.SetOnEvent([this](void*, int, TEventData& data) { TrackOutputs1Event(data); });
    midPlayer.SetTimerPeriod(1);
    midPlayer.SetTimerResolution(4);
    midPlayer.SetBoostPriority(false);
    midPlayer.SetTrackOutputs(&TrackOutputs1);
    midPlayer.SetOnPlay([this](void*) { midPlayerPlay(); });
    MidiOutputPort1.SetPortId(kMidiMapper);
}

TGame::~TGame() {
    // The timer thread must be done with the game before its parts go.
    ClearObservers();
    StopToPlay();
    TrackOutputs1.SetActive(false);
    TrackOutputs1.SetOnEvent(nullptr);
    midPlayer.SetOnPlay(nullptr);
}

const TSaxProfile& TGame::SaxProfile() const {
    return SaxProfiles[static_cast<std::size_t>(saxIndex_)];
}

void TGame::SetSaxIndex(int index) {
    saxIndex_ = index >= 0 && index < static_cast<int>(SaxProfiles.size()) ? index : 2;
}

void TGame::SetRiffDevice(int deviceId) {
    TrackOutputs1.SetActive(false);
    TrackOutputs1.SetDefaultOutputPort(deviceId);
}

void TGame::SetPanel(TGamePanel panel) {
    panel_ = panel;
    if (OnPanel) OnPanel(*this, panel);
}

void TGame::Fail(const std::string& message) {
    if (OnError) OnError(*this, message);
}

void TGame::ResetPlayback() {
    midPlayer.Stop();
    midRiff.SetActive(false);
    TrackOutputs1.SetActive(false);
    midPlayer.Reload();
    midPlayer.Rewind();
    saxMuted_ = false;
    // The player is still: whatever it handed over before stopping is stale.
    mailbox_.Discard();
    if (OnAllKeysOff) OnAllKeysOff(*this);
}

void TGame::StopToPlay() {
    timPlay_->SetEnabled(false);
    timNextRiff_->SetEnabled(false);
    // Detached first, so that stopping the player does not end a pass; a report already handed
    // over is outdated by the new generation.
    midPlayer.SetOnStop(nullptr);
    passGeneration_.fetch_add(1, std::memory_order_acq_rel);
    try {
        MidiOutputPort1.SetActive(false);
    } catch (const std::exception&) {
        // Closing a device reports nothing worth stopping for.
    }
    ResetPlayback();
    fixedRiff_.reset();
    state_ = gsStopped;
    SetPanel(gpIdle);
    if (OnStopped) OnStopped(*this);
}

void TGame::BeginToPlay() {
    fixedRiff_.reset();
    try {
        MidiOutputPort1.SetActive(true);
    } catch (const std::exception& error) {
        Fail(error.what());
        return;
    }
    playRandom();
}

void TGame::PlayRiff(std::int32_t id) {
    StopToPlay();
    try {
        MidiOutputPort1.SetActive(true);
    } catch (const std::exception& error) {
        Fail(error.what());
        return;
    }
    fixedRiff_ = id;
    playRandom();
}

void TGame::SetTempoPercent(int percent) {
    tempoPercent_ = percent;
    midPlayer.SetTempoPercent(percent);
}

void TGame::ForgetRiff(std::int32_t id) {
    if (currentNode_ && currentNode_->ID == id) currentNode_.reset();
}

void TGame::ForgetRiff() {
    currentNode_.reset();
}

void TGame::ClearObservers() {
    OnRiffLoaded = nullptr;
    OnDrawn = nullptr;
    OnPassBegan = nullptr;
    OnPassEnded = nullptr;
    OnPanel = nullptr;
    OnReveal = nullptr;
    OnStopped = nullptr;
    OnKey = nullptr;
    OnAllKeysOff = nullptr;
    OnRiffMissing = nullptr;
    OnError = nullptr;
}

// The drawn riff's record into the song, its sax track given the saxophone's sound. False when the
// game had to stop (and has said why).
bool TGame::LoadCurrentRiff() {
    try {
        std::optional<TRiffRecord> record = riffs_.LoadRiff(currentNode_->ID);
        if (!record) {
            // Deleted elsewhere since the list was filled: the list is stale.
            StopToPlay();
            if (OnRiffMissing) OnRiffMissing(*this);
            return false;
        }
        saxChannel_.store(record->Riff.Channel & 0x0F, std::memory_order_relaxed);
        if (OnRiffLoaded) OnRiffLoaded(*this, *record);
        TMemoryStream stream(std::move(record->Riff.Data));
        midRiff.LoadFromStream(stream);
        midRiff.SetActive(true);
        saxTrack_ = record->Riff.Track;
        if (TMidiTrackStream* track = midRiff.Track(saxTrack_)) track->SetPatch(SaxProfile().Patch);
        pulse_ = AddCountInAndClick(midRiff, record->Riff.Channel & 0x0F, pulseOptions_);
        midPlayer.SetTempoPercent(tempoPercent_);
        TrackOutputs1.SetActive(true);
    } catch (const std::exception& error) {
        // Nothing half loaded stays with the player: the next Play draws again.
        StopToPlay();
        Fail(error.what());
        return false;
    }
    return true;
}

void TGame::playRandom() {
    ResetPlayback();
    state_ = gsStopped;
    const int count = riffs_.RiffCount();
    if (count == 0) {
        StopToPlay();
        return;
    }
    int drawn = -1;
    if (fixedRiff_) {
        for (int i = 0; i < count && drawn < 0; ++i)
            if (riffs_.RiffIdAt(i) == *fixedRiff_) drawn = i;
        if (drawn < 0) {
            // The riff left the list (deleted, or another saxophone chosen).
            StopToPlay();
            return;
        }
    } else {
        drawn = Draw ? Draw(count) : 0;
    }
    if (drawn < 0 || drawn >= count) drawn = 0;
    currentNode_ = riffs_.RiffAt(drawn);
    if (OnDrawn) OnDrawn(*this, *currentNode_);
    if (!LoadCurrentRiff()) return;
    passCount_ = 0;
    state_ = gsPlaying;
    SetPanel(gpDrawn);
    midPlayer.SetPlay(true);
}

void TGame::midPlayerPlay() {
    ++passCount_;
    state_ = gsPlaying;
    passKind_ = saxMuted_ ? pkResponse : (panel_ == gpReveal ? pkReveal : pkCall);
    const std::uint32_t generation = passGeneration_.fetch_add(1, std::memory_order_acq_rel) + 1;
    // Runs on the timer thread at the end of the song: hands the report over and returns.
    midPlayer.SetOnStop([this, generation](void*) { mailbox_.PostStop(generation); });
    if (OnPassBegan) OnPassBegan(*this, passKind_);
}

void TGame::EndOfPass(std::uint32_t generation) {
    if (generation != passGeneration_.load(std::memory_order_acquire)) return;
    if (state_ != gsPlaying) return;
    midPlayerStop();
}

void TGame::Wait(TOneShotTimer& timer, int ms, TGameState state) {
    timer.SetInterval(ms);
    state_ = state;
    timer.SetEnabled(true);
}

void TGame::midPlayerStop() {
    midPlayer.Rewind();
    midPlayer.Reload();
    // The list never shows which riff is playing.
    if (OnPassEnded) OnPassEnded(*this, passKind_);

    switch (passCount_) {
        case 0:
            SetSaxTrackMuted(false);
            SetPanel(gpDrawn);
            Wait(*timPlay_, kWaitMs, gsWaiting);
            return;
        case 1:
            SetSaxTrackMuted(true);
            SetPanel(gpCallDone);
            Wait(*timPlay_, kWaitMs, gsWaiting);
            return;
        case 2:
            if (revealRiff_) {
                SetSaxTrackMuted(false);
                SetPanel(gpReveal);
                if (currentNode_ && OnReveal) OnReveal(*this, *currentNode_);
                Wait(*timPlay_, kRevealWaitMs, gsWaiting);
                return;
            }
            break;
        default:
            break;
    }
    SetSaxTrackMuted(false);
    Wait(*timNextRiff_, kNextRiffPauseMs, gsPausing);
}

void TGame::timPlayTimer() {
    timPlay_->SetEnabled(false);
    state_ = gsPlaying;
    // The count-in leads into the call only: the other passes start where the riff does.
    const bool call = !saxMuted_ && panel_ != gpReveal;
    if (!call && pulse_.CountInTicks > 0) midPlayer.SetPosition(pulse_.CountInTicks);
    midPlayer.SetPlay(true);
}

void TGame::btnReplayClick() {
    passCount_ = 0;
}

void TGame::SetSaxTrackMuted(bool muted) {
    if (TTrackOutput* output = TrackOutputs1.Items(saxTrack_)) {
        output->SetMuted(muted);
        saxMuted_ = muted;
    } else {
        saxMuted_ = false;
    }
}

// Timer thread: two nibbles tested, one note handed over; nothing else.
void TGame::TrackOutputs1Event(const TEventData& data) {
    const std::uint8_t status = data.Status;
    if ((status & 0x0F) != saxChannel_.load(std::memory_order_relaxed)) return;
    switch (status >> 4) {
        case 0x9:
            mailbox_.PostNote(data.Data2 > 0 ? kMsgNoteOn : kMsgNoteOff, data.Data1,
                              TrackOutputs1.EventHeardNs());
            break;
        case 0x8:
            mailbox_.PostNote(kMsgNoteOff, data.Data1, TrackOutputs1.EventHeardNs());
            break;
        default:
            break;
    }
}

void TGame::WM_NoteOn(int note) {
    if (OnKey) OnKey(*this, note + SaxTransposition(), true);
}

void TGame::WM_NoteOff(int note) {
    if (OnKey) OnKey(*this, note + SaxTransposition(), false);
}

void TGame::Keys1NoteOn(int note) {
    try {
        MidiOutputPort1.SetActive(true);
    } catch (const std::exception& error) {
        Fail(error.what());
        return;
    }
    const int sounding = note - SaxTransposition();
    if (sounding < 0 || sounding > 127) return;
    MidiOutputPort1.SendEvent(0xC0, static_cast<std::uint8_t>(SaxProfile().Patch), 0);
    MidiOutputPort1.SendEvent(0x90, static_cast<std::uint8_t>(sounding), 127);
}

void TGame::Keys1NoteOff(int note, int velocity) {
    const int sounding = note - SaxTransposition();
    if (sounding < 0 || sounding > 127) return;
    MidiOutputPort1.SendEvent(0x80, static_cast<std::uint8_t>(sounding),
                              static_cast<std::uint8_t>(velocity & 0x7F));
}

}  // namespace kelvoro

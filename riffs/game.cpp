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
      passTimer_(makeTimer()),
      nextRiffTimer_(makeTimer()) {
    passTimer_->OnTimer = [this] { PlayNextPass(); };
    nextRiffTimer_->OnTimer = [this] { DrawNextRiff(); };
    song_.SetPPQN(180);
    outputs_.SetDefaultOutputPort(kMidiMapper);
    outputs_.SetMidiData(&song_);
    outputs_.SetOnEvent([this](void*, int, TEventData& data) { SaxEvent(data); });
    player_.SetTimerPeriod(1);
    player_.SetTimerResolution(4);
    player_.SetBoostPriority(false);
    player_.SetTrackOutputs(&outputs_);
    player_.SetOnPlay([this](void*) { BeginPass(); });
    keyboardPort_.SetPortId(kMidiMapper);
}

TGame::~TGame() {
    // The timer thread must be done with the game before its parts go.
    ClearObservers();
    Stop();
    outputs_.SetActive(false);
    outputs_.SetOnEvent(nullptr);
    player_.SetOnPlay(nullptr);
}

bool TGame::TrackMuted(int track) const {
    const TTrackOutput* output = outputs_.Items(track);
    return output != nullptr && output->Muted();
}

double TGame::OutputLatencyMs() const {
    TTrackOutput* output = outputs_.Items(0);
    return output != nullptr ? static_cast<double>(output->Port().LatencyNs()) / 1e6 : 0;
}

const TSaxProfile& TGame::SaxProfile() const {
    return SaxProfiles[static_cast<std::size_t>(saxIndex_)];
}

void TGame::SetSaxIndex(int index) {
    saxIndex_ = index >= 0 && index < static_cast<int>(SaxProfiles.size()) ? index : 2;
}

void TGame::SetRiffDevice(int deviceId) {
    outputs_.SetActive(false);
    outputs_.SetDefaultOutputPort(deviceId);
}

void TGame::SetPanel(TGamePanel panel) {
    panel_ = panel;
    if (OnPanel) OnPanel(*this, panel);
}

void TGame::Fail(const std::string& message) {
    if (OnError) OnError(*this, message);
}

void TGame::ResetPlayback() {
    player_.Stop();
    song_.SetActive(false);
    outputs_.SetActive(false);
    player_.Reload();
    player_.Rewind();
    saxMuted_ = false;
    // The player is still: whatever it handed over before stopping is stale.
    mailbox_.Discard();
    if (OnAllKeysOff) OnAllKeysOff(*this);
}

void TGame::Stop() {
    passTimer_->SetEnabled(false);
    nextRiffTimer_->SetEnabled(false);
    // Detached first, so that stopping the player does not end a pass; a report already handed
    // over is outdated by the new generation.
    player_.SetOnStop(nullptr);
    passGeneration_.fetch_add(1, std::memory_order_acq_rel);
    try {
        keyboardPort_.SetActive(false);
    } catch (const std::exception&) {
        // Closing a device reports nothing worth stopping for.
    }
    ResetPlayback();
    fixedRiff_.reset();
    state_ = gsStopped;
    SetPanel(gpIdle);
    if (OnStopped) OnStopped(*this);
}

void TGame::Start() {
    fixedRiff_.reset();
    try {
        keyboardPort_.SetActive(true);
    } catch (const std::exception& error) {
        Fail(error.what());
        return;
    }
    DrawNextRiff();
}

void TGame::PlayRiff(std::int32_t id) {
    Stop();
    try {
        keyboardPort_.SetActive(true);
    } catch (const std::exception& error) {
        Fail(error.what());
        return;
    }
    fixedRiff_ = id;
    DrawNextRiff();
}

void TGame::SetTempoPercent(int percent) {
    tempoPercent_ = percent;
    player_.SetTempoPercent(percent);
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
            Stop();
            if (OnRiffMissing) OnRiffMissing(*this);
            return false;
        }
        saxChannel_.store(record->Riff.Channel & 0x0F, std::memory_order_relaxed);
        if (OnRiffLoaded) OnRiffLoaded(*this, *record);
        TMemoryStream stream(std::move(record->Riff.Data));
        song_.LoadFromStream(stream);
        song_.SetActive(true);
        saxTrack_ = record->Riff.Track;
        if (TMidiTrackStream* track = song_.Track(saxTrack_)) track->SetPatch(SaxProfile().Patch);
        pulse_ = AddCountInAndClick(song_, record->Riff.Channel & 0x0F, pulseOptions_);
        player_.SetTempoPercent(tempoPercent_);
        outputs_.SetActive(true);
    } catch (const std::exception& error) {
        // Nothing half loaded stays with the player: the next Play draws again.
        Stop();
        Fail(error.what());
        return false;
    }
    return true;
}

void TGame::DrawNextRiff() {
    ResetPlayback();
    state_ = gsStopped;
    const int count = riffs_.RiffCount();
    if (count == 0) {
        Stop();
        return;
    }
    int drawn = -1;
    if (fixedRiff_) {
        for (int i = 0; i < count && drawn < 0; ++i)
            if (riffs_.RiffIdAt(i) == *fixedRiff_) drawn = i;
        if (drawn < 0) {
            // The riff left the list (deleted, or another saxophone chosen).
            Stop();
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
    player_.SetPlay(true);
}

void TGame::BeginPass() {
    ++passCount_;
    state_ = gsPlaying;
    passKind_ = saxMuted_ ? pkResponse : (panel_ == gpReveal ? pkReveal : pkCall);
    const std::uint32_t generation = passGeneration_.fetch_add(1, std::memory_order_acq_rel) + 1;
    // Runs on the timer thread at the end of the song: hands the report over and returns.
    player_.SetOnStop([this, generation](void*) { mailbox_.PostStop(generation); });
    if (OnPassBegan) OnPassBegan(*this, passKind_);
}

void TGame::EndOfPass(std::uint32_t generation) {
    if (generation != passGeneration_.load(std::memory_order_acquire)) return;
    if (state_ != gsPlaying) return;
    FinishPass();
}

void TGame::Wait(TOneShotTimer& timer, int ms, TGameState state) {
    timer.SetInterval(ms);
    state_ = state;
    timer.SetEnabled(true);
}

void TGame::FinishPass() {
    player_.Rewind();
    player_.Reload();
    // The list never shows which riff is playing.
    if (OnPassEnded) OnPassEnded(*this, passKind_);

    switch (passCount_) {
        case 0:
            SetSaxTrackMuted(false);
            SetPanel(gpDrawn);
            Wait(*passTimer_, kWaitMs, gsWaiting);
            return;
        case 1:
            SetSaxTrackMuted(true);
            SetPanel(gpCallDone);
            Wait(*passTimer_, kWaitMs, gsWaiting);
            return;
        case 2:
            if (revealRiff_) {
                SetSaxTrackMuted(false);
                SetPanel(gpReveal);
                if (currentNode_ && OnReveal) OnReveal(*this, *currentNode_);
                Wait(*passTimer_, kRevealWaitMs, gsWaiting);
                return;
            }
            break;
        default:
            break;
    }
    SetSaxTrackMuted(false);
    Wait(*nextRiffTimer_, kNextRiffPauseMs, gsPausing);
}

void TGame::PlayNextPass() {
    passTimer_->SetEnabled(false);
    state_ = gsPlaying;
    // The count-in leads into the call only: the other passes start where the riff does.
    const bool call = !saxMuted_ && panel_ != gpReveal;
    if (!call && pulse_.CountInTicks > 0) player_.SetPosition(pulse_.CountInTicks);
    player_.SetPlay(true);
}

void TGame::ReplayRiff() {
    passCount_ = 0;
}

void TGame::SetSaxTrackMuted(bool muted) {
    if (TTrackOutput* output = outputs_.Items(saxTrack_)) {
        output->SetMuted(muted);
        saxMuted_ = muted;
    } else {
        saxMuted_ = false;
    }
}

// Timer thread: two nibbles tested, one note handed over; nothing else.
void TGame::SaxEvent(const TEventData& data) {
    const std::uint8_t status = data.Status;
    if ((status & 0x0F) != saxChannel_.load(std::memory_order_relaxed)) return;
    switch (status >> 4) {
        case 0x9:
            mailbox_.PostNote(data.Data2 > 0 ? kMsgNoteOn : kMsgNoteOff, data.Data1,
                              outputs_.EventHeardNs());
            break;
        case 0x8:
            mailbox_.PostNote(kMsgNoteOff, data.Data1, outputs_.EventHeardNs());
            break;
        default:
            break;
    }
}

void TGame::LightNote(int note) {
    if (OnKey) OnKey(*this, note + SaxTransposition(), true);
}

void TGame::DarkenNote(int note) {
    if (OnKey) OnKey(*this, note + SaxTransposition(), false);
}

void TGame::PlayKeyOn(int note) {
    try {
        keyboardPort_.SetActive(true);
    } catch (const std::exception& error) {
        Fail(error.what());
        return;
    }
    const int sounding = note - SaxTransposition();
    if (sounding < 0 || sounding > 127) return;
    keyboardPort_.SendEvent(0xC0, static_cast<std::uint8_t>(SaxProfile().Patch), 0);
    keyboardPort_.SendEvent(0x90, static_cast<std::uint8_t>(sounding), 127);
}

void TGame::PlayKeyOff(int note, int velocity) {
    const int sounding = note - SaxTransposition();
    if (sounding < 0 || sounding > 127) return;
    keyboardPort_.SendEvent(0x80, static_cast<std::uint8_t>(sounding),
                            static_cast<std::uint8_t>(velocity & 0x7F));
}

}  // namespace kelvoro

/*
 * Keeps one output with its own port per track of the current song while active, and applies calls
 * to all of them. SetMidiData and SetActive rebuild the list under the tick guard; activation
 * opens the ports, then has the first one prepare the presets that ProgramsUsed collects. Each
 * output holds two positions in its track, the next event and the first not sent ahead, which
 * silencing, cancelling and rewinding bring back together.
 */
#include "playback/track_outputs.h"

#include <algorithm>
#include <array>
#include <utility>

#include "playback/tick_guard.h"

namespace kelvoro {

// A function-local static is built at the first call, once even if two threads race for it, so no
// static object elsewhere can meet the guard before it is constructed.
TRecursiveMutex& PlayerTickGuard() {
    static TRecursiveMutex guard;
    return guard;
}

void TTrackOutput::SetMuted(bool muted) {
    TRecursiveLock lock(PlayerTickGuard());
    if (muted == muted_) return;
    if (muted) port_.AllNotesOff();
    muted_ = muted;
    // Muted, its notes sent ahead are gone; unmuted, its notes from now on go out again.
    Unschedule();
}

TTrackOutputs::~TTrackOutputs() {
    // Cleared here, under the lock: left to member destruction, the outputs would go after the
    // guard is released, when a tick may run again.
    TRecursiveLock lock(PlayerTickGuard());
    outputs_.clear();
}

void TTrackOutputs::SetMidiData(TMidiData* song) {
    TRecursiveLock lock(PlayerTickGuard());
    if (song == midiData_) return;
    const bool wasActive = active_;
    // The outputs point to the old song's tracks, so they go before the pointer changes and are
    // built again from the new song if they were active.
    SetActive(false);
    midiData_ = song;
    SetActive(wasActive);
}

void TTrackOutputs::SetActive(bool active) {
    TRecursiveLock lock(PlayerTickGuard());
    if (active == active_) return;
    active_ = active;
    if (!active) {
        outputs_.clear();
        return;
    }
    if (midiData_ == nullptr) return;
    for (int i = 0; i < midiData_->TrackCount(); ++i) {
        outputs_.push_back(std::make_unique<TTrackOutput>(midiData_->Track(i)));
        TMidiOutputPort& port = outputs_.back()->Port();
        port.SetPortId(defaultOutputPort_);
        port.SetActive(true);
    }
    // Every port is on the same device: one preparation serves them all, so that the first pass
    // never waits for a preset and the audio thread never loads one.
    if (!outputs_.empty()) outputs_.front()->Port().PreparePrograms(ProgramsUsed());
}

std::vector<TProgramRef> TTrackOutputs::ProgramsUsed() const {
    std::vector<TProgramRef> programs;
    if (midiData_ == nullptr) return programs;
    const auto add = [&](int channel, int bank, int program) {
        const TProgramRef ref{channel == kDrumChannel ? 128 : bank, program & 0x7F};
        if (std::find(programs.begin(), programs.end(), ref) == programs.end())
            programs.push_back(ref);
    };
    // Banks by channel, from the bank selects anywhere in the song: a program change may meet any
    // of them.
    std::array<std::vector<int>, 16> banks;
    // Bank 0 is in every list, for a channel that selects no bank or plays before its first
    // select.
    for (auto& list : banks) list.push_back(0);
    for (int t = 0; t < midiData_->TrackCount(); ++t) {
        const TMidiTrackStream& track = *midiData_->Track(t);
        for (int e = 0; e < track.EventCount(); ++e) {
            const TEventData& data = track.Event(e)->Data;
            auto& list = banks[static_cast<std::size_t>(data.Status & 0x0F)];
            if ((data.Status & 0xF0) == 0xB0 && data.Data1 == 0 &&
                std::find(list.begin(), list.end(), data.Data2) == list.end())
                list.push_back(data.Data2);
        }
    }
    // Each program is paired with every bank seen on its channel: with a select of bank 8 anywhere
    // on channel 0, program 5 there gives two presets, in banks 0 and 8. On the drum channel both
    // become bank 128 and add keeps one.
    for (int t = 0; t < midiData_->TrackCount(); ++t) {
        const TMidiTrackStream& track = *midiData_->Track(t);
        for (int bank : banks[static_cast<std::size_t>(track.Channel() & 0x0F)])
            add(track.Channel() & 0x0F, bank, track.Patch());
        for (int e = 0; e < track.EventCount(); ++e) {
            const TEventData& data = track.Event(e)->Data;
            if ((data.Status & 0xF0) != 0xC0) continue;
            for (int bank : banks[static_cast<std::size_t>(data.Status & 0x0F)])
                add(data.Status & 0x0F, bank, data.Data1);
        }
    }
    return programs;
}

void TTrackOutputs::SetOnEvent(TOnEvent handler) {
    TRecursiveLock lock(PlayerTickGuard());
    onEvent_ = std::move(handler);
}

TTrackOutput* TTrackOutputs::Items(int index) const {
    if (index < 0 || index >= Count()) return nullptr;
    return outputs_[static_cast<std::size_t>(index)].get();
}

void TTrackOutputs::AllNotesOff() {
    for (auto& output : outputs_) {
        output->Port().AllNotesOff();
        output->Unschedule();
    }
}

void TTrackOutputs::CancelPending() {
    for (auto& output : outputs_) {
        output->Port().CancelPending();
        output->Unschedule();
    }
}

void TTrackOutputs::Retime(std::int64_t pivotNs, double factor) {
    for (auto& output : outputs_) output->Port().Retime(pivotNs, factor);
}

void TTrackOutputs::ResetControllers() {
    for (auto& output : outputs_) output->Port().ResetControllers();
}

void TTrackOutputs::RewindAll() {
    for (auto& output : outputs_) {
        // Both positions go back: ScheduledEvent takes the larger, so a leftover scheduled index
        // of 40 would keep events 0 to 39 from being sent ahead.
        output->SetNextEvent(0);
        output->SetScheduledEvent(0);
    }
}

void TTrackOutputs::SendPatches() {
    for (auto& output : outputs_) {
        const TMidiTrackStream* track = output->Track();
        output->Port().SetPatch(track->Patch(), track->Channel());
    }
}

}  // namespace kelvoro

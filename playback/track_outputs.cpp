#include "playback/track_outputs.h"

#include <utility>

#include "playback/tick_guard.h"

namespace kelvoro {

std::recursive_mutex& PlayerTickGuard() {
    static std::recursive_mutex guard;
    return guard;
}

void TTrackOutput::SetMuted(bool muted) {
    std::lock_guard<std::recursive_mutex> lock(PlayerTickGuard());
    if (muted == muted_) return;
    if (muted) port_.AllNotesOff();
    muted_ = muted;
}

TTrackOutputs::~TTrackOutputs() {
    std::lock_guard<std::recursive_mutex> lock(PlayerTickGuard());
    outputs_.clear();
}

void TTrackOutputs::SetMidiData(TMidiData* song) {
    std::lock_guard<std::recursive_mutex> lock(PlayerTickGuard());
    if (song == midiData_) return;
    const bool wasActive = active_;
    SetActive(false);
    midiData_ = song;
    SetActive(wasActive);
}

void TTrackOutputs::SetActive(bool active) {
    std::lock_guard<std::recursive_mutex> lock(PlayerTickGuard());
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
}

void TTrackOutputs::SetOnEvent(TOnEvent handler) {
    std::lock_guard<std::recursive_mutex> lock(PlayerTickGuard());
    onEvent_ = std::move(handler);
}

TTrackOutput* TTrackOutputs::Items(int index) const {
    if (index < 0 || index >= Count()) return nullptr;
    return outputs_[static_cast<std::size_t>(index)].get();
}

void TTrackOutputs::AllNotesOff() {
    for (auto& output : outputs_) output->Port().AllNotesOff();
}

void TTrackOutputs::ResetControllers() {
    for (auto& output : outputs_) output->Port().ResetControllers();
}

void TTrackOutputs::RewindAll() {
    for (auto& output : outputs_) output->SetNextEvent(0);
}

void TTrackOutputs::SendPatches() {
    for (auto& output : outputs_) {
        const TMidiTrackStream* track = output->Track();
        output->Port().SetPatch(track->Patch(), track->Channel());
    }
}

}  // namespace kelvoro

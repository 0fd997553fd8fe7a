/*
 * Stands between the game and the practice history: it replaces the game's draw function, sets the
 * tempo as each riff loads, and turns finished responses into recorded passes. RiffLoaded fixes
 * the current riff that later marks and listener counts are credited to, so it has to come before
 * them. A response ends either in a request for the player's mark or in a call to Heard, and both
 * go through Record.
 */
#include "practice/practice_session.h"

#include <algorithm>
#include <utility>

#include "base/windows1252.h"
#include "practice/riff_key.h"
#include "practice/tempo_ladder.h"

namespace kelvoro {

TPracticeSession::TPracticeSession(TGame& game, TRiffSource& riffs, TPracticeHistory& history)
    : game_(game), riffs_(riffs), history_(history), random_(std::random_device{}()) {
    // Kept for "Random": the game's draw as the game makes it.
    uniformDraw_ = std::move(game_.Draw);
    // The lambda holds this session's address, so the game must outlive the session, whose
    // destructor puts the earlier draw back.
    game_.Draw = [this](int count) { return DrawFrom(count); };
}

TPracticeSession::~TPracticeSession() {
    game_.Draw = std::move(uniformDraw_);
}

void TPracticeSession::SetSettings(const TPracticeSettings& settings) {
    settings_ = settings;
    settings_.TempoPercent = SnapTempoPercent(settings_.TempoPercent);
    settings_.LadderRange = SnapLadder(settings_.LadderRange);
    game_.SetPulse({settings_.CountIn, settings_.Click});
    int tempo = settings_.TempoPercent;
    // With a riff loaded, its own rung decides the tempo; without one, rung 0 stands for a riff
    // the ladder has not met.
    if (settings_.Ladder && current_) {
        const TRiffStatsTable::TEntry* entry = history_.Stats().Find(current_->Id);
        tempo = LadderTempo(entry != nullptr ? entry->Stats.Rung : 0, settings_.LadderRange);
    } else if (settings_.Ladder) {
        tempo = LadderTempo(0, settings_.LadderRange);
    }
    SetTempo(tempo);
}

void TPracticeSession::SetCollection(const std::string& path, int sax) {
    collection_ = path.empty() ? std::string() : CollectionIdentity(path);
    sax_ = sax;
    // Marks and counts that arrive before the next RiffLoaded find no current riff and are
    // dropped, rather than credited to the new collection.
    current_.reset();
    previous_.reset();
    WantMark(false);
    if (!collection_.empty()) history_.SelectRiffs(collection_, sax);
}

void TPracticeSession::FocusOn(std::vector<std::int32_t> ids) {
    focus_ = std::move(ids);
}

int TPracticeSession::DrawFrom(int count) {
    if (settings_.Order == poRandom && focus_.empty())
        return uniformDraw_ ? uniformDraw_(count) : 0;
    ids_.clear();
    positions_.clear();
    for (int i = 0; i < count; ++i) {
        const std::int32_t id = riffs_.RiffIdAt(i);
        if (!focus_.empty() && std::find(focus_.begin(), focus_.end(), id) == focus_.end())
            continue;
        // The two vectors run in parallel. With focus 7 and 9 over listed IDs 5, 7, 8, 9 the
        // positions are 1 and 3, so a drawn index of 1 gives the game position 3.
        ids_.push_back(id);
        positions_.push_back(i);
    }
    // None of the focused riffs is listed any more (deleted, or another saxophone): all are.
    if (ids_.empty()) {
        focus_.clear();
        return DrawFrom(count);
    }
    const int drawn =
        DrawPosition(settings_.Order, ids_, history_.Stats(), previous_, PracticeNowMs(), random_);
    return drawn < 0 ? 0 : positions_[static_cast<std::size_t>(drawn)];
}

void TPracticeSession::RiffLoaded(const TRiffRecord& riff) {
    current_ = TCurrentRiff{riff.ID, Windows1252ToUtf8(riff.Riff.Name), RiffHash(riff.Riff.Data)};
    // Remembered apart from the current riff so that the next weighted draw can leave this one
    // out.
    previous_ = riff.ID;
    const TRiffStats stats = history_.RiffLoaded(riff.ID, current_->Hash);
    SetTempo(settings_.Ladder ? LadderTempo(stats.Rung, settings_.LadderRange)
                              : settings_.TempoPercent);
}

void TPracticeSession::PassBegan(TPassKind kind) {
    // A new riff's call, or the same riff's call again: the last answer went unmarked.
    if (kind == pkCall) WantMark(false);
}

void TPracticeSession::PassEnded(TPassKind kind) {
    if (kind != pkResponse || !current_) return;
    // While the microphone listens, the listener's verdicts come instead (Heard).
    if (!listening_) WantMark(true);
}

void TPracticeSession::Stopped() {
    WantMark(false);
    // The current riff stays, so counts the listener delivers after the stop are still recorded.
    focus_.clear();
}

void TPracticeSession::Mark(TPassMark mark) {
    // The first mark clears the flag, so a second press for the same pass records nothing.
    if (!awaitingMark_ || !current_) return;
    TPracticePass pass;
    pass.Mark = mark;
    Record(std::move(pass));
    WantMark(false);
}

void TPracticeSession::Heard(const TListenCounts& counts) {
    // The awaiting flag is not asked for here, because PassEnded leaves it unset while listening.
    if (!current_) return;
    TPracticePass pass;
    pass.Heard = counts;
    Record(std::move(pass));
    WantMark(false);
}

void TPracticeSession::Record(TPracticePass pass) {
    pass.Collection = collection_;
    pass.RiffId = current_->Id;
    pass.Hash = current_->Hash;
    pass.RiffName = current_->Name;
    pass.Sax = sax_;
    pass.TempoPercent = currentTempo_;
    if (settings_.Ladder) pass.Ladder = settings_.LadderRange;
    pass.TimeMs = PracticeNowMs();
    // The tempo is not touched here: a rung earned by this pass takes effect at the next
    // RiffLoaded or SetSettings.
    history_.Record(pass);
    if (OnRecorded) OnRecorded(*this, pass);
}

void TPracticeSession::SetTempo(int percent) {
    currentTempo_ = percent;
    game_.SetTempoPercent(percent);
    if (OnTempo) OnTempo(*this, percent);
}

void TPracticeSession::WantMark(bool wanted) {
    // Handlers hear changes only; repeated calls with the same value are silent.
    if (awaitingMark_ == wanted) return;
    awaitingMark_ = wanted;
    if (OnMarkWanted) OnMarkWanted(*this, wanted);
}

}  // namespace kelvoro

#pragma once
// One response pass as the practice history records it, and what the history keeps of each riff
// on each saxophone to choose the next riff and its tempo. Qt-free; plain values.

#include <cstdint>
#include <optional>
#include <string>

#include "practice/riff_key.h"
#include "practice/tempo_ladder.h"

namespace kelvoro {

// What the listener heard in the answer, note by note against the riff's sax part.
struct TListenCounts {
    int Notes = 0;  // notes the sax part asks for
    int Right = 0;
    int Wrong = 0;
    int Early = 0;
    int Late = 0;
    int Missed = 0;
    double MeanOnsetMs = 0;  // mean onset error, early negative
    double MeanCents = 0;    // mean pitch error
};

// A clean answer: every note played at its pitch, none missed, and at most one in ten off the beat.
// Stricter would hold a player back on the ladder for one pushed note in a long phrase.
bool IsCleanAnswer(const TListenCounts& heard);

// The player's own verdict, when the microphone was off.
enum TPassMark { pmMissed = 0, pmGotIt = 1 };

struct TPracticePass {
    std::string Collection;  // CollectionIdentity of the collection the riff was played from
    std::int32_t RiffId = 0;
    TRiffHash Hash{};
    std::string RiffName;
    int Sax = 0;  // index into SaxProfiles
    int TempoPercent = kTempoDefaultPercent;
    std::optional<TListenCounts> Heard;  // set when the microphone was on
    TPassMark Mark = pmMissed;           // used when Heard is empty
    std::optional<TTempoLadder> Ladder;  // set when the pass was played on the ladder
    std::int64_t TimeMs = 0;             // when the pass ended, ms since 1970 (UTC)

    bool Clean() const { return Heard ? IsCleanAnswer(*Heard) : Mark == pmGotIt; }
};

// Milliseconds since 1970, UTC, now.
std::int64_t PracticeNowMs();
// The local calendar day of a moment, as days since 1970-01-01: how passes are counted per day.
std::int32_t LocalDay(std::int64_t timeMs);

// What the history knows of one riff on one saxophone.
struct TRiffStats {
    static constexpr int kTopBox = 5;
    static constexpr int kRecentSize = 8;

    int Tries = 0;
    // The Leitner box: clean answers in a row, at most kTopBox; a miss sends the riff back to 0.
    int Box = 0;
    std::int64_t LastTimeMs = 0;
    bool LastClean = false;
    int Rung = 0;             // the ladder's tempo for the next pass; 0 before the ladder met it
    int FullTempoStreak = 0;  // clean answers in a row at 100 % or faster
    std::int64_t MasteredTimeMs = 0;  // when the streak first reached 2; 0 while not mastered
    std::uint32_t Recent = 0;         // the last kRecentSize outcomes, bit 0 the latest, 1 clean
    int RecentCount = 0;
    int BestCleanTempo = 0;  // the fastest tempo answered clean

    bool Mastered() const { return MasteredTimeMs != 0; }
    int RecentClean() const;

    bool operator==(const TRiffStats&) const = default;
};

// The stats after one more pass.
TRiffStats NextRiffStats(TRiffStats stats, const TPracticePass& pass);

}  // namespace kelvoro

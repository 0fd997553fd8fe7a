// Play's riff load: locate the drawn riff's record by ID, read its MIDI bytes and load the song, as
// the game does, against the way the window did it before the riff records had one reader (the
// blob through a stream of the caller's, then copied into a vector, then into the song's stream).
// Both run in the same process on the same collection, alternating, so the machine's state is
// shared. The same load with the count-in and the click added (what Play does with both on) runs in
// the same rounds, against the plain load as its peer. Usage: bench_riff_load [COLLECTION.kvr]
// [ROUNDS]; without a collection it makes one of 1,000 riffs of the size of the starter riffs.

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/memory_stream.h"
#include "midi/midi_data.h"
#include "riffs/pulse.h"
#include "riffs/riff_collection.h"
#include "tests/bench/bench_stats.h"
#include "tests/riffs/riff_fixtures.h"

namespace {

using namespace kelvoro;
using namespace kelvoro::test;
using kelvoro::bench::MonotonicNs;
using kelvoro::bench::Percentile;

// What the loads read besides the bytes, kept so that no read is optimised away.
int fieldSink = 0;

// The load as the game does it now: one reader of riff records, the bytes moved into the song's
// stream.
std::size_t LoadNow(TKvrTable& cursor, std::int32_t id, TMidiData& song) {
    std::optional<TRiffRecord> record = LocateRiffRecord(cursor, id);
    fieldSink += record->Riff.Channel + record->Riff.Track;
    TMemoryStream stream(std::move(record->Riff.Data));
    song.LoadFromStream(stream);
    song.SetActive(true);
    return stream.Size();
}

// The load of Play with the count-in and the click on.
std::size_t LoadWithPulse(TKvrTable& cursor, std::int32_t id, TMidiData& song) {
    std::optional<TRiffRecord> record = LocateRiffRecord(cursor, id);
    const int saxChannel = record->Riff.Channel;
    TMemoryStream stream(std::move(record->Riff.Data));
    song.LoadFromStream(stream);
    song.SetActive(true);
    fieldSink += AddCountInAndClick(song, saxChannel, {true, true}).Track;
    return stream.Size();
}

// The load as the window did it before.
std::size_t LoadBefore(TKvrTable& cursor, std::int32_t id, TMidiData& song) {
    cursor.Locate("ID", TKvrVariant(std::int64_t{id}), 0);
    TMemoryStream blob;
    cursor.FieldByName("FDATA").SaveToStream(blob);
    std::vector<std::uint8_t> bytes = blob.Bytes();
    fieldSink += cursor.FieldByName("FCHANNEL").AsInteger();
    TMemoryStream stream(std::move(bytes));
    song.LoadFromStream(stream);
    song.SetActive(true);
    fieldSink += cursor.FieldByName("FTRACK").AsInteger();
    return stream.Size();
}

}  // namespace

int main(int argc, char** argv) {
    std::string path = argc > 1 ? argv[1] : "";
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5000;
    std::string made;
    if (path.empty()) {
        made = "/tmp/bench_riff_load_" + std::to_string(getpid()) + ".kvr";
        std::vector<TRiffImport> riffs;
        TRiffSpec spec;
        spec.Notes.clear();
        for (int i = 0; i < 24; ++i) spec.Notes.push_back(60 + i % 12);  // about a starter riff
        for (int i = 0; i < 1000; ++i)
            riffs.push_back(StoredRiff("Riff " + std::to_string(i), spec));
        MakeCollectionWith(made, riffs);
        path = made;
    }
    TKvrTable cursor;
    OpenRiffTable(cursor, path);
    std::vector<std::int32_t> ids;
    for (cursor.First(); !cursor.Eof(); cursor.Next())
        ids.push_back(ReadRiffRecord(cursor, false).ID);
    std::mt19937 random(11);
    std::vector<double> now;
    std::vector<double> before;
    std::vector<double> pulsed;
    std::size_t bytes = 0;
    TMidiData song;
    for (int round = 0; round < rounds; ++round) {
        const std::int32_t id = ids[random() % ids.size()];
        for (int which = 0; which < 3; ++which) {
            const int load = (round + which) % 3;
            song.SetActive(false);
            const std::int64_t start = MonotonicNs();
            bytes += load == 0   ? LoadNow(cursor, id, song)
                     : load == 1 ? LoadBefore(cursor, id, song)
                                 : LoadWithPulse(cursor, id, song);
            const double ms = static_cast<double>(MonotonicNs() - start) / 1e6;
            (load == 0 ? now : load == 1 ? before : pulsed).push_back(ms);
        }
    }
    std::printf(
        "riff load (locate, read, load the song) on %zu riffs, %d rounds, %zu bytes read (%d)\n",
        ids.size(), rounds, bytes, fieldSink);
    std::printf("  one reader, bytes moved:      p50 %.4f ms  p99 %.4f ms\n", Percentile(now, 0.5),
                Percentile(now, 0.99));
    std::printf("  before (stream, vector copy): p50 %.4f ms  p99 %.4f ms\n",
                Percentile(before, 0.5), Percentile(before, 0.99));
    std::printf("  with count-in and click:      p50 %.4f ms  p99 %.4f ms  (p50 %.2f x the load)\n",
                Percentile(pulsed, 0.5), Percentile(pulsed, 0.99),
                Percentile(pulsed, 0.5) / Percentile(now, 0.5));
    if (!made.empty()) std::filesystem::remove(made);
    return 0;
}

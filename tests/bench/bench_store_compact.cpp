// Packing a collection against SQLite's VACUUM, in the same run, on the same data: 10,000 riffs of
// 1-12 KB of MIDI-like bytes, then every other riff deleted and a quarter of all riffs given a new,
// larger blob (1.5 to 2 times the size). Both hold the same table (integer key, name, four small
// integers, the zlib-compressed blob, as our collection stores it). Both copy stored values as they
// are, without recompressing, and both sync their result: our pack syncs the new file and the
// folder, SQLite runs with its default synchronous setting. Prints the time of one pack and one
// VACUUM (best of three, each on a fresh copy of the prepared file), the file sizes before and
// after, and the live data the packed files should come down to.
//
//   bench_store_compact [folder] [riffs]
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "riffs/riff_collection.h"
#include "store/blob_form.h"
#include "store/kvr_table.h"

namespace {

using namespace kelvoro;
using Clock = std::chrono::steady_clock;

std::vector<std::uint8_t> MidiLike(std::mt19937& random, std::size_t size) {
    std::uniform_int_distribution<int> note(48, 84), delta(0, 48), velocity(60, 110);
    std::vector<std::uint8_t> data = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, 2, 0, 96};
    while (data.size() < size) {
        data.push_back(static_cast<std::uint8_t>(delta(random)));
        data.push_back(random() % 2 ? 0x90 : 0x80);
        data.push_back(static_cast<std::uint8_t>(note(random)));
        data.push_back(static_cast<std::uint8_t>(velocity(random)));
    }
    data.resize(size);
    return data;
}

std::vector<std::uint8_t> Compressed(const std::vector<std::uint8_t>& plain) {
    TMemoryStream source(plain), dest;
    CompressBlob(source, dest, 1);
    return dest.Bytes();
}

void Check(int rc, sqlite3* db) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
        std::exit(1);
    }
}

double Seconds(const std::function<void()>& f) {
    auto t = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - t).count();
}

struct TRiff {
    std::string Name;
    std::int16_t Small[4];
    std::vector<std::uint8_t> Data;
};

}  // namespace

int main(int argc, char** argv) {
    const std::string folder = argc > 1 ? argv[1] : std::filesystem::temp_directory_path().string();
    const int count = argc > 2 ? std::atoi(argv[2]) : 10000;
    const std::string ours = folder + "/bench_compact.kvr";
    const std::string oursPrepared = ours + ".prepared";
    const std::string theirs = folder + "/bench_compact.sqlite";
    const std::string theirsPrepared = theirs + ".prepared";
    for (const auto& p : {ours, oursPrepared, theirs, theirsPrepared}) std::filesystem::remove(p);

    std::mt19937 random(42);
    std::uniform_int_distribution<std::size_t> size(1024, 12 * 1024);
    std::vector<TRiff> riffs(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        TRiff& r = riffs[static_cast<std::size_t>(i)];
        r.Name = "Riff " + std::to_string(i + 1) + " in B flat";
        for (auto& s : r.Small) s = static_cast<std::int16_t>(40 + random() % 40);
        r.Data = MidiLike(random, size(random));
    }
    // Every other riff deleted (even IDs); a quarter of all riffs (every odd ID whose half is odd:
    // 1, 5, 9, ...) gets a larger blob.
    auto deleted = [](int id) { return id % 2 == 0; };
    auto rewritten = [](int id) { return id % 4 == 1; };
    std::vector<std::vector<std::uint8_t>> larger(static_cast<std::size_t>(count));
    std::size_t liveStored = 0;
    for (int id = 1; id <= count; ++id) {
        auto& slot = larger[static_cast<std::size_t>(id - 1)];
        if (rewritten(id)) {
            const auto& old = riffs[static_cast<std::size_t>(id - 1)].Data;
            slot = MidiLike(random, old.size() + old.size() / 2 + random() % (old.size() / 2 + 1));
        }
        if (!deleted(id))
            liveStored +=
                Compressed(rewritten(id) ? slot : riffs[static_cast<std::size_t>(id - 1)].Data)
                    .size();
    }

    // ---- our collection, prepared through the cursor as the application writes it
    if (!CreateCollection(oursPrepared)) return 1;
    {
        TKvrTable table;
        table.SetDatabaseName(oursPrepared);
        table.SetTableName("tblMidi");
        table.Open();
        // Preparing is not measured: no sync points, one flush at the end.
        table.Database()->FileIO()->SyncWrites = false;
        for (const auto& r : riffs) {
            table.Append();
            table.FieldByName("FNAME").SetAsString(r.Name);
            table.FieldByName("FHIGH").SetAsInteger(r.Small[0]);
            table.FieldByName("FLOW").SetAsInteger(r.Small[1]);
            table.FieldByName("FTRACK").SetAsInteger(r.Small[2]);
            table.FieldByName("FCHANNEL").SetAsInteger(r.Small[3]);
            TMemoryStream data(r.Data);
            table.FieldByName("FDATA").LoadFromStream(data);
            table.Post();
        }
        for (int id = 1; id <= count; ++id) {
            if (!deleted(id) && !rewritten(id)) continue;
            if (!table.Locate("ID", TKvrVariant(std::int64_t{id}), 0)) return 1;
            if (deleted(id)) {
                table.Delete();
                continue;
            }
            table.Edit();
            TMemoryStream data(larger[static_cast<std::size_t>(id - 1)]);
            table.FieldByName("FDATA").LoadFromStream(data);
            table.Post();
        }
        table.Database()->Flush();
    }

    // ---- the same in SQLite
    {
        sqlite3* db = nullptr;
        Check(sqlite3_open(theirsPrepared.c_str(), &db), db);
        Check(sqlite3_exec(db,
                           "CREATE TABLE tblMidi(ID INTEGER PRIMARY KEY, FNAME TEXT, FHIGH "
                           "INTEGER, FLOW INTEGER, "
                           "FTRACK INTEGER, FCHANNEL INTEGER, FDATA BLOB); BEGIN",
                           nullptr, nullptr, nullptr),
              db);
        sqlite3_stmt* insert = nullptr;
        Check(sqlite3_prepare_v2(db, "INSERT INTO tblMidi VALUES(?,?,?,?,?,?,?)", -1, &insert,
                                 nullptr),
              db);
        for (int id = 1; id <= count; ++id) {
            const TRiff& r = riffs[static_cast<std::size_t>(id - 1)];
            const auto blob = Compressed(r.Data);
            sqlite3_bind_int(insert, 1, id);
            sqlite3_bind_text(insert, 2, r.Name.c_str(), -1, SQLITE_TRANSIENT);
            for (int k = 0; k < 4; ++k) sqlite3_bind_int(insert, 3 + k, r.Small[k]);
            sqlite3_bind_blob(insert, 7, blob.data(), static_cast<int>(blob.size()),
                              SQLITE_TRANSIENT);
            Check(sqlite3_step(insert), db);
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        Check(sqlite3_exec(db, "COMMIT; BEGIN; DELETE FROM tblMidi WHERE ID % 2 = 0", nullptr,
                           nullptr, nullptr),
              db);
        sqlite3_stmt* update = nullptr;
        Check(sqlite3_prepare_v2(db, "UPDATE tblMidi SET FDATA = ? WHERE ID = ?", -1, &update,
                                 nullptr),
              db);
        for (int id = 1; id <= count; ++id) {
            if (!rewritten(id)) continue;
            const auto blob = Compressed(larger[static_cast<std::size_t>(id - 1)]);
            sqlite3_bind_blob(update, 1, blob.data(), static_cast<int>(blob.size()),
                              SQLITE_TRANSIENT);
            sqlite3_bind_int(update, 2, id);
            Check(sqlite3_step(update), db);
            sqlite3_reset(update);
        }
        sqlite3_finalize(update);
        Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
        sqlite3_close(db);
    }

    // ---- packing, best of three, each from the prepared file
    const auto oursBefore = std::filesystem::file_size(oursPrepared);
    const auto theirsBefore = std::filesystem::file_size(theirsPrepared);
    double oursTime = 1e9, theirsTime = 1e9;
    for (int run = 0; run < 3; ++run) {
        std::filesystem::copy_file(oursPrepared, ours,
                                   std::filesystem::copy_options::overwrite_existing);
        oursTime = std::min(oursTime, Seconds([&] {
                                TKvrDatabase database;
                                database.SetDatabaseName(ours);
                                if (!database.Compact()) std::exit(1);
                            }));
        std::filesystem::copy_file(theirsPrepared, theirs,
                                   std::filesystem::copy_options::overwrite_existing);
        theirsTime = std::min(theirsTime, Seconds([&] {
                                  sqlite3* db = nullptr;
                                  Check(sqlite3_open(theirs.c_str(), &db), db);
                                  Check(sqlite3_exec(db, "VACUUM", nullptr, nullptr, nullptr), db);
                                  sqlite3_close(db);
                              }));
    }
    const auto oursAfter = std::filesystem::file_size(ours);
    const auto theirsAfter = std::filesystem::file_size(theirs);

    // The live records, checked after the pack: every odd ID, with its newest blob.
    {
        TKvrTable table;
        table.SetDatabaseName(ours);
        table.SetTableName("tblMidi");
        table.Open();
        if (table.RecordCount() != count - count / 2) return 1;
        for (int id = 1; id <= count; id += 2) {
            if (!table.Locate("ID", TKvrVariant(std::int64_t{id}), 0)) return 1;
            TMemoryStream data;
            table.FieldByName("FDATA").SaveToStream(data);
            const auto& expected = rewritten(id) ? larger[static_cast<std::size_t>(id - 1)]
                                                 : riffs[static_cast<std::size_t>(id - 1)].Data;
            if (data.Bytes() != expected) return 1;
        }
    }

    const int live = count - count / 2;
    std::printf("riffs %d, deleted %d, rewritten larger %d, live compressed blob bytes %zu\n",
                count, count / 2, (count + 3) / 4, liveStored);
    std::printf(
        "ours:   pack %.3f s, file %ju -> %ju bytes (%.1f%% of before), live data %.1f%% of the "
        "packed file\n",
        oursTime, static_cast<std::uintmax_t>(oursBefore), static_cast<std::uintmax_t>(oursAfter),
        100.0 * static_cast<double>(oursAfter) / static_cast<double>(oursBefore),
        100.0 * static_cast<double>(liveStored) / static_cast<double>(oursAfter));
    std::printf(
        "sqlite: VACUUM %.3f s, file %ju -> %ju bytes (%.1f%% of before), live data %.1f%% of the "
        "packed file\n",
        theirsTime, static_cast<std::uintmax_t>(theirsBefore),
        static_cast<std::uintmax_t>(theirsAfter),
        100.0 * static_cast<double>(theirsAfter) / static_cast<double>(theirsBefore),
        100.0 * static_cast<double>(liveStored) / static_cast<double>(theirsAfter));
    std::printf("ratio ours / sqlite: time %.2f, packed size %.3f (%d live records)\n",
                oursTime / theirsTime,
                static_cast<double>(oursAfter) / static_cast<double>(theirsAfter), live);
    for (const auto& p : {ours, oursPrepared, theirs, theirsPrepared}) std::filesystem::remove(p);
    return 0;
}

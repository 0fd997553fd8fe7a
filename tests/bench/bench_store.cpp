// Collection store against SQLite, in the same run, on 10,000 riffs of 1-20 KB of MIDI-like data:
// appending every riff, opening and walking every record's fixed fields in key order, locating
// 10,000 random IDs and reading their blobs, and the file size. SQLite holds the same table
// (integer primary key, the name, four small integers, the zlib-compressed blob) with its default
// journal. For these figures both sides leave flushing to the system (our SyncWrites off, SQLite's
// synchronous=OFF); each append is its own transaction on both sides.
//
// Then durable appends of the first [durable] riffs: ours with its sync points (every append on the
// device when it returns) against SQLite with synchronous=FULL and synchronous=OFF, once with every
// riff its own transaction and once in batches of 100 (our TKvrBatch, SQLite's BEGIN/COMMIT); best
// of three runs each, taking turns, as device flushes on a shared machine vary a lot.
// Prints each figure and the ratio ours / SQLite (below 1: we are ahead).
//
//   bench_store [folder] [riffs] [durable]
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "riffs/riff_collection.h"
#include "store/kvr_table_io.h"

namespace {

using namespace kelvoro;
using Clock = std::chrono::steady_clock;

struct TRiffData {
    std::string Name;
    std::int16_t Small[4];
    std::vector<std::uint8_t> Data;
};

std::vector<TRiffData> MakeRiffs(int count) {
    std::mt19937 random(42);
    std::uniform_int_distribution<int> size(1024, 20 * 1024), note(48, 84), delta(0, 48),
        velocity(60, 110);
    std::vector<TRiffData> riffs;
    for (int i = 0; i < count; ++i) {
        TRiffData r;
        r.Name = "Riff " + std::to_string(i) + " in B flat";
        for (int k = 0; k < 4; ++k) r.Small[k] = static_cast<std::int16_t>(40 + random() % 40);
        r.Data = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, 2, 0, 96};
        const std::size_t n = static_cast<std::size_t>(size(random));
        while (r.Data.size() < n) {
            r.Data.push_back(static_cast<std::uint8_t>(delta(random)));
            r.Data.push_back(random() % 2 ? 0x90 : 0x80);
            r.Data.push_back(static_cast<std::uint8_t>(note(random)));
            r.Data.push_back(static_cast<std::uint8_t>(velocity(random)));
        }
        r.Data.resize(n);
        riffs.push_back(std::move(r));
    }
    return riffs;
}

double Seconds(const std::function<void()>& f) {
    auto t = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Best of several runs: the machine is shared, the minimum is the least disturbed figure.
double Best(int runs, const std::function<void()>& f) {
    double best = 1e9;
    for (int i = 0; i < runs; ++i) best = std::min(best, Seconds(f));
    return best;
}

void Check(int rc, sqlite3* db, int expected = SQLITE_OK) {
    if (rc != expected) {
        std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
        std::exit(1);
    }
}

void CreateOurs(const std::string& path) {
    if (!CreateCollection(path)) std::exit(1);
}

// Our store: field buffers in the tblMidi layout.
struct TBuffers {
    explicit TBuffers(TKvrFileIO& io) {
        buffers.AddOwned(ftAutoInc, 4);
        buffers.AddOwned(ftString, 51);
        for (int i = 0; i < 4; ++i) buffers.AddOwned(ftSmallint, 2);
        buffers.AddOwned(ftBlob, 0).Blob->Loader = [&io](TOptimBlobStream& s, TMemoryStream& dest) {
            io.ReadStoredValue(dest, s.BlobRefPos(), s.Compressed(), s.Encrypted(), true,
                               kvr::kBlobRefSize);
        };
    }
    TFieldBuffers buffers;
};

// Appends riffs to a new collection at path; sync: our sync points on; batch: riffs per batch
// (1: none).
void AppendOurs(const std::string& path, const std::vector<TRiffData>& riffs, bool sync,
                std::size_t batch) {
    std::filesystem::remove(path);
    CreateOurs(path);
    TKvrFileIO io;
    io.Open(path, mtDisk, false, false);
    io.SyncWrites = sync;
    TKvrTableIO table(io, "tblMidi");
    table.Open();
    TBuffers b(io);
    std::unique_ptr<TKvrBatch> open;
    for (std::size_t i = 0; i < riffs.size(); ++i) {
        const auto& r = riffs[i];
        if (batch > 1 && i % batch == 0) open = std::make_unique<TKvrBatch>(io);
        PutI32(b.buffers.Items(0).Buffer, 0);
        std::memset(b.buffers.Items(1).Buffer, 0, 51);
        std::memcpy(b.buffers.Items(1).Buffer, r.Name.data(), r.Name.size());
        for (int k = 0; k < 4; ++k) std::memcpy(b.buffers.Items(2 + k).Buffer, &r.Small[k], 2);
        b.buffers.Items(6).Blob->Assign(TMemoryStream(r.Data));
        table.AppendRecord(b.buffers, false, {});
        if (open && (i + 1) % batch == 0) {
            open->Commit();
            open.reset();
        }
    }
    if (open) open->Commit();
}

// The same table in SQLite with the given synchronous setting; batch: inserts per transaction.
void AppendSqlite(const std::string& path, const std::vector<TRiffData>& riffs,
                  const char* synchronous, std::size_t batch) {
    std::filesystem::remove(path);
    std::filesystem::remove(path + "-journal");
    sqlite3* db = nullptr;
    Check(sqlite3_open(path.c_str(), &db), db);
    Check(sqlite3_exec(db, (std::string("PRAGMA synchronous=") + synchronous).c_str(), nullptr,
                       nullptr, nullptr),
          db);
    Check(sqlite3_exec(db,
                       "CREATE TABLE tblMidi(ID INTEGER PRIMARY KEY, FNAME TEXT, FHIGH "
                       "INTEGER, FLOW INTEGER,"
                       " FTRACK INTEGER, FCHANNEL INTEGER, FDATA BLOB)",
                       nullptr, nullptr, nullptr),
          db);
    sqlite3_stmt* insert = nullptr;
    Check(sqlite3_prepare_v2(
              db, "INSERT INTO tblMidi(FNAME,FHIGH,FLOW,FTRACK,FCHANNEL,FDATA) VALUES(?,?,?,?,?,?)",
              -1, &insert, nullptr),
          db);
    TMemoryStream packed;
    for (std::size_t i = 0; i < riffs.size(); ++i) {
        const auto& r = riffs[i];
        if (batch > 1 && i % batch == 0)
            Check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
        CompressBlob(TMemoryStream(r.Data), packed);
        sqlite3_bind_text(insert, 1, r.Name.c_str(), static_cast<int>(r.Name.size()),
                          SQLITE_STATIC);
        for (int k = 0; k < 4; ++k) sqlite3_bind_int(insert, 2 + k, r.Small[k]);
        sqlite3_bind_blob(insert, 6, packed.Data(), static_cast<int>(packed.Size()), SQLITE_STATIC);
        Check(sqlite3_step(insert), db, SQLITE_DONE);
        sqlite3_reset(insert);
        if (batch > 1 && ((i + 1) % batch == 0 || i + 1 == riffs.size()))
            Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    }
    sqlite3_finalize(insert);
    sqlite3_close(db);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string folder = argc > 1 ? argv[1] : std::filesystem::temp_directory_path().string();
    const int count = argc > 2 ? std::atoi(argv[2]) : 10000;
    const int durable = std::min(count, argc > 3 ? std::atoi(argv[3]) : 500);
    const std::string ours = folder + "/bench_store.kvr";
    const std::string theirs = folder + "/bench_store.sqlite";
    std::filesystem::remove(ours);
    std::filesystem::remove(theirs);
    std::filesystem::remove(theirs + "-journal");

    const std::vector<TRiffData> riffs = MakeRiffs(count);
    std::vector<std::int32_t> lookups(static_cast<std::size_t>(count));
    std::mt19937 random(7);
    for (auto& id : lookups)
        id = 1 + static_cast<std::int32_t>(random() % static_cast<unsigned>(count));
    std::size_t plainBytes = 0;
    for (const auto& r : riffs) plainBytes += r.Data.size();

    // ---- appending, flushing left to the system
    const double oursAppend = Seconds([&] { AppendOurs(ours, riffs, false, 1); });
    const double theirAppend = Seconds([&] { AppendSqlite(theirs, riffs, "OFF", 1); });

    // ---- opening and walking the fixed fields in key order
    long oursSum = 0, theirSum = 0;
    const double oursWalk = Best(5, [&] {
        TKvrFileIO io;
        io.Open(ours, mtDisk, false, false);
        TKvrTableIO table(io, "tblMidi");
        table.Open();
        TBuffers b(io);
        b.buffers.Items(6).Active = false;
        const TRecordList& list = table.RecordList(1);
        for (int i = 0; i < static_cast<int>(list.size()); ++i) {
            table.ReadRecord(b.buffers, list, i);
            oursSum += GetI32(b.buffers.Items(0).Buffer) + b.buffers.Items(1).Buffer[5] +
                       b.buffers.Items(2).Buffer[0];
        }
    });
    const double theirWalk = Best(5, [&] {
        sqlite3* db = nullptr;
        Check(sqlite3_open(theirs.c_str(), &db), db);
        sqlite3_stmt* walk = nullptr;
        Check(sqlite3_prepare_v2(
                  db, "SELECT ID,FNAME,FHIGH,FLOW,FTRACK,FCHANNEL FROM tblMidi ORDER BY ID", -1,
                  &walk, nullptr),
              db);
        char name[51];
        while (sqlite3_step(walk) == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(walk, 1);
            std::strncpy(name, reinterpret_cast<const char*>(text), 50);
            theirSum += sqlite3_column_int(walk, 0) + name[5] + sqlite3_column_int(walk, 2) +
                        sqlite3_column_int(walk, 3) + sqlite3_column_int(walk, 4) +
                        sqlite3_column_int(walk, 5);
        }
        sqlite3_finalize(walk);
        sqlite3_close(db);
    });

    // ---- locating random IDs and reading their blobs (both sides inflate)
    std::size_t oursBytes = 0, theirBytes = 0;
    TKvrFileIO io;
    io.Open(ours, mtDisk, false, false);
    TKvrTableIO table(io, "tblMidi");
    table.Open();
    const double oursLocate = Best(3, [&] {
        TBuffers b(io);
        TBuffers key(io);
        const TRecordList& list = table.RecordList(1);
        for (std::int32_t id : lookups) {
            PutI32(key.buffers.Items(0).Buffer, id);
            int result = 0;
            int pos = table.SearchKey(key.buffers, list, false, 0, result, 0);
            if (result != 0) std::exit(2);
            table.ReadRecord(b.buffers, list, pos);
            oursBytes += b.buffers.Items(6).Blob->Content().Size();
        }
    });
    sqlite3* db = nullptr;
    Check(sqlite3_open(theirs.c_str(), &db), db);
    const double theirLocate = Best(3, [&] {
        sqlite3_stmt* find = nullptr;
        Check(sqlite3_prepare_v2(db, "SELECT FDATA FROM tblMidi WHERE ID=?", -1, &find, nullptr),
              db);
        TMemoryStream plain;
        for (std::int32_t id : lookups) {
            sqlite3_bind_int(find, 1, id);
            if (sqlite3_step(find) != SQLITE_ROW) std::exit(3);
            const auto* blob = static_cast<const std::uint8_t*>(sqlite3_column_blob(find, 0));
            TMemoryStream packed(
                std::vector<std::uint8_t>(blob, blob + sqlite3_column_bytes(find, 0)));
            DecompressBlob(packed, plain);
            theirBytes += plain.Size();
            sqlite3_reset(find);
        }
        sqlite3_finalize(find);
    });
    sqlite3_close(db);
    if (oursBytes != theirBytes || oursSum == 0 || theirSum == 0) {
        std::fprintf(stderr, "the two stores disagree\n");
        return 4;
    }

    const double oursSize = static_cast<double>(std::filesystem::file_size(ours));
    const double theirSize = static_cast<double>(std::filesystem::file_size(theirs));
    std::printf("%d riffs, %.1f MB of MIDI data\n", count, static_cast<double>(plainBytes) / 1e6);
    std::printf("%-34s %12s %12s %8s\n", "", "ours", "SQLite", "ratio");
    std::printf("%-34s %10.3f s %10.3f s %8.2f\n", "append all", oursAppend, theirAppend,
                oursAppend / theirAppend);
    std::printf("%-34s %10.2f ms %9.2f ms %8.2f\n", "open + walk fixed fields by ID",
                oursWalk * 1e3, theirWalk * 1e3, oursWalk / theirWalk);
    std::printf("%-34s %10.2f ms %9.2f ms %8.2f\n", "locate random IDs + read blobs",
                oursLocate * 1e3, theirLocate * 1e3, oursLocate / theirLocate);
    std::printf("%-34s %9.2f MB %9.2f MB %8.2f\n", "file size", oursSize / 1e6, theirSize / 1e6,
                oursSize / theirSize);

    // ---- durable appends
    const std::vector<TRiffData> first(riffs.begin(), riffs.begin() + durable);
    const std::string oursDurable = folder + "/bench_store_durable.kvr";
    const std::string theirsDurable = folder + "/bench_store_durable.sqlite";
    struct TRow {
        const char* what;
        std::size_t batch;
        double ours, ourNoSync, full, off;
    } rows[] = {{"one transaction each", 1, 0, 0, 0, 0}, {"batches of 100", 100, 0, 0, 0, 0}};
    // The runs of the four sides take turns, so that a busy moment of the device does not fall on
    // one side alone.
    for (auto& row : rows) {
        row.ours = row.ourNoSync = row.full = row.off = 1e9;
        for (int run = 0; run < 3; ++run) {
            const auto best = [](double& figure, const std::function<void()>& f) {
                figure = std::min(figure, Seconds(f));
            };
            best(row.ours, [&] { AppendOurs(oursDurable, first, true, row.batch); });
            best(row.full, [&] { AppendSqlite(theirsDurable, first, "FULL", row.batch); });
            best(row.ourNoSync, [&] { AppendOurs(oursDurable, first, false, row.batch); });
            best(row.off, [&] { AppendSqlite(theirsDurable, first, "OFF", row.batch); });
        }
    }
    std::printf("\ndurable appends of %d riffs, per riff\n", durable);
    std::printf("%-22s %12s %12s %12s %12s %9s %9s\n", "", "ours synced", "ours no sync",
                "SQLite FULL", "SQLite OFF", "vs FULL", "vs OFF");
    for (const auto& row : rows) {
        const double n = durable;
        std::printf("%-22s %9.3f ms %9.3f ms %9.3f ms %9.3f ms %9.2f %9.2f\n", row.what,
                    row.ours / n * 1e3, row.ourNoSync / n * 1e3, row.full / n * 1e3,
                    row.off / n * 1e3, row.ours / row.full, row.ours / row.off);
    }
    std::filesystem::remove(oursDurable);
    std::filesystem::remove(theirsDurable);
    if (!std::getenv("BENCH_STORE_KEEP")) {
        std::filesystem::remove(ours);
        std::filesystem::remove(theirs);
    }
    return 0;
}

#pragma once
// Shared pieces of the store tests: a scratch folder, the tblMidi layout, and record helpers.

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "store/kvr_table_io.h"

namespace kelvoro::testing {

// A scratch folder, memory-backed where the machine has one: every change of the store is flushed
// to the device before it returns, which costs milliseconds on a disk, and no test here depends on
// the device (the power-cut tests build their crash images from the writes they record).
class TempDir {
  public:
    TempDir() {
        std::error_code ec;
        const std::filesystem::path base =
            std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0
                ? std::filesystem::path("/dev/shm")
                : std::filesystem::temp_directory_path();
        std::string pattern = (base / "kvrtest.XXXXXX").string();
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        path_ = ::mkdtemp(name.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string File(const std::string& name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

// File times that do not move, as on a kernel with a coarse clock when two writers follow each
// other within one tick: only the file's own bytes can tell a change.
class TFrozenTimestamps : public TKvrWriteFault {
  public:
    void BeforeWrite(int, std::int64_t, const std::uint8_t*, std::size_t) override {}
    bool FreezeTimestamps() const override { return true; }
};

inline std::vector<TFieldSpec> MidiSpecs() {
    return {{"ID", ftAutoInc, 0, 0},      {"FNAME", ftString, 50, 0},
            {"FHIGH", ftSmallint, 0, 0},  {"FLOW", ftSmallint, 0, 0},
            {"FTRACK", ftSmallint, 0, 0}, {"FCHANNEL", ftSmallint, 0, 0},
            {"FDATA", ftBlob, 0, 0}};
}

// Creates a collection as the application does and adds tblMidi.
inline void CreateCollection(const std::string& path) {
    TKvrFileIO creator;
    if (!creator.CreateDatabase(path, true, 1, "ZLIB", false, "", "", false))
        throw Exception("create failed");
    TKvrFileIO io;
    io.Open(path, mtDisk, false, false);
    io.CreateTable("tblMidi", MidiSpecs());
}

struct TRiff {
    std::int32_t Id = 0;
    std::string Name;
    std::int16_t High = 0, Low = 0, Track = 0, Channel = 0;
    std::vector<std::uint8_t> Data;
    bool operator==(const TRiff&) const = default;
};

// One field buffer set in the tblMidi layout.
class TRiffBuffers {
  public:
    explicit TRiffBuffers(TKvrTableIO* table = nullptr) {
        buffers.AddOwned(ftAutoInc, 4);
        buffers.AddOwned(ftString, 51);
        for (int i = 0; i < 4; ++i) buffers.AddOwned(ftSmallint, 2);
        buffers.AddOwned(ftBlob, 0);
        if (table) {
            buffers.Items(6).Blob->Loader = [table](TOptimBlobStream& s, TMemoryStream& dest) {
                table->FileIO.ReadStoredValue(dest, s.BlobRefPos(), s.Compressed(), s.Encrypted(),
                                              true, kvr::kBlobRefSize);
            };
        }
    }
    void Set(const TRiff& r) {
        PutI32(buffers.Items(0).Buffer, r.Id);
        std::memset(buffers.Items(1).Buffer, 0, 51);
        std::memcpy(buffers.Items(1).Buffer, r.Name.data(),
                    std::min<std::size_t>(r.Name.size(), 51));
        const std::int16_t smalls[4] = {r.High, r.Low, r.Track, r.Channel};
        for (int i = 0; i < 4; ++i) std::memcpy(buffers.Items(2 + i).Buffer, &smalls[i], 2);
        TMemoryStream data(r.Data);
        buffers.Items(6).Blob->Assign(data);
    }
    TRiff Get() {
        TRiff r;
        r.Id = GetI32(buffers.Items(0).Buffer);
        r.Name = GetText(buffers.Items(1).Buffer, 51);
        std::int16_t smalls[4];
        for (int i = 0; i < 4; ++i) std::memcpy(&smalls[i], buffers.Items(2 + i).Buffer, 2);
        r.High = smalls[0];
        r.Low = smalls[1];
        r.Track = smalls[2];
        r.Channel = smalls[3];
        r.Data = buffers.Items(6).Blob->Content().Bytes();
        return r;
    }
    TFieldBuffers buffers;
};

// MIDI-like bytes: a header, then note events with small deltas (compresses like real riffs).
inline std::vector<std::uint8_t> MidiLikeData(std::mt19937& random, std::size_t size) {
    std::vector<std::uint8_t> data = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, 2, 0, 96};
    std::uniform_int_distribution<int> note(48, 84), delta(0, 48), velocity(60, 110);
    while (data.size() < size) {
        data.push_back(static_cast<std::uint8_t>(delta(random)));
        data.push_back(0x90);
        data.push_back(static_cast<std::uint8_t>(note(random)));
        data.push_back(static_cast<std::uint8_t>(velocity(random)));
    }
    data.resize(size);
    return data;
}

inline TRiff RandomRiff(std::mt19937& random, std::size_t size) {
    TRiff riff;
    riff.Name = "Riff " + std::to_string(random() % 100000);
    riff.Low = static_cast<std::int16_t>(40 + random() % 20);
    riff.High = static_cast<std::int16_t>(riff.Low + 12);
    riff.Track = static_cast<std::int16_t>(random() % 4);
    riff.Channel = static_cast<std::int16_t>(random() % 16);
    riff.Data = MidiLikeData(random, size);
    return riff;
}

// Every live record of the table in primary index order.
inline std::vector<TRiff> ReadAll(TKvrTableIO& table, int listIdx = 1, bool withData = true) {
    std::vector<TRiff> out;
    TRiffBuffers b(&table);
    b.buffers.Items(6).Active = withData;
    const TRecordList list = table.RecordList(listIdx);
    for (int i = 0; i < static_cast<int>(list.size()); ++i) {
        table.ReadRecord(b.buffers, list, i);
        out.push_back(b.Get());
    }
    return out;
}

// Opens a file and reads everything in it: every table, every list, every field of every record,
// every blob, a key search per index and the comment block. Returns the number of record reads.
inline std::size_t WalkEverything(const std::string& path, bool readOnly) {
    TKvrFileIO io;
    io.Open(path, mtDisk, readOnly, false);
    std::size_t reads = 0;
    std::vector<std::string> names;
    io.GetTableNames(names);
    for (const auto& name : names) {
        TKvrTableIO table(io, name);
        table.Open();
        TFieldBuffers buffers;
        for (const auto& def : table.FieldDefs) {
            TFieldBufferItem& item =
                buffers.AddOwned(def.FieldType, FieldSlotSize(def.FieldType, def.DataSize));
            if (item.Blob) {
                item.Blob->Loader = [&io](TOptimBlobStream& s, TMemoryStream& dest) {
                    io.ReadStoredValue(dest, s.BlobRefPos(), s.Compressed(), s.Encrypted(), true,
                                       kvr::kBlobRefSize);
                };
            }
        }
        for (std::size_t l = 0; l < table.RecordLists.size(); ++l) {
            const TRecordList list = table.RecordList(static_cast<int>(l));
            for (int pos = 0; pos < static_cast<int>(list.size()); ++pos) {
                table.ReadRecord(buffers, list, pos);
                for (int k = 0; k < buffers.Count(); ++k)
                    if (buffers.Items(k).Blob) buffers.Items(k).Blob->Content();
                ++reads;
            }
        }
        const TRecordList& physical = table.RecordList(0);
        if (!physical.empty()) {
            for (std::size_t i = 0; i < table.IndexDefs.size(); ++i) {
                int result = 0;
                table.SearchKey(buffers, table.RecordList(static_cast<int>(i) + 1), false, 0,
                                result, static_cast<int>(i));
            }
            for (std::size_t k = 0; k < table.FieldDefs.size(); ++k) {
                TMemoryStream value;
                table.ReadFieldValue(value, physical.front().RecordNo, static_cast<int>(k));
            }
        }
    }
    std::string comment;
    io.GetComments(comment, "");
    return reads;
}

inline std::vector<std::uint8_t> FileBytes(const std::string& path) {
    TMemoryStream s;
    s.LoadFromFile(path);
    return s.Bytes();
}

}  // namespace kelvoro::testing

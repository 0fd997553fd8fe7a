#pragma once
// A collection of riffs as the store keeps it: one table, tblMidi, one record per riff. Creating a
// collection, appending a riff and reading the current riff go through here, so the main window's
// commands, the starter-collection builder and the riff server write and read records alike.
// Qt-free. Not thread-safe: a cursor is used from one thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "riffs/sax_profiles.h"
#include "store/kvr_table.h"

namespace kelvoro {

inline constexpr const char* kRiffTableName = "tblMidi";

// The fields of tblMidi, in their stored order.
std::vector<TFieldSpec> RiffTableSpecs();

// Creates an empty collection file holding tblMidi (blobs compressed with zlib at level 1, no
// encryption, no CRC check). False, with no message, when the store cannot create the file;
// a table the store refuses raises its error.
bool CreateCollection(const std::string& path);

// Points cursor at the tblMidi of the collection at path and opens it.
void OpenRiffTable(TKvrTable& cursor, const std::string& path);

// Appends one riff through cursor and gives the ID the store gave it. A failure raises the store's
// error and leaves the cursor browsing, with nothing half posted.
std::int32_t AppendRiffRecord(TKvrTable& cursor, const TRiffImport& riff);

// True when the song model reads data and its track `track` holds events of channel `channel`:
// what the game needs to play a riff and light its sax part. What a collection receives from
// elsewhere (a download) and what the riff server offers pass this test.
bool IsPlayableRiff(const std::vector<std::uint8_t>& data, int track, int channel);

// One stored riff: its record key and its fields.
struct TRiffRecord {
    std::int32_t ID = 0;
    TRiffImport Riff;
};

// One riff as a list shows it: its record key and the first kEntryNameLength characters of its
// stored (8-bit) name.
inline constexpr std::size_t kEntryNameLength = 50;
struct TRiffEntry {
    std::int32_t ID = 0;
    std::string Name;
    bool operator==(const TRiffEntry&) const = default;
};
TRiffEntry EntryOf(const TRiffRecord& record);

// The cursor's current record. withData false leaves Riff.Data empty (listing needs no bytes).
TRiffRecord ReadRiffRecord(TKvrTable& cursor, bool withData = true);

// The bytes of the current record's FDATA.
std::vector<std::uint8_t> ReadRiffData(TKvrTable& cursor);

// The record with this ID, made current; nothing when the collection no longer holds it.
std::optional<TRiffRecord> LocateRiffRecord(TKvrTable& cursor, std::int32_t id,
                                            bool withData = true);

// Replaces the current record's riff (bytes, name and note range; the sax track and channel stay).
// A failure raises the store's error and leaves the cursor browsing.
void UpdateRiffRecord(TKvrTable& cursor, const TRiffImport& riff);

// Groups the appends of a long command (adding many files, a merge) into batches that become
// durable together, instead of one device sync per riff. Call Before and After around each append
// and Flush before anything that waits for a person (the lock is held while a batch is open).
// Whatever was appended is committed at the latest when the object goes, also after a failure.
class TBatchedAppends {
  public:
    static constexpr int kBatchSize = 100;

    explicit TBatchedAppends(TKvrTable& cursor) : cursor_(cursor) {}
    ~TBatchedAppends();
    TBatchedAppends(const TBatchedAppends&) = delete;
    TBatchedAppends& operator=(const TBatchedAppends&) = delete;

    void Before();
    void After();
    void Flush();

  private:
    TKvrTable& cursor_;
    std::optional<TKvrBatch> batch_;
    int pending_ = 0;
};

}  // namespace kelvoro

/*
 * Looks for damage in a database file and returns readable findings, split into problems and index
 * repairs. VerifyDatabaseFile opens the file, tests the password and hands over to a TChecker,
 * which goes table by table: definitions and records first, then the index chains, then a plain
 * read through the record lists. Along the way headers, tab blocks, fixed parts and blob areas add
 * their byte ranges to one shared list. Overlaps can be judged only when all tables have added
 * theirs, so that step comes last. Exceptions are caught per field, record, index and table, so
 * one damaged spot does not hide the others.
 */
#include "store/kvr_verify.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "store/kvr_table_io.h"

namespace kelvoro {

namespace {

// Enough to tell what is wrong with a badly damaged file without listing every record.
constexpr std::size_t kMaxProblems = 100;

// A byte range of the file, from Start up to but not including Start + Length. What is the text
// that names it in an overlap message.
struct TExtent {
    std::int64_t Start;
    std::int64_t Length;
    std::string What;
};

// Keeps references to the file layer and the result, so both must outlive it. Meant for a single
// Run, since the ranges gathered are not cleared afterwards.
class TChecker {
  public:
    TChecker(TKvrFileIO& io, TKvrFileCheck& result) : io_(io), result_(result) {}

    // Texts beyond the limit are dropped silently while the checks go on. Repairs are pushed
    // elsewhere and do not count towards the limit.
    void Problem(const std::string& text) {
        if (result_.Problems.size() < kMaxProblems) result_.Problems.push_back(text);
    }

    void Run() {
        // Claiming the start of the file first makes a structure whose offset points into it show
        // up as an overlap.
        extents_.push_back({0, kvr::kFixedAreaSize, "the fixed area"});
        std::vector<std::string> names;
        for (int t = 0; t < io_.TableCount(); ++t) {
            const std::string where = "table " + std::to_string(t + 1);
            try {
                TTableHeader header;
                io_.ReadTableHeader(t, header);
                extents_.push_back(
                    {io_.TableHeaderOffset(t), kvr::kTableHeaderSize, where + ": header"});
                const std::string name = header.TableName();
                // Only earlier tables are compared, so a pair is reported once: three tables of
                // one name give one message at the second and two at the third.
                for (const auto& other : names)
                    if (SameName(other, name))
                        Problem(where + ": a second table named '" + name + "'");
                names.push_back(name);
                CheckTable(name);
            } catch (const Exception& e) {
                Problem(where + ": " + e.what());
            }
        }
        CheckOverlaps();
    }

  private:
    // Loads the table through the same layer that normal access uses. If that fails there are no
    // lists or offsets to check, so the table gets a single problem and the rest is skipped.
    void CheckTable(const std::string& name) {
        const std::string where = "table '" + name + "'";
        TKvrTableIO table(io_, name);
        try {
            table.Open();  // read-only: a broken chain is rebuilt in memory only
        } catch (const Exception& e) {
            Problem(where + ": " + e.what());
            return;
        }
        CheckDefinitions(table, where);
        const TTableHeader& header = table.Header;
        const std::int32_t total = header.RecordTotal();
        for (std::size_t b = 0; b < table.RecTabBlockOffsets.size(); ++b)
            extents_.push_back({table.RecTabBlockOffsets[b], kvr::kRecTabBlockSize,
                                where + ": record tab block " + std::to_string(b + 1)});
        for (std::size_t i = 0; i < table.IndexTabBlockOffsets.size(); ++i)
            for (std::size_t b = 0; b < table.IndexTabBlockOffsets[i].size(); ++b)
                extents_.push_back({table.IndexTabBlockOffsets[i][b], kvr::kIndexTabBlockSize,
                                    where + ": index '" + table.IndexDefs[i].Name + "' tab block " +
                                        std::to_string(b + 1)});

        // The maximum over live records, raised by CheckRecord. Stored values 3, 9 and 7 give 9,
        // so a counter of 8 is a problem and a counter of 9 is not.
        std::int64_t largestAutoInc = 0;
        for (std::int32_t n = 0; n < total; ++n) {
            const TRecordTabItem& item = table.RecTabItems[static_cast<std::size_t>(n)];
            const std::string record = where + ": record " + std::to_string(n);
            // A flag of 2 is reported here and the record is then skipped as deleted, because the
            // next test takes any nonzero flag as deleted.
            if (item.Deleted > 1)
                Problem(record + ": deleted flag " + std::to_string(item.Deleted));
            if (item.Deleted != 0) continue;
            // Added before the record is read, so the range takes part in the overlap check even
            // when reading fails. Deleted records claim no space.
            extents_.push_back({item.DataOffset, table.RecordSize, record + ": fixed part"});
            try {
                CheckRecord(table, n, record, largestAutoInc);
            } catch (const Exception& e) {
                Problem(record + ": " + e.what());
            }
        }
        if (table.AutoIncFieldIdx >= 0 && header.AutoIncCounter() < largestAutoInc)
            Problem(where + ": autoincrement counter " + std::to_string(header.AutoIncCounter()) +
                    " below the stored value " + std::to_string(largestAutoInc));

        for (std::size_t i = 0; i < table.IndexDefs.size(); ++i) {
            try {
                CheckIndex(table, static_cast<int>(i), where);
            } catch (const Exception& e) {
                Problem(where + ": index '" + table.IndexDefs[i].Name + "': " + e.what());
            }
        }
        // What a reader does: every list, every record.
        try {
            // Blob-like fields are switched off here because CheckRecord has already read their
            // values. One handler covers the whole pass, so the first failing record ends it for
            // this table.
            TFieldBuffers buffers;
            for (const auto& def : table.FieldDefs)
                buffers.AddOwned(def.FieldType, FieldSlotSize(def.FieldType, def.DataSize)).Active =
                    !IsBlobLikeType(def.FieldType);
            for (std::size_t l = 0; l < table.RecordLists.size(); ++l) {
                // A copy, so the loop's bounds and positions hold whatever happens to the table's
                // own lists while records are read.
                const TRecordList list = table.RecordList(static_cast<int>(l));
                for (int pos = 0; pos < static_cast<int>(list.size()); ++pos)
                    table.ReadRecord(buffers, list, pos);
            }
        } catch (const Exception& e) {
            Problem(where + ": reading: " + e.what());
        }
    }

    void CheckDefinitions(const TKvrTableIO& table, const std::string& where) {
        int autoIncs = 0, primaries = 0;
        // Each comparison adds 0 or 1, which turns the sum into a count.
        for (const auto& def : table.FieldDefs) autoIncs += def.FieldType == ftAutoInc;
        for (const auto& def : table.IndexDefs) primaries += (def.Options & tiPrimary) != 0;
        if (autoIncs > 1) Problem(where + ": more than one autoincrement field");
        if (primaries > 1) Problem(where + ": more than one primary index");
        if (table.AutoIncFieldIdx < 0) return;
        const std::string& field =
            table.FieldDefs[static_cast<std::size_t>(table.AutoIncFieldIdx)].Name;
        // The index must be primary, carry the field's own name and cover that field alone; a
        // primary index over two fields does not count.
        const bool indexed =
            std::any_of(table.IndexDefs.begin(), table.IndexDefs.end(), [&](const auto& def) {
                return (def.Options & tiPrimary) && SameName(def.Name, field) &&
                       def.FieldIdx.size() == 1 && def.FieldIdx[0] == table.AutoIncFieldIdx;
            });
        if (!indexed) Problem(where + ": no primary index on the autoincrement field " + field);
    }

    void CheckRecord(TKvrTableIO& table, std::int32_t n, const std::string& record,
                     std::int64_t& largestAutoInc) {
        const TRecordTabItem& item = table.RecTabItems[static_cast<std::size_t>(n)];
        std::vector<std::uint8_t> fixed(static_cast<std::size_t>(table.RecordSize));
        io_.ReadBytes(fixed.data(), item.DataOffset, fixed.size());
        for (std::size_t k = 0; k < table.FieldDefs.size(); ++k) {
            const auto& def = table.FieldDefs[k];
            const std::uint8_t* slot = &fixed[static_cast<std::size_t>(table.FieldOffsets[k])];
            const std::string field = record + ": field " + def.Name;
            // The slot is read raw, so an encrypted counter field is left out: its bytes would not
            // be the number.
            if (def.FieldType == ftAutoInc && !table.ShouldEncrypt(static_cast<int>(k)))
                largestAutoInc = std::max<std::int64_t>(largestAutoInc, GetI32(slot));
            if (!IsBlobLikeType(def.FieldType)) continue;
            const TBlobRef ref = TBlobRef::Parse(slot);
            // The area must be strictly larger than the value, so a value of 10 bytes in an area
            // of 10 is rejected. The end is summed in 64 bits so that large offsets cannot wrap
            // round and pass.
            if (ref.Size < 0 || ref.AreaSize <= ref.Size ||
                ref.AreaSize % kvr::kBlobAreaAlign != 0 || ref.Offset < kvr::kFixedAreaSize ||
                std::int64_t{ref.Offset} + ref.AreaSize > io_.FileSize()) {
                Problem(field + ": blob area " + std::to_string(ref.Offset) + " +" +
                        std::to_string(ref.AreaSize) + " (" + std::to_string(ref.Size) +
                        " bytes) does not fit");
                // A reference that fails the test is neither added to the ranges nor read, which
                // avoids follow-up messages from the same bad numbers.
                continue;
            }
            extents_.push_back({ref.Offset, ref.AreaSize, field + ": blob area"});
            try {
                // The value itself is discarded; what matters is whether reading it throws.
                TMemoryStream value;
                table.ReadFieldValue(value, n, static_cast<int>(k));
            } catch (const Exception& e) {
                Problem(field + ": " + e.what());
            }
        }
    }

    // Checks the chain as stored in the file, then the order of the list built from it. The two
    // can differ, because loading replaces a broken chain with a rebuilt list.
    void CheckIndex(TKvrTableIO& table, int i, const std::string& where) {
        const auto& def = table.IndexDefs[static_cast<std::size_t>(i)];
        const std::string index = where + ": index '" + def.Name + "'";
        const std::int32_t total = table.Header.RecordTotal();
        if (total == 0) return;
        TIntegerAry blocks;
        TIndexTabItems items;
        // Read again from the file, since the lists in the table object may already be repaired
        // and would hide a broken chain.
        io_.ReadIndexTab(table.Header, i, blocks, items);
        for (std::int32_t n = 0; n < total; ++n)
            if (items[static_cast<std::size_t>(n)].RecordNo != n)
                Problem(index + ": item " + std::to_string(n) + " names record " +
                        std::to_string(items[static_cast<std::size_t>(n)].RecordNo));

        // The chain as stored: every live record once, within RecordTotal steps.
        std::vector<bool> visited(static_cast<std::size_t>(total), false);
        std::size_t live = 0;
        bool broken = false;
        std::int32_t current = table.Header.IndexHead(i);
        for (std::int32_t steps = 0; current != -1 && !broken; ++steps) {
            // The range tests come first because they guard the lookup in visited. Meeting a
            // record twice means a loop.
            if (current < 0 || current >= total || visited[static_cast<std::size_t>(current)] ||
                steps >= total) {
                broken = true;
                break;
            }
            visited[static_cast<std::size_t>(current)] = true;
            // Deleted records may stay in the chain but are not counted. With records 0, 1, 2 and
            // record 1 deleted, the chain 0, 1, 2 gives 2 and matches the physical list, while 0,
            // 1 gives 1 and needs a repair.
            live += table.RecTabItems[static_cast<std::size_t>(current)].Deleted == 0;
            current = items[static_cast<std::size_t>(current)].Next;
        }
        if (broken || live != table.RecordList(0).size())
            result_.Repairs.push_back(index +
                                      ": the chain misses records or loops; it is rebuilt "
                                      "from the keys");

        // The order a reader gets: ascending keys (descending with tiDescending), no twins in a
        // unique index.
        const TRecordList& list = table.RecordList(i + 1);
        const bool unique = def.Options & (tiPrimary | tiUnique);
        // Comparing neighbours is enough to prove the whole order. List 0 is the physical one, so
        // index i has list i + 1.
        for (std::size_t p = 1; p < list.size(); ++p) {
            const int c = CompareKeys(table, def, list[p - 1].RecordNo, list[p].RecordNo);
            // Equal keys are accepted in an index that is neither primary nor unique.
            if (c > 0 || (c == 0 && unique)) {
                Problem(index + ": record " + std::to_string(list[p].RecordNo) +
                        (c > 0 ? " comes before a larger key" : " repeats a unique key"));
            }
        }
    }

    // Compares two records by their stored values, field by field in index order; the first
    // difference decides, and 0 means every key field is equal.
    int CompareKeys(TKvrTableIO& table, const TKvrIndexDef& def, std::int32_t a, std::int32_t b) {
        for (std::int32_t f : def.FieldIdx) {
            TMemoryStream va, vb;
            table.ReadFieldValue(va, a, f);
            table.ReadFieldValue(vb, b, f);
            int c = table.CompareFieldValues(
                va.Data(), va.Size(), vb.Data(), vb.Size(), false, def.Options & tiCaseInsensitive,
                table.FieldDefs[static_cast<std::size_t>(f)].FieldType);
            // Flipping the sign lets the caller use one test for both directions: 9 before 5
            // compares as greater, becomes negative and passes in a descending index.
            if (def.Options & tiDescending) c = -c;
            if (c != 0) return c;
        }
        return 0;
    }

    void CheckOverlaps() {
        // No range is added after this sort, so the pointer kept below stays valid.
        std::sort(extents_.begin(), extents_.end(),
                  [](const TExtent& x, const TExtent& y) { return x.Start < y.Start; });
        std::int64_t end = 0;
        const TExtent* last = nullptr;
        for (const auto& e : extents_) {
            if (last && e.Start < end) Problem(e.What + " overlaps " + last->What);
            // Remembers the range reaching furthest, not the previous one. With 0-100, 10-20 and
            // 50-60, the third is still compared with the end at 100 and reported; against 20 it
            // would be missed. Ranges that only touch are no overlap.
            if (!last || e.Start + e.Length > end) {
                end = e.Start + e.Length;
                last = &e;
            }
        }
    }

    TKvrFileIO& io_;
    TKvrFileCheck& result_;
    std::vector<TExtent> extents_;
};

}  // namespace

// Failures of the kinds caught below become entries in the result, and findings made before them
// are kept. The password matters only for an encrypted file.
TKvrFileCheck VerifyDatabaseFile(const std::string& path, const std::string& password) {
    TKvrFileCheck result;
    try {
        TKvrFileIO io;
        io.Open(path, mtDisk, true, false);
        if (io.Encrypt() && !io.CheckPassword(password)) {
            result.Problems.push_back("Access denied");
            return result;
        }
        TChecker(io, result).Run();
    } catch (const Exception& e) {
        // Pushed directly, not through the limited Problem, so the reason for stopping is recorded
        // even when the list is full.
        result.Problems.push_back(e.what());
    } catch (const std::bad_alloc&) {
        // The handlers inside the checker do not take this type, so running out of memory ends the
        // whole check here.
        result.Problems.push_back("out of memory");
    }
    return result;
}

}  // namespace kelvoro

// The table cursor: the application's sequences on a collection, its messages, and the edges of
// moving, changing and searching.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "tests/store/test_table_util.h"

namespace kelvoro::testing {
namespace {

// Drives one cursor over a fresh collection and checks its state, its messages and what ends up in
// the file. SetUp makes the collection and opens table on it, AddSome fills it through that
// cursor, and results are read back from table or through ReadCollection, which opens a second
// cursor on the same path and so does not depend on where table stands. Cursors on one path share
// a temporary database in the default session, so a test that needs its own database object for
// the path closes table first.
class CursorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        path = dir.File("riffs.kvr");
        MakeCollection(path);
        // This name is the prefix of the cursor's own messages, which the tests compare whole.
        table.SetName("tblMidis");
        OpenCollection(table, path);
    }
    // The ID that Post gave goes into the returned copy, so the list can be compared directly with
    // what WalkRiffs reads.
    std::vector<TRiff> AddSome(int count, std::size_t size = 300) {
        std::vector<TRiff> riffs;
        for (int i = 0; i < count; ++i) {
            TRiff riff = RandomRiff(random, size);
            riff.Id = AddRiff(table, riff);
            riffs.push_back(riff);
        }
        return riffs;
    }

    // Members are destroyed in reverse order, so table goes before the folder its file lies in.
    TempDir dir;
    std::string path;
    std::mt19937 random{7};
    TKvrTable table;
};

TEST_F(CursorTest, ApplicationSequencesOnOneCollection) {
    // Add: every record gets the next ID, read back after Post.
    std::vector<TRiff> riffs = AddSome(4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(riffs[static_cast<std::size_t>(i)].Id, i + 1);
    OpenCollection(table, path);
    EXPECT_EQ(WalkRiffs(table), riffs);

    // Fetch: Locate by ID, FDATA into a stream at its position and into a file.
    ASSERT_TRUE(table.Locate("ID", TKvrVariant(std::int64_t{3}), 0));
    EXPECT_EQ(table.FieldByName("FNAME").AsString(), riffs[2].Name);
    TMemoryStream stream;
    // Two bytes go in first to show that SaveToStream writes at the current position and keeps
    // what is there: the blob starts at offset 2 and the position ends at 2 plus its length.
    stream.Write("ab", 2);
    table.FieldByName("FDATA").SaveToStream(stream);
    EXPECT_EQ(stream.Position(), 2 + riffs[2].Data.size());
    EXPECT_EQ(std::vector<std::uint8_t>(stream.Bytes().begin() + 2, stream.Bytes().end()),
              riffs[2].Data);
    const std::string extracted = dir.File("riff3.mid");
    table.FieldByName("FDATA").SaveToFile(extracted);
    EXPECT_EQ(FileBytes(extracted), riffs[2].Data);

    // A missing ID is no error and leaves the current record.
    EXPECT_FALSE(table.Locate("ID", TKvrVariant(std::int64_t{99}), 0));
    EXPECT_EQ(table.FieldByName("ID").AsInteger(), 3);

    // Change: Edit, new FDATA, name and range, Post; the record keeps its ID and place.
    table.Edit();
    TRiff changed = riffs[2];
    changed.Data = MidiLikeData(random, 900);
    changed.Name = "Changed";
    changed.Low = 50;
    TMemoryStream data(changed.Data);
    table.FieldByName("FDATA").LoadFromStream(data);
    table.FieldByName("FNAME").SetAsString(changed.Name);
    table.FieldByName("FLOW").SetAsInteger(changed.Low);
    table.Post();
    EXPECT_EQ(table.RecNo(), 3);
    riffs[2] = changed;
    // ReadCollection uses a cursor of its own, so this compares the stored records and not the
    // values table holds.
    EXPECT_EQ(ReadCollection(path), riffs);

    // Delete the last record: the new last one becomes current.
    ASSERT_TRUE(table.Locate("ID", TKvrVariant(std::int64_t{4}), 0));
    table.Delete();
    EXPECT_EQ(table.FieldByName("ID").AsInteger(), 3);
    EXPECT_EQ(table.RecordCount(), 3);
    ASSERT_TRUE(table.Locate("ID", TKvrVariant(std::int64_t{1}), 0));
    table.Delete();
    // When a record follows the deleted one, that record becomes current: ID 2 takes the place of
    // ID 1.
    EXPECT_EQ(table.FieldByName("ID").AsInteger(), 2);
    // The later entry is erased first, since removing the front would move ID 4 from index 3 to 2.
    riffs.erase(riffs.begin() + 3);
    riffs.erase(riffs.begin());
    EXPECT_EQ(ReadCollection(path), riffs);
}

TEST_F(CursorTest, MergeCopiesEveryFieldThroughVariants) {
    std::vector<TRiff> mine = AddSome(2);
    const std::string otherPath = dir.File("other.kvr");
    MakeCollection(otherPath);
    std::vector<TRiff> theirs;
    {
        TKvrTable other;
        OpenCollection(other, otherPath);
        // These IDs are set by hand and leave gaps after 1 and 2, so the merge must keep them and
        // not number the records anew.
        for (std::int32_t id : {5, 9}) {
            TRiff riff = RandomRiff(random, 2000);
            riff.Id = id;
            AddRiff(other, riff);
            theirs.push_back(riff);
        }
    }
    auto other = std::make_unique<TKvrTable>();
    OpenCollection(*other, otherPath);
    for (other->First(); !other->Eof(); other->Next()) {
        table.Append();
        // Fields are matched by position, which works because both tables were made from the same
        // MidiSpecs. ID is copied like the others, so no new number is drawn.
        for (int i = 0; i < other->FieldCount(); ++i)
            table.Fields(i).SetAsVariant(other->Fields(i).AsVariant());
        table.Post();
    }
    other->Close();
    other.reset();
    mine.insert(mine.end(), theirs.begin(), theirs.end());
    EXPECT_EQ(ReadCollection(path), mine);

    // The counter follows the largest ID copied.
    EXPECT_EQ(AddRiff(table, RandomRiff(random, 10)), 10);

    // An ID the table holds is refused, and the cursor keeps its values.
    table.Append();
    table.FieldByName("ID").SetAsInteger(5);
    table.FieldByName("FNAME").SetAsString("dup");
    EXPECT_EQ(MessageOf([&] { table.Post(); }), "Invalid unique field value '5'");
    EXPECT_EQ(table.State(), dsInsert);
    EXPECT_EQ(table.FieldByName("FNAME").AsString(), "dup");
    // Moving away posts a pending insert first, so Next raises the same refusal. Cancel is the way
    // out.
    EXPECT_EQ(MessageOf([&] { table.Next(); }), "Invalid unique field value '5'");
    table.Cancel();
    // Two own records, two copied and the one numbered 10 make five; the refused one left nothing
    // behind.
    EXPECT_EQ(ReadCollection(path).size(), 5u);
}

TEST_F(CursorTest, EmptyTableAndMoves) {
    EXPECT_TRUE(table.Bof());
    EXPECT_TRUE(table.Eof());
    EXPECT_EQ(table.RecordCount(), 0);
    // Without a current record a field is null, and AsInteger gives 0 for it instead of raising an
    // error.
    EXPECT_TRUE(table.FieldByName("FNAME").IsNull());
    EXPECT_EQ(table.FieldByName("ID").AsInteger(), 0);
    EXPECT_EQ(MessageOf([&] { table.Delete(); }),
              "tblMidis: Impossible d'effectuer cette opération sur un ensemble de données vide");
    // With nothing to change, Edit starts an insert instead, unlike Delete, which refuses an empty
    // table.
    table.Edit();
    EXPECT_EQ(table.State(), dsInsert);
    table.Cancel();

    AddSome(3);
    table.First();
    EXPECT_TRUE(table.Bof());
    EXPECT_FALSE(table.Eof());
    // Prior on the first record raises no error and stays there.
    table.Prior();
    EXPECT_TRUE(table.Bof());
    EXPECT_EQ(table.RecNo(), 1);
    table.Last();
    // Last sets Eof while record 3 is still current. Reaching the last record with Next does not,
    // or the loop in WalkRiffs would miss it; there Eof comes with the Next after it.
    EXPECT_TRUE(table.Eof());
    EXPECT_EQ(table.FieldByName("ID").AsInteger(), 3);
    table.Next();
    EXPECT_TRUE(table.Eof());
    EXPECT_EQ(table.RecNo(), 3);
    table.SetRecNo(2);
    EXPECT_EQ(table.FieldByName("ID").AsInteger(), 2);

    // Bookmarks are record numbers; a deleted one is gone.
    const std::int32_t bookmark = table.GetBookmark();
    table.Delete();
    EXPECT_EQ(MessageOf([&] { table.GotoBookmark(bookmark); }), "Bookmark not found");

    // Deleting the only records leaves an empty cursor.
    table.Delete();
    // IDs 1 and 3 were left after the bookmarked record went, so this second Delete empties the
    // table.
    table.Delete();
    EXPECT_EQ(table.RecordCount(), 0);
    EXPECT_TRUE(table.Eof());
}

TEST_F(CursorTest, ValuesAndAutoIncrement) {
    TRiff riff = RandomRiff(random, 50);
    // FNAME holds 50 characters, so a name of 60 is cut to 50 without an error.
    riff.Name = std::string(60, 'n');
    riff.Id = 10;
    EXPECT_EQ(AddRiff(table, riff), 10);
    EXPECT_EQ(table.FieldByName("FName").AsString(), std::string(50, 'n'));
    // The counter goes on from the ID set by hand: after 10 comes 11.
    EXPECT_EQ(AddRiff(table, RandomRiff(random, 50)), 11);
    ASSERT_TRUE(table.Locate("ID", TKvrVariant(std::int64_t{10}), 0));

    // std::get throws if the variant holds another type, so these lines also check that a number
    // arrives as a 64-bit integer and a blob as a string of its bytes.
    EXPECT_EQ(std::get<std::int64_t>(table.FieldByName("FLOW").AsVariant()), riff.Low);
    EXPECT_EQ(std::get<std::string>(table.FieldByName("FDATA").AsVariant()).size(), 50u);
    EXPECT_EQ(MessageOf([&] { table.FieldByName("FDATA").AsInteger(); }), "General error");

    // Values change only inside an edit or an insert.
    EXPECT_EQ(MessageOf([&] { table.FieldByName("FLOW").SetAsInteger(1); }),
              "tblMidis: L'ensemble de données n'est pas en mode Edition ou Insertion");
    table.Edit();
    // 70000 lies beyond the 16-bit range that ends at 32767, and "x" is no number. Only the
    // refusal is checked, not its wording, and the edit goes on afterwards, so the value -7 can
    // still be set and posted.
    EXPECT_NE(MessageOf([&] { table.FieldByName("FLOW").SetAsInteger(70000); }), "(no error)");
    EXPECT_NE(MessageOf([&] { table.FieldByName("FLOW").SetAsString("x"); }), "(no error)");
    table.FieldByName("FLOW").SetAsString("-7");
    table.Post();
    EXPECT_EQ(table.FieldByName("FLOW").AsInteger(), -7);

    // A blob left alone by an edit keeps its value; Cancel drops the edit.
    table.Edit();
    table.FieldByName("FNAME").SetAsString("renamed");
    table.Cancel();
    EXPECT_NE(table.FieldByName("FNAME").AsString(), "renamed");
    // Read before the edit, to be compared after a Post that touches only FNAME.
    const auto data = CurrentRiff(table).Data;
    table.Edit();
    table.FieldByName("FNAME").SetAsString("renamed");
    table.Post();
    EXPECT_EQ(CurrentRiff(table).Data, data);
}

TEST_F(CursorTest, LocateWithoutIndexAndLookup) {
    std::vector<TRiff> riffs = AddSome(5);
    // The cursor stands on record 5 while the match is record 2, so Locate must not merely search
    // forward from the current record.
    table.Last();
    ASSERT_TRUE(
        table.Locate("FNAME;FTRACK",
                     {TKvrVariant(riffs[1].Name), TKvrVariant(std::int64_t{riffs[1].Track})}, 0));
    EXPECT_EQ(table.FieldByName("ID").AsInteger(), riffs[1].Id);
    // The upper-case prefix fits record 1 only when case is ignored; with loPartialKey alone
    // nothing matches.
    const std::string upper = "RIFF";
    ASSERT_TRUE(table.Locate("FNAME", TKvrVariant(upper), loCaseInsensitive | loPartialKey));
    EXPECT_EQ(table.FieldByName("ID").AsInteger(), 1);
    EXPECT_FALSE(table.Locate("FNAME", TKvrVariant(upper), loPartialKey));

    table.Last();
    // Lookup gives the values in the order of the field names asked for and does not move the
    // cursor, which stays on ID 5.
    auto values = table.Lookup("ID", {TKvrVariant(std::int64_t{2})}, "FNAME;FHIGH");
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(std::get<std::string>(values[0]), riffs[1].Name);
    EXPECT_EQ(std::get<std::int64_t>(values[1]), riffs[1].High);
    EXPECT_EQ(table.FieldByName("ID").AsInteger(), 5);
    // No match gives an empty list, not a list of nulls.
    EXPECT_TRUE(table.Lookup("ID", {TKvrVariant(std::int64_t{77})}, "FNAME").empty());
}

TEST_F(CursorTest, MessagesOfSettingsAndState) {
    EXPECT_EQ(MessageOf([&] { table.SetDatabaseName("x"); }),
              "tblMidis: Impossible d'effectuer cette opération sur un ensemble de données ouvert");
    EXPECT_EQ(MessageOf([&] { table.SetTableName("x"); }),
              "tblMidis: Impossible d'effectuer cette opération sur un ensemble de données ouvert");
    EXPECT_EQ(MessageOf([&] { table.FieldByName("nope"); }), "tblMidis: Champ 'nope' non trouvé");
    EXPECT_EQ(MessageOf([&] { table.Post(); }),
              "tblMidis: L'ensemble de données n'est pas en mode Edition ou Insertion");
    // Unlike the names above, this setting may change while the cursor is open.
    table.SetReadOnly(true);
    EXPECT_EQ(MessageOf([&] { table.Append(); }),
              "tblMidis: Impossible de modifier un ensemble de données en lecture seule");
    table.Close();
    EXPECT_EQ(MessageOf([&] { table.First(); }),
              "tblMidis: Impossible d'effectuer cette opération sur un ensemble de données fermé");
    table.SetDatabaseName(dir.File("other.kvr"));
    // A new database name clears the table name. That is why OpenCollection sets the database
    // first and the table second; the other way round, Open would have no table.
    EXPECT_EQ(table.TableName(), "");

    // A file without the table: the name in front, the cursor closed, no database object left.
    const std::string bare = dir.File("bare.kvr");
    // creator makes the file but never takes its path as a name, so a database found under that
    // path below could only be one left over from the failed Open.
    TKvrDatabase creator;
    ASSERT_TRUE(creator.CreateDatabase(bare, true, 1, "ZLIB", false, "", "", false));
    EXPECT_EQ(MessageOf([&] { OpenCollection(table, bare); }),
              "tblMidis: Table 'tblMidi' not found");
    EXPECT_FALSE(table.Active());
    EXPECT_EQ(DefaultSession().FindDatabase(bare), nullptr);
    // A file that cannot be opened is reported without the cursor's name in front, unlike a
    // missing table.
    EXPECT_EQ(MessageOf([&] { OpenCollection(table, dir.File("missing.kvr")); }),
              "Impossible d'ouvrir le fichier " + dir.File("missing.kvr"));
}

TEST_F(CursorTest, DamagedCollectionsRaiseTheDatabaseError) {
    AddSome(3);
    table.Close();
    // Copied after Close, so every round starts from the same finished file.
    const std::vector<std::uint8_t> good = FileBytes(path);
    // Cuts inside the fixed area, the table header and the record tab, and a foreign file.
    for (std::size_t keep :
         {std::size_t{100}, std::size_t{5000}, std::size_t{9000}, std::size_t{0}}) {
        std::vector<std::uint8_t> bytes = good;
        // Here 0 does not mean an empty file: the length stays, and the changed first byte makes
        // the file a foreign one.
        if (keep == 0)
            bytes[0] = 'X';
        else
            bytes.resize(keep);
        TMemoryStream(bytes).SaveToFile(path);
        try {
            OpenCollection(table, path);
            // Damage further into the file may pass Open and show only when records are read, so
            // the walk belongs to the attempt.
            WalkRiffs(table);
            ADD_FAILURE() << "no error for a file cut at " << keep;
        } catch (const EDatabaseError&) {
        }
        // An error during the walk can leave the cursor open. Closing it lets the temporary
        // database go before the file is replaced in the next round.
        table.Close();
        EXPECT_EQ(DefaultSession().FindDatabase(path), nullptr);
    }
}

// Single damaged bytes anywhere: every failure arrives as the database error, and the sanitizers
// see no bad read.
TEST_F(CursorTest, FlippedBytesNeverEscapeAsAnotherError) {
    AddSome(6, 700);
    table.Close();
    const std::vector<std::uint8_t> good = FileBytes(path);
    std::uniform_int_distribution<std::size_t> at(0, good.size() - 1);
    int refused = 0;
    for (int round = 0; round < 150; ++round) {
        std::vector<std::uint8_t> bytes = good;
        // The mask is 1 plus a remainder from 0 to 254, so it is never 0 and each flip changes its
        // byte: 65 with mask 1 becomes 64. Hits on the same byte may still cancel out.
        for (int k = 0; k < 3; ++k)
            bytes[at(random)] ^= static_cast<std::uint8_t>(1 + random() % 255);
        TMemoryStream(bytes).SaveToFile(path);
        try {
            OpenCollection(table, path);
            WalkRiffs(table);
            table.Locate("ID", TKvrVariant(std::int64_t{3}), 0);
            AddRiff(table, RandomRiff(random, 100));
            // The temporary database must go before the path is given to another one. Otherwise
            // SetDatabaseName would raise the duplicate-name error, and the catch below would
            // count it as found damage.
            table.Close();
            TKvrDatabase database;
            database.SetDatabaseName(path);
            database.Compact();
        } catch (const EDatabaseError&) {
            // Rounds without an error are allowed too, since a flip may land where nothing checks
            // it.
            ++refused;
        } catch (const std::exception& e) {
            ADD_FAILURE() << "round " << round << ": " << e.what();
        }
        table.Close();
        EXPECT_EQ(DefaultSession().FindDatabase(path), nullptr);
    }
    // At least one round has to be refused, or the test would have shown nothing about errors.
    EXPECT_GT(refused, 0);
}

// A disk that refuses a write: the Post fails with the database error, the cursor keeps its values
// and the table is as before; the same Post succeeds once the disk takes writes again.
class FullDisk : public TKvrWriteFault {
  public:
    // Throwing here, before the write, stands for a disk that takes nothing at all.
    void BeforeWrite(int, std::int64_t, const std::uint8_t*, std::size_t) override {
        if (full) throw EFileError("Cannot write file. No space left on device");
    }
    bool full = true;
};

// The fault is a static setting of TKvrFileStream and would reach every later test, so the
// destructor takes it out again however the test ends.
struct InstalledFault {
    explicit InstalledFault(TKvrWriteFault& fault) { TKvrFileStream::SetWriteFault(&fault); }
    ~InstalledFault() { TKvrFileStream::SetWriteFault(nullptr); }
};

TEST_F(CursorTest, RefusedWriteKeepsTheRecordBeingPosted) {
    std::vector<TRiff> riffs = AddSome(2);
    FullDisk disk;
    // Declared after disk and so destroyed before it: the stream class never keeps a pointer to a
    // fault that is gone.
    InstalledFault installed(disk);
    TRiff riff = RandomRiff(random, 80);
    // The disk raises EFileError, but what leaves Post has to be EDatabaseError, the type callers
    // catch.
    EXPECT_THROW(AddRiff(table, riff), EDatabaseError);
    EXPECT_EQ(table.State(), dsInsert);
    EXPECT_EQ(table.FieldByName("FNAME").AsString(), riff.Name);
    disk.full = false;
    table.Post();
    riff.Id = table.FieldByName("ID").AsInteger();
    // ID 3 follows directly on 1 and 2, so the refused Post used up no number.
    EXPECT_EQ(riff.Id, 3);
    riffs.push_back(riff);
    EXPECT_EQ(ReadCollection(path), riffs);
}

TEST_F(CursorTest, OtherCursorsSeeChangesAfterRefresh) {
    AddSome(2);
    TKvrTable second;
    OpenCollection(second, path);
    EXPECT_EQ(table.Database(), second.Database());
    EXPECT_EQ(table.Database()->RefCount(), 2);
    AddSome(1);
    // Sharing one database is not enough: second keeps its count of 2 until it is refreshed.
    EXPECT_EQ(second.RecordCount(), 2);
    second.Refresh();
    EXPECT_EQ(second.RecordCount(), 3);

    // A second process' change shows after Refresh too.
    {
        TKvrFileIO io;
        // A file object of its own goes past the session and both cursors, so the store can learn
        // of this record only from the file.
        io.Open(path, mtDisk, false, false);
        TKvrTableIO layer(io, "tblMidi");
        layer.Open();
        TRiffBuffers b;
        b.Set(RandomRiff(random, 20));
        layer.AppendRecord(b.buffers, true, {});
    }
    second.Refresh();
    EXPECT_EQ(second.RecordCount(), 4);
    second.Last();
    EXPECT_EQ(second.FieldByName("ID").AsInteger(), 4);

    // ...and after reopening, while the other cursor keeps the table open.
    {
        TKvrFileIO io;
        io.Open(path, mtDisk, false, false);
        TKvrTableIO layer(io, "tblMidi");
        layer.Open();
        TRiffBuffers b;
        b.Set(RandomRiff(random, 20));
        layer.AppendRecord(b.buffers, true, {});
    }
    // This closes and reopens second only. Since table still holds the shared database, the
    // reopening has to notice the outside change and cannot rely on a freshly opened file.
    OpenCollection(second, path);
    EXPECT_EQ(second.RecordCount(), 5);
}

TEST_F(CursorTest, SecondaryIndexOrdersAndFinds) {
    // While table is open, its temporary database holds the path and no other database could take
    // the name.
    table.Close();
    {
        TKvrDatabase database;
        database.SetDatabaseName(path);
        ASSERT_TRUE(database.CreateIndex("tblMidi", "ByName", tiCaseInsensitive, {"FNAME"}));
    }
    // The index was created as ByName, so index names ignore case as well.
    table.SetIndexName("byname");
    table.Open();
    ASSERT_EQ(table.IndexDefs().size(), 2u);
    for (const char* name : {"delta", "Alpha", "charlie", "Bravo"}) {
        TRiff riff = RandomRiff(random, 64);
        riff.Name = name;
        AddRiff(table, riff);
        // The new record stays current after Post, although its place in the index may lie before
        // records added earlier.
        EXPECT_EQ(table.FieldByName("FNAME").AsString(), name);
    }
    auto names = [&] {
        // Walking moves the cursor to the end, so the test has to Locate its record again after
        // each call.
        std::vector<std::string> out;
        for (table.First(); !table.Eof(); table.Next())
            out.push_back(table.FieldByName("FNAME").AsString());
        return out;
    };
    EXPECT_EQ(names(), (std::vector<std::string>{"Alpha", "Bravo", "charlie", "delta"}));

    // A renamed record moves to its new place and stays current.
    ASSERT_TRUE(table.Locate("FNAME", TKvrVariant(std::string("ALPHA")), loCaseInsensitive));
    table.Edit();
    table.FieldByName("FNAME").SetAsString("echo");
    table.Post();
    // Alpha stood first; as echo it sorts behind Bravo, charlie and delta, hence place 4.
    EXPECT_EQ(table.RecNo(), 4);
    EXPECT_EQ(names(), (std::vector<std::string>{"Bravo", "charlie", "delta", "echo"}));
    ASSERT_TRUE(
        table.Locate("FNAME", TKvrVariant(std::string("CH")), loCaseInsensitive | loPartialKey));
    // The prefix CH fits only charlie, the third record added.
    EXPECT_EQ(table.FieldByName("ID").AsInteger(), 3);

    // Back to key order by ID.
    table.SetIndexName("");
    // By ID the records stand as they were added: delta 1, echo (once Alpha) 2, charlie 3, Bravo
    // 4. The index is changed here on an open cursor.
    EXPECT_EQ(names(), (std::vector<std::string>{"delta", "echo", "charlie", "Bravo"}));
}

// Beneath the message a user reads, an error says what failed, on which file, and why.
TEST_F(CursorTest, ErrorsCarryWhatFailedOnWhichFileAndWhy) {
    AddSome(1);
    const std::string missing = dir.File("gone.kvr");
    const std::string folder = dir.File("folder.kvr");
    // A folder exists under its name, so its cause is not the system's text for a missing file.
    std::filesystem::create_directory(folder);
    // A cursor of its own takes the failing opens, so table stays on the good collection.
    const auto open = [](const std::string& file) {
        TKvrTable other;
        OpenCollection(other, file);
    };
    // Message is the text a user reads and Cause the detail beneath it; they are compared apart
    // and then joined.
    struct TCase {
        std::function<void()> Action;
        std::string Message;
        std::string Cause;
    };
    const TCase cases[] = {
        {[&] { table.FieldByName("FDATA").AsInteger(); }, "General error",
         "read a number from the blob field \"FDATA\" of table \"tblMidi\" on \"" + path + "\""},
        {[&] { table.CreateBlobStream(table.FieldByName("FNAME"), bmRead); }, "General error",
         "open field \"FNAME\" of table \"tblMidi\" as a blob on \"" + path + "\""},
        {[&] { open(missing); }, "Impossible d'ouvrir le fichier " + missing,
         "open on \"" + missing + "\": No such file or directory"},
        {[&] { open(folder); }, "Impossible d'ouvrir le fichier " + folder,
         "open on \"" + folder + "\": it is a folder"},
    };
    for (const TCase& c : cases) {
        try {
            c.Action();
            ADD_FAILURE() << "no error for " << c.Message;
        } catch (const EDatabaseError& e) {
            EXPECT_EQ(e.what(), c.Message);
            EXPECT_EQ(CauseText(e), c.Cause);
            // The joined form puts the cause on a second line, indented by two spaces and in
            // parentheses.
            EXPECT_EQ(MessageWithCause(e), c.Message + "\n  (" + c.Cause + ")");
        }
    }
}

TEST_F(CursorTest, BlobStreams) {
    AddSome(1, 500);
    table.First();
    const auto stored = CurrentRiff(table).Data;
    TKvrField& data = table.FieldByName("FDATA");
    EXPECT_EQ(CurrentRiff(table).Data.size(), 500u);
    EXPECT_EQ(table.CreateBlobStream(data, bmRead)->Size(), 500u);
    // Reading a blob needs no edit, but a stream for writing is refused outside one.
    EXPECT_EQ(MessageOf([&] { table.CreateBlobStream(data, bmWrite); }),
              "tblMidis: L'ensemble de données n'est pas en mode Edition ou Insertion");
    EXPECT_EQ(MessageOf([&] { table.CreateBlobStream(table.FieldByName("FNAME"), bmRead); }),
              "General error");

    table.Edit();
    {
        // Opening with bmWrite empties the value at once, so it reads as 0 bytes before anything
        // is written. The block ends this stream before the next is opened on the same field.
        auto writer = table.CreateBlobStream(data, bmWrite);
        EXPECT_EQ(CurrentRiff(table).Data.size(), 0u);
        writer->Write("xyz", 3);
    }
    auto readWrite = table.CreateBlobStream(data, bmReadWrite);
    // bmReadWrite keeps the value, so writing at the end adds to it: xyz becomes xyz!. The stream
    // is still alive when Post stores the value.
    readWrite->Seek(0, TSeekOrigin::soEnd);
    readWrite->Write("!", 1);
    table.Post();
    EXPECT_EQ(CurrentRiff(table).Data, (std::vector<std::uint8_t>{'x', 'y', 'z', '!'}));
    table.Edit();
    TMemoryStream source(stored);
    // LoadFromStream takes the whole stream whatever its position: all 500 bytes are stored, not
    // the 400 after this point. SaveToStream, by contrast, starts at the position.
    source.SetPosition(100);
    data.LoadFromStream(source);
    table.Post();
    EXPECT_EQ(ReadCollection(path)[0].Data, stored);
}

}  // namespace
}  // namespace kelvoro::testing

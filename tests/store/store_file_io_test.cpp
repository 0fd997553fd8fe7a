// The file layer: opening checks, structure changes and their refusals, the comment block, the
// lock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "store_test_util.h"

namespace kelvoro {
namespace {

using testing::CreateCollection;
using testing::FileBytes;
using testing::TempDir;

std::string ErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const EDatabaseError& e) {
        return e.what();
    }
    return "(no error)";
}

void Patch(const std::string& path, std::size_t at, const std::string& bytes) {
    auto b = FileBytes(path);
    std::memcpy(&b[at], bytes.data(), bytes.size());
    TMemoryStream(b).SaveToFile(path);
}

TEST(FileIO, OpeningChecksExistenceSignatureAndVersion) {
    TempDir dir;
    const std::string path = dir.File("v.kvr");
    TKvrFileIO io;
    EXPECT_EQ(ErrorOf([&] { io.Open(dir.File("none.kvr"), mtDisk, false, false); }),
              "Impossible d'ouvrir le fichier " + dir.File("none.kvr"));
    struct Case {
        std::size_t at;
        std::string bytes;
        std::string error;  // empty: opens
    } cases[] = {
        {0, std::string("KvrDC", 5), "Database file '" + path + "' is not a valid KvrDB file"},
        {7, std::string("1.00\0", 5), "Version 1.00 is not compatible"},
        {7, std::string("2.01\0", 5), "Version of database file is too High"},
        {7, std::string("2.1\0\0", 5), "Version of database file is too High"},
        {7, std::string("3.0\0\0", 5), "Version of database file is too High"},
        {7, std::string("1.5\0\0", 5), ""},
        {7, std::string("10\0\0\0", 5), ""},
        {7, std::string("2.0\0x", 5), ""},
        {2317 + 2, std::string("LZMA", 4), "Compression algorithm module 'LZMA' not found"},
        {2317 + 35, std::string("\1\0Blowfish", 10),
         "Encryption algorithm module 'Blowfish' not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        CreateCollection(path);
        Patch(path, c.at, c.bytes);
        TKvrFileIO probe;
        std::string error = ErrorOf([&] { probe.Open(path, mtDisk, false, false); });
        EXPECT_EQ(error, c.error.empty() ? "(no error)" : c.error);
        EXPECT_EQ(probe.IsOpen(), c.error.empty());
    }
}

TEST(FileIO, CreateTableRefusalsLeaveTheFileUnchanged) {
    TempDir dir;
    const std::string path = dir.File("c.kvr");
    CreateCollection(path);
    TKvrFileIO io;
    io.Open(path, mtDisk, false, false);
    const auto before = FileBytes(path);
    std::vector<TFieldSpec> tooMany(96, {"", ftInteger, 0, 0});
    for (int i = 0; i < 96; ++i) tooMany[i].FieldName = "F" + std::to_string(i);
    struct Case {
        std::string table;
        std::vector<TFieldSpec> specs;
        std::string error;
    } cases[] = {
        {"", {{"A", ftInteger, 0, 0}}, "Invalid table name ''"},
        {"bad\tname", {{"A", ftInteger, 0, 0}}, "Invalid table name 'bad\tname'"},
        {"T", tooMany, "Too many fields"},
        {"T", {}, "Field name expected"},
        {"T", {{"A", 8, 0, 0}}, "Le champ 'A' est d'un type non supporté"},
        {"T", {{"", ftInteger, 0, 0}}, "Invalid field name ''"},
        {"T", {{"A", ftString, 8193, 0}}, "Taille de champ incorrecte"},
        {"T", {{"A", ftString, 0, 0}}, "Taille de champ incorrecte"},
        {"T", {{"A", ftBlob, 10, 0}}, "Taille de champ incorrecte"},
        {"T", {{"A", ftInteger, 0, 0}, {"a", ftWord, 0, 0}}, "Nom de champ dupliqué 'a'"},
        {"T", {{"A", ftAutoInc, 0, 0}, {"B", ftAutoInc, 0, 0}}, "Duplicate AutoInc field"},
        {"TBLMIDI", {{"A", ftInteger, 0, 0}}, "Duplicate table name 'TBLMIDI'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(ErrorOf([&] { io.CreateTable(c.table, c.specs); }), c.error);
    }
    EXPECT_EQ(FileBytes(path), before);

    tooMany.pop_back();
    EXPECT_TRUE(io.CreateTable("Wide", tooMany));
    EXPECT_TRUE(io.CreateTable("Text", {{"T", ftString, 8192, 0}}));
    EXPECT_TRUE(
        io.CreateTable("A name of forty characters, cut to 32..", {{"X", ftInteger, 0, 0}}));
    std::vector<std::string> names;
    io.GetTableNames(names);
    EXPECT_EQ(names, (std::vector<std::string>{"tblMidi", "Wide", "Text",
                                               "A name of forty characters, cut "}));
    EXPECT_TRUE(io.DeleteTable("wide"));
    io.GetTableNames(names);
    EXPECT_EQ(names,
              (std::vector<std::string>{"tblMidi", "Text", "A name of forty characters, cut "}));
    EXPECT_EQ(ErrorOf([&] { io.DeleteTable("Wide"); }), "Table 'Wide' not found");
}

TEST(FileIO, TwoHundredFiftySixTablesAtMost) {
    TempDir dir;
    const std::string path = dir.File("many.kvr");
    TKvrFileIO creator;
    ASSERT_TRUE(creator.CreateDatabase(path, true, 1, "ZLIB", false, "", "", false));
    TKvrFileIO io;
    io.Open(path, mtDisk, false, false);
    for (int t = 0; t < 256; ++t)
        ASSERT_TRUE(io.CreateTable("T" + std::to_string(t), {{"A", ftInteger, 0, 0}}));
    EXPECT_EQ(ErrorOf([&] {
                  io.CreateTable("One more", {{"A", ftInteger, 0, 0}});
              }),
              "Too many tables");
}

TEST(FileIO, CreateIndexRefusals) {
    TempDir dir;
    const std::string path = dir.File("i.kvr");
    CreateCollection(path);
    TKvrFileIO io;
    io.Open(path, mtDisk, false, false);
    EXPECT_TRUE(io.CreateIndex("tblMidi", "ByName", {"FNAME"}, tiCaseInsensitive));
    struct Case {
        std::string index;
        std::vector<std::string> fields;
        TTDIndexOptions options;
        std::string error;
    } cases[] = {
        {"", {"FNAME"}, 0, "Invalid index name ''"},
        {"byname", {"FNAME"}, 0, "Duplicate index name 'byname'"},
        {"P2", {"FLOW"}, tiPrimary, "Duplicate primary index"},
        {"X", {}, 0, "Field name expected"},
        {"X", {"FLOW", "flow"}, 0, "Nom de champ dupliqué 'flow'"},
        {"X", {"FNOPE"}, 0, "Champ 'FNOPE' non trouvé"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ErrorOf([&] { io.CreateIndex("tblMidi", c.index, c.fields, c.options); }),
                  c.error);
    EXPECT_EQ(ErrorOf([&] { io.CreateIndex("nope", "X", {"A"}, 0); }), "Table 'nope' not found");
    for (int i = 2; i < 8; ++i)
        EXPECT_TRUE(io.CreateIndex("tblMidi", "I" + std::to_string(i), {"FLOW"}, 0));
    EXPECT_EQ(ErrorOf([&] { io.CreateIndex("tblMidi", "I8", {"FLOW"}, 0); }), "Too many indexes");

    // Once a record was appended, even a deleted one, no index can be added.
    TKvrFileIO io2;
    CreateCollection(path);
    io2.Open(path, mtDisk, false, false);
    {
        TKvrTableIO table(io2, "tblMidi");
        table.Open();
        testing::TRiffBuffers b(&table);
        b.Set({0, "x", 1, 1, 1, 1, {1, 2}});
        table.AppendRecord(b.buffers, false, {});
        table.DeleteRecord(0, false);
    }
    EXPECT_EQ(ErrorOf([&] { io2.CreateIndex("tblMidi", "Late", {"FLOW"}, 0); }),
              "Fail to create index");
}

TEST(FileIO, CommentBlockAndExtData) {
    TempDir dir;
    const std::string path = dir.File("cm.kvr");
    CreateCollection(path);
    TKvrFileIO io;
    io.Open(path, mtDisk, false, false);
    EXPECT_TRUE(io.SetComments(std::string(300, 'c'), ""));
    std::string text;
    EXPECT_TRUE(io.GetComments(text, ""));
    EXPECT_EQ(text, std::string(256, 'c'));
    EXPECT_TRUE(io.SetComments("short", ""));
    EXPECT_TRUE(io.GetComments(text, ""));
    EXPECT_EQ(text, "short");
    EXPECT_EQ(FileBytes(path)[12 + 6], 'c');  // older bytes behind the NUL stay

    std::vector<std::uint8_t> ext(3000);
    for (std::size_t i = 0; i < ext.size(); ++i) ext[i] = static_cast<std::uint8_t>(i * 7);
    EXPECT_TRUE(io.SetExtData(ext.data(), ext.size()));
    std::vector<std::uint8_t> back(2048);
    EXPECT_TRUE(io.GetExtData(back.data()));
    EXPECT_TRUE(std::equal(back.begin(), back.end(), ext.begin()));
    EXPECT_EQ(FileBytes(path)[2317], 1);  // nothing spilled into the options block
}

struct TPatience : TKvrFileIOOwner {
    int LockRetryCount() const override { return 2; }
    int LockWaitTime() const override { return 0; }
};

TEST(FileIO, TheByteLockExcludesOtherHoldersAndNestsForItsHolder) {
    TempDir dir;
    const std::string path = dir.File("l.kvr");
    CreateCollection(path);
    TPatience patience;
    TKvrFileIO a(&patience), b(&patience);
    a.Open(path, mtDisk, false, false);
    b.Open(path, mtDisk, false, false);
    a.Lock();
    EXPECT_EQ(ErrorOf([&] { b.Lock(); }), "Wait for unlock time out");
    // Taken again by its holder (a batch around changes) the lock only counts: the inner Unlock
    // keeps it.
    a.Lock();
    a.Unlock();
    EXPECT_EQ(ErrorOf([&] { b.Lock(); }), "Wait for unlock time out");
    {
        // Closing another descriptor of the file does not drop the lock.
        TKvrFileIO c(&patience);
        c.Open(path, mtDisk, false, false);
    }
    EXPECT_EQ(ErrorOf([&] { b.Lock(); }), "Wait for unlock time out");
    a.Unlock();
    b.Lock();
    b.Unlock();
}

TEST(FileIO, ExclusiveOpenAndReadOnlyFiles) {
    TempDir dir;
    const std::string path = dir.File("x.kvr");
    CreateCollection(path);
    {
        TKvrFileIO a, b;
        a.Open(path, mtDisk, false, true);
        EXPECT_EQ(ErrorOf([&] { b.Open(path, mtDisk, false, false); }),
                  "Impossible d'ouvrir le fichier " + path);
        TKvrFileIO creator;
        EXPECT_FALSE(creator.CreateDatabase(path, true, 1, "ZLIB", false, "", "", false));
    }
    {
        TKvrFileIO ro;
        ro.Open(path, mtDisk, true, false);
        EXPECT_FALSE(ro.Writable());
        TKvrTableIO table(ro, "tblMidi");
        table.Open();
        EXPECT_EQ(table.RecordList(0).size(), 0u);
        testing::TRiffBuffers b(&table);
        EXPECT_THROW(table.AppendRecord(b.buffers, false, {}), Exception);
    }
    if (::geteuid() == 0) GTEST_SKIP() << "root ignores the read-only attribute";
    ::chmod(path.c_str(), 0444);
    TKvrFileIO ro;
    ro.Open(path, mtDisk, false, false);
    EXPECT_TRUE(ro.FileReadOnly);
    EXPECT_FALSE(ro.Writable());
}

}  // namespace
}  // namespace kelvoro

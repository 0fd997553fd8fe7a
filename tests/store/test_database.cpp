// The database object and sessions: creating collections, temporary databases made for cursors, the
// duplicate-name check, connection keeping, lock patience, the flush timer and the messages.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include "tests/store/test_table_util.h"

namespace kelvoro::testing {
namespace {

// Each test works on real files in its own dir and compares counts, states and whole messages.
// Databases are reached in two ways: through a TKvrDatabase made by the test, or through the
// temporary one that a cursor's Open makes and its session keeps by path. Tests that name no
// session share the default session, which outlives them, so what they change there, such as lock
// patience, is set again at the end, as is the timer factory.
class DatabaseTest : public ::testing::Test {
  protected:
    void SetUp() override { path = dir.File("riffs.kvr"); }

    TempDir dir;
    std::string path;
    // A fixed seed gives the same sequence each run, so a failure can be repeated.
    std::mt19937 random{3};
};

TEST_F(DatabaseTest, NewCollectionAsTheApplicationMakesIt) {
    TKvrDatabase database;
    EXPECT_EQ(database.SessionName(), "Default");
    ASSERT_TRUE(database.CreateDatabase(path, true, 1, "ZLIB", false, "", "", false));
    // Creating the file neither connects the object nor gives it the path. The name is set by hand
    // next, and CreateTable then connects by itself.
    EXPECT_FALSE(database.Connected());
    EXPECT_EQ(database.DatabaseName(), "");
    database.SetDatabaseName(path);
    ASSERT_TRUE(database.CreateTable("tblMidi", MidiSpecs()));
    EXPECT_TRUE(database.Connected());
    ASSERT_EQ(database.TableDefs().size(), 1u);
    EXPECT_EQ(database.TableDefs()[0].Name, "tblMidi");
    // The table was made as tblMidi and is found as TBLMIDI, so the lookup ignores case.
    TKvrTableIO* layer = database.TableIOByName("TBLMIDI");
    ASSERT_NE(layer, nullptr);
    EXPECT_TRUE(database.IsCompressed());
    EXPECT_FALSE(database.IsEncrypted());

    TKvrTable table(&database);
    table.SetTableName("tblMidi");
    table.Open();
    ASSERT_EQ(table.IndexDefs().size(), 1u);
    EXPECT_EQ(table.IndexDefs()[0].Name, "ID");
    EXPECT_EQ(table.IndexDefs()[0].Fields, "ID");
    EXPECT_EQ(table.IndexDefs()[0].Options, tiPrimary);
    EXPECT_EQ(database.DataSetCount(), 1);

    // Disconnecting closes the cursors left open on it.
    database.Close();
    EXPECT_FALSE(table.Active());
    EXPECT_EQ(table.Database(), nullptr);
    // File properties can be read only while connected. IsCompressed answered above because
    // CreateTable had opened the file.
    EXPECT_EQ(MessageOf([&] { database.IsCrcCheck(); }),
              "Impossible d'effectuer cette opération sur une base de données fermée");
}

TEST_F(DatabaseTest, CreateRefusals) {
    TKvrDatabase database;
    // A folder that does not exist gives false and no exception, so callers have to test the
    // result.
    EXPECT_FALSE(database.CreateDatabase(dir.File("no/such/folder.kvr"), true, 1, "ZLIB", false, "",
                                         "", false));
    // A file held without sharing is not replaced.
    MakeCollection(path);
    {
        // holder lives in a block of its own because it must be gone before database takes the
        // same path and opens it.
        TKvrDatabase holder;
        holder.SetDatabaseName(path);
        holder.SetExclusive(true);
        holder.Open();
        EXPECT_FALSE(database.CreateDatabase(path, true, 1, "ZLIB", false, "", "", false));
        EXPECT_EQ(MessageOf([&] { holder.SetReadOnly(true); }),
                  "Impossible d'effectuer cette opération sur une base de données ouverte");
    }
    database.SetName("dbRiffs");
    // SetName only supplies the prefix of the message; what Open needs is DatabaseName, which is
    // still empty.
    EXPECT_EQ(MessageOf([&] { database.Open(); }), "dbRiffs: Nom de base de données manquant");
    database.SetDatabaseName(path);
    EXPECT_EQ(MessageOf([&] { database.CreateTable("tblMidi", MidiSpecs()); }),
              "Duplicate table name 'tblMidi'");
    // The refused CreateTable had already connected, and the failure does not undo that. Hence the
    // Close before the file's mode changes.
    EXPECT_TRUE(database.Connected());
    database.Close();
    // Root may write whatever the mode says, so this case shows only for other users.
    if (::geteuid() != 0) {
        ::chmod(path.c_str(), 0444);
        // A write-protected file still opens; it is the change that is refused.
        EXPECT_EQ(MessageOf([&] { database.CreateTable("tblOther", MidiSpecs()); }),
                  "Cannot modify a read-only database");
        EXPECT_TRUE(database.Connected());
        database.Close();
        ::chmod(path.c_str(), 0644);
    }
    // SetReadOnly is refused on an open database, so both ways to this line have closed it first.
    database.SetReadOnly(true);
    EXPECT_EQ(MessageOf([&] { database.CreateIndex("tblMidi", "ByName", 0, {"FNAME"}); }),
              "Cannot modify a read-only database");
}

TEST_F(DatabaseTest, TemporaryDatabasesLiveAsLongAsTheirCursors) {
    MakeCollection(path);
    TKvrTable first, second;
    OpenCollection(first, path);
    OpenCollection(second, path);
    // Neither cursor was given a database object: the first Open made one for the path and the
    // second joined it, so the count is 2, then 1 after first closes.
    TKvrDatabase* shared = DefaultSession().FindDatabase(path);
    ASSERT_NE(shared, nullptr);
    EXPECT_TRUE(shared->Temporary());
    EXPECT_EQ(shared->RefCount(), 2);
    EXPECT_EQ(first.Database(), shared);

    // The name is taken while a cursor uses it.
    TKvrDatabase packer;
    EXPECT_EQ(MessageOf([&] { packer.SetDatabaseName(path); }),
              "Nom de base de données dupliqué '" + path + "'");
    first.Close();
    EXPECT_TRUE(shared->Connected());
    EXPECT_EQ(shared->RefCount(), 1);
    second.Close();
    // The last close destroyed the temporary database, so shared must not be used from here on.
    EXPECT_EQ(DefaultSession().FindDatabase(path), nullptr);
    packer.SetDatabaseName(path);
    EXPECT_EQ(DefaultSession().FindDatabase(path), &packer);

    // A cursor on a database the application made leaves it alive, disconnected at the last close.
    OpenCollection(first, path);
    EXPECT_EQ(first.Database(), &packer);
    EXPECT_FALSE(packer.Temporary());
    first.Close();
    EXPECT_FALSE(packer.Connected());

    packer.SetKeepConnection(true);
    OpenCollection(first, path);
    first.Close();
    EXPECT_TRUE(packer.Connected());
    // With no cursor left, switching the setting off disconnects at once instead of waiting for
    // another close.
    packer.SetKeepConnection(false);
    EXPECT_FALSE(packer.Connected());
}

TEST_F(DatabaseTest, SessionsAndTheirMessages) {
    EXPECT_EQ(Sessions().FindSession(""), &DefaultSession());
    EXPECT_EQ(Sessions().FindSession("DEFAULT"), &DefaultSession());
    EXPECT_EQ(MessageOf([&] { Sessions().SessionByName("Nowhere"); }),
              "Nom de session Nowhere incorrect");

    TKvrSession session;
    session.SetName("sesGame");
    // The clash with Default is found whatever the case, and the refused name is not kept, so
    // activating the session fails next for want of one.
    EXPECT_EQ(MessageOf([&] { session.SetSessionName("default"); }),
              "sesGame: Nom de session dupliqué 'default'");
    EXPECT_EQ(MessageOf([&] { session.SetActive(true); }), "sesGame: Nom de session manquant");
    session.SetSessionName("Game");
    // Negative settings are stored as 0.
    session.SetLockRetryCount(-3);
    session.SetLockWaitTime(-1);
    EXPECT_EQ(session.LockRetryCount(), 0);
    EXPECT_EQ(session.LockWaitTime(), 0);

    MakeCollection(path);
    {
        TKvrTable table;
        table.SetSessionName("Game");
        OpenCollection(table, path);
        EXPECT_TRUE(session.Active());
        EXPECT_TRUE(DefaultSession().Active());
        EXPECT_EQ(&table.Database()->Session(), &session);
        // The temporary database belongs to the cursor's session, so the default session does not
        // know the path.
        EXPECT_EQ(DefaultSession().FindDatabase(path), nullptr);
        EXPECT_EQ(MessageOf([&] { session.SetSessionName("Other"); }),
                  "sesGame: Impossible d'effectuer cette opération sur une session active");
        // Stopping the session destroys its temporary databases and so closes the cursor.
        session.SetActive(false);
        EXPECT_FALSE(table.Active());
        EXPECT_EQ(session.DatabaseCount(), 0);
    }

    // A database bound to a session that goes away falls back to the default session.
    auto other = std::make_unique<TKvrSession>("Other");
    TKvrDatabase database(other.get());
    EXPECT_EQ(database.SessionName(), "Other");
    database.SetDatabaseName(path);
    database.Open();
    other.reset();
    EXPECT_FALSE(database.Connected());
    EXPECT_EQ(&database.Session(), &DefaultSession());
    // An unknown session name is accepted here and looked up only when the database opens.
    database.SetSessionName("Missing");
    EXPECT_EQ(MessageOf([&] { database.Open(); }), "Nom de session Missing incorrect");
}

TEST_F(DatabaseTest, LockPatienceComesFromTheSession) {
    MakeCollection(path);
    TKvrTable table;
    OpenCollection(table, path);
    // Two retries with a wait of 1 let the blocked Post give up quickly.
    DefaultSession().SetLockRetryCount(2);
    DefaultSession().SetLockWaitTime(1);

    // Another holder keeps the write lock on byte 1.
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The empty braces also set l_pid to 0, which open file description locks require.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 1;
    fl.l_len = 1;
    // This kind of lock belongs to the open file and not to the process, so it can stand against
    // the store's own descriptor in the same program.
    ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &fl), 0);
    table.Append();
    table.FieldByName("FNAME").SetAsString("waits");
    EXPECT_EQ(MessageOf([&] { table.Post(); }), "Wait for unlock time out");
    EXPECT_EQ(table.State(), dsInsert);
    ::close(fd);
    // Closing fd released the lock. The failed Post kept the insert and its values, so it can
    // simply be repeated, and ID 1 shows that the first try used up no number.
    table.Post();
    EXPECT_EQ(table.FieldByName("ID").AsInteger(), 1);
    DefaultSession().SetLockRetryCount(20);
    DefaultSession().SetLockWaitTime(100);
}

// The store's timer hook: the application's timer is made through the factory and ticks flush.
class RecordingTimer : public TKvrTimer {
  public:
    // made receives a bare pointer while the factory's caller owns the timer, so an entry is good
    // only as long as that owner.
    explicit RecordingTimer(std::vector<RecordingTimer*>& made) { made.push_back(this); }
    int applied = 0;

  protected:
    // No clock runs behind this timer; a tick happens when the test calls OnTimer.
    void Apply() override { ++applied; }
};

TEST_F(DatabaseTest, FlushTimerFollowsAutoFlush) {
    std::vector<RecordingTimer*> made;
    SetKvrTimerFactory([&] { return std::make_unique<RecordingTimer>(made); });
    {
        TKvrDatabase database;
        ASSERT_EQ(made.size(), 1u);
        RecordingTimer& timer = *made[0];
        EXPECT_FALSE(timer.Enabled());
        database.SetAutoFlushInterval(5000);
        // An interval set while the timer is off is only remembered. The 5000 reaches the timer
        // when AutoFlush is switched on, whereas 7000 gets there at once.
        EXPECT_EQ(timer.applied, 0);
        database.SetAutoFlush(true);
        EXPECT_TRUE(timer.Enabled());
        EXPECT_EQ(timer.Interval(), 5000);
        database.SetAutoFlushInterval(7000);
        EXPECT_EQ(timer.Interval(), 7000);

        MakeCollection(path);
        database.SetDatabaseName(path);
        database.SetKeepConnection(true);
        TKvrTable table(&database);
        table.SetTableName("tblMidi");
        table.Open();
        AddRiff(table, RandomRiff(random, 40));
        // Post alone leaves the file unflushed, so the change to true below comes from the tick.
        EXPECT_FALSE(database.FileIO()->IsFlushed());
        timer.OnTimer();
        EXPECT_TRUE(database.FileIO()->IsFlushed());
        database.SetAutoFlush(false);
        EXPECT_FALSE(timer.Enabled());
    }
    // The factory refers to the local made, so it has to be removed before the test returns.
    SetKvrTimerFactory({});
}

TEST_F(DatabaseTest, PasswordOnlyForEncipheredFiles) {
    MakeCollection(path);
    TKvrDatabase database;
    database.SetDatabaseName(path);
    database.Open();
    EXPECT_TRUE(database.AccessGranted());
    // The file was made without encipherment, so any password is accepted, and CheckAccess passes
    // by raising nothing.
    database.SetPassword("anything");
    EXPECT_TRUE(database.AccessGranted());
    database.CheckAccess();
}

}  // namespace
}  // namespace kelvoro::testing

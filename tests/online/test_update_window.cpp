// The download window against the real riff server on 127.0.0.1, and against small servers of the
// test that misbehave: what is listed, cached, remembered and stored, and how every failure ends.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <QTcpServer>
#include <QTcpSocket>

#include <fstream>
#include <functional>
#include <map>

#include "base/settings_store.h"
#include "online/server_address.h"
#include "online/update_window.h"
#include "server/riff_server.h"
#include "store/blob_form.h"
#include "tests/app/test_i18n_support.h"
#include "tests/controls/test_keys_qt_app.h"
#include "tests/riffs/riff_fixtures.h"

namespace kelvoro::test {
namespace {

constexpr const char* kKelvoroKey = "Software\\Fernwick\\Kelvoro";

std::string CompressedBody(const Bytes& plain, int level = 1) {
    TMemoryStream source(plain), blob;
    CompressBlob(source, blob, static_cast<std::uint8_t>(level));
    return std::string(blob.Bytes().begin(), blob.Bytes().end());
}

// A server of the test: answers each request with what Respond makes of its target.
class TScriptedServer {
  public:
    // Called with the socket and the request target ("/kelvoro/riff?3"); writes or does not.
    std::function<void(QTcpSocket&, const QByteArray&)> Respond;

    TScriptedServer() {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    QByteArray& request = pending_[socket];
                    request += socket->readAll();
                    if (!request.contains("\r\n\r\n")) return;
                    const QByteArray target = request.split(' ').value(1);
                    Texts.push_back(request);
                    request.clear();
                    ++Requests;
                    Targets.push_back(target);
                    Respond(*socket, target);
                });
                QObject::connect(socket, &QTcpSocket::disconnected, socket,
                                 &QTcpSocket::deleteLater);
            }
        });
    }
    QString Base() const {
        return QStringLiteral("http://127.0.0.1:%1/kelvoro/").arg(server_.serverPort());
    }
    quint16 Port() const { return server_.serverPort(); }
    static void Reply(QTcpSocket& socket, int status, const QByteArray& body) {
        socket.write("HTTP/1.1 " + QByteArray::number(status) + " Whatever\r\nContent-Length: " +
                     QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        socket.disconnectFromHost();
    }
    int Requests = 0;
    std::vector<QByteArray> Targets;
    std::vector<QByteArray> Texts;  // each request whole, headers included

  private:
    QTcpServer server_;
    std::map<QTcpSocket*, QByteArray> pending_;
};

class Online : public ::testing::Test {
  protected:
    void SetUp() override {
        UseLocale("C");
        App();
        targetPath = home.Path("mine.kvr");
        MakeCollectionWith(targetPath, {});
        OpenRiffTable(target, targetPath);
    }

    // Serves a collection of riffs with the real riff server.
    void Serve(const std::vector<TRiffImport>& riffs) {
        served = riffs;
        servedPath = home.Path("class.kvr");
        MakeCollectionWith(servedPath, riffs);
        TRiffServerOptions options;
        options.CollectionPath = servedPath;
        options.Port = 0;
        options.Author = "Ann";
        options.PollInterval = std::chrono::milliseconds(20);
        server = std::make_unique<TRiffServer>(options);
        UseServer(QString::fromStdString(server->Url()));
    }

    static void UseServer(const QString& base) {
        RegWriteString(rrCurrentUser, kKelvoroKey, "RiffServer", base.toStdString());
    }

    // A window as the main window makes it, with its first list request answered.
    TfmUpdate& Open(bool waitForList = true) {
        window = std::make_unique<TfmUpdate>(
            nullptr, [](int) { return QIcon(QStringLiteral(":/tick")); },
            [this](const QString& text) { messages.push_back(text); });
        window->RiffTable = &target;
        window->HttpCli1.ConnectTimeoutMs = 1500;
        window->HttpCli1.StallTimeoutMs = 1500;
        window->HttpCli1.TotalTimeoutMs = 4000;
        window->GetNewRiffs();
        if (waitForList) {
            EXPECT_TRUE(RunEventsUntil([&] { return !window->Busy(); }));
        }
        return *window;
    }

    void Download() {
        window->DownloadNext();
        EXPECT_TRUE(RunEventsUntil([&] { return !window->Busy(); }));
    }

    std::vector<bool> Checks() const {
        std::vector<bool> checks;
        for (int i = 0; i < window->EntryCount(); ++i)
            checks.push_back(window->Entry(i)->checkState(0) == Qt::Checked);
        return checks;
    }

    std::vector<TRiffRecord> Stored() {
        std::vector<TRiffRecord> records;
        TKvrTable reader;
        OpenRiffTable(reader, targetPath);
        for (reader.First(); !reader.Eof(); reader.Next())
            records.push_back(ReadRiffRecord(reader));
        return records;
    }

    static TRiffImport Riff(const std::string& name, std::vector<int> notes) {
        TRiffSpec spec;
        spec.Notes = std::move(notes);
        return StoredRiff(name, spec);
    }

    TTempHome home;
    std::string targetPath;
    TKvrTable target;
    std::vector<TRiffImport> served;
    std::string servedPath;
    std::unique_ptr<TRiffServer> server;
    std::vector<QString> messages;
    std::unique_ptr<TfmUpdate> window;
};

TEST_F(Online, FirstUseListsEverythingCheckedAndRemembersIt) {
    Serve({Riff("Blues", {60, 80}), Riff("Bossa", {56, 88}), Riff("Funk", {49, 76})});
    TfmUpdate& w = Open();
    EXPECT_TRUE(w.HttpCli1.URL.endsWith(QStringLiteral("/kelvoro/list?0")));
    EXPECT_TRUE(messages.empty());
    ASSERT_EQ(w.EntryCount(), 3);
    EXPECT_EQ(Checks(), (std::vector<bool>{true, true, true}));
    EXPECT_EQ(w.Entry(0)->text(0), QStringLiteral("Blues"));
    EXPECT_EQ(w.Entry(0)->text(1), QStringLiteral("Ann"));
    EXPECT_EQ(w.LastRiff(), 3);
    EXPECT_TRUE(w.btnDownload.isEnabled());
    // B, T, A, S pictures by the rule of the saxophones: 56..88 soprano only, 49..76 tenor and
    // alto.
    auto pictured = [&](int entry) {
        std::string columns;
        for (int c = 2; c < 6; ++c) columns += w.Entry(entry)->icon(c).isNull() ? "-" : "x";
        return columns;
    };
    EXPECT_EQ(pictured(1), "---x");
    EXPECT_EQ(pictured(2), "-xx-");
    window.reset();
    EXPECT_EQ(RegReadInteger(rrCurrentUser, kKelvoroKey, "LastRiff", 0), 3);
    TMemoryStream cache;
    cache.LoadFromFile(RiffCachePath());
    const std::string text(cache.Bytes().begin(), cache.Bytes().end());
    EXPECT_EQ(text.substr(0, text.find("\r\n")), "1\tBlues\tAnn\t80\t60\t0\t1\t");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
}

TEST_F(Online, ASecondVisitShowsTheCachedRiffsUncheckedAndAsksForNewOnes) {
    Serve({Riff("Blues", {60, 80}), Riff("Bossa", {60, 70})});
    Open();
    window.reset();
    {
        TKvrTable teacher;  // the teacher adds a riff while the server runs
        OpenRiffTable(teacher, servedPath);
        AppendRiffRecord(teacher, Riff("Swing", {62, 70}));
    }
    ASSERT_TRUE(RunEventsUntil([&] { return server->Collection().Current()->Count() == 3; }));
    TfmUpdate& w = Open();
    EXPECT_TRUE(w.HttpCli1.URL.endsWith(QStringLiteral("/kelvoro/list?2")));
    ASSERT_EQ(w.EntryCount(), 3);
    EXPECT_EQ(Checks(), (std::vector<bool>{false, false, true}));
    EXPECT_EQ(w.Entry(2)->text(0), QStringLiteral("Swing"));
    window.reset();
    // Cached lines first, then this window's.
    TMemoryStream cache;
    cache.LoadFromFile(RiffCachePath());
    const std::string text(cache.Bytes().begin(), cache.Bytes().end());
    EXPECT_EQ(text.substr(0, 2), "1\t");
    EXPECT_NE(text.find("\r\n3\tSwing\t"), std::string::npos);
}

TEST_F(Online, DownloadStoresEveryCheckedRiffByteForByte) {
    Serve({Riff("Blues", {60, 80}), Riff("Bossa", {56, 88}), Riff("Funk", {49, 76})});
    TfmUpdate& w = Open();
    w.Entry(1)->setCheckState(0, Qt::Unchecked);
    Download();
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(w.StatusText(), QStringLiteral("Downloads Complete"));
    EXPECT_EQ(Checks(), (std::vector<bool>{false, false, false}));
    const auto stored = Stored();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].Riff.Name, "Blues");
    EXPECT_EQ(stored[0].Riff.Data, served[0].Data);
    EXPECT_EQ(stored[0].Riff.LowNote, 60);
    EXPECT_EQ(stored[0].Riff.HighNote, 80);
    EXPECT_EQ(stored[0].Riff.Track, 1);
    EXPECT_EQ(stored[1].Riff.Name, "Funk");
    EXPECT_EQ(stored[1].Riff.Data, served[2].Data);
}

TEST_F(Online, CheckOnOffFollowsTheFirstSelectedEntry) {
    Serve({Riff("A", {60, 70}), Riff("B", {60, 70}), Riff("C", {60, 70})});
    TfmUpdate& w = Open();
    EXPECT_FALSE(w.btnSelectAll.isEnabled());
    w.Entry(1)->setCheckState(0, Qt::Unchecked);
    w.Entry(0)->setSelected(true);
    w.Entry(1)->setSelected(true);
    EXPECT_TRUE(w.btnSelectAll.isEnabled());
    w.actSelectAllExecute();  // the first selected is checked: every selected one is unchecked
    EXPECT_EQ(Checks(), (std::vector<bool>{false, false, true}));
    w.actSelectAllExecute();
    EXPECT_EQ(Checks(), (std::vector<bool>{true, true, true}));
}

TEST_F(Online, ClosingDuringARiffRequestEndsItSilently) {
    TScriptedServer silent;
    silent.Respond = [](QTcpSocket& socket, const QByteArray& target) {
        if (target.endsWith("list?0"))
            TScriptedServer::Reply(socket, 200, "5\tSlow\tAnn\t70\t60\t0\t1\t\r\n");
        else if (target.contains("list?"))
            TScriptedServer::Reply(socket, 200, "");
        // a riff request is never answered
    };
    UseServer(silent.Base());
    TfmUpdate& w = Open();
    w.DownloadNext();
    ASSERT_TRUE(RunEventsUntil([&] { return silent.Requests == 2; }));
    EXPECT_TRUE(w.Busy());
    w.close();
    EXPECT_FALSE(w.Busy());
    RunEventsUntil([] { return false; }, 200);
    EXPECT_TRUE(messages.empty());
    EXPECT_TRUE(Stored().empty());
    EXPECT_EQ(Checks(), std::vector<bool>{true});
    window.reset();
    Open(false);
    window->close();
    EXPECT_EQ(Checks(), std::vector<bool>{false});  // from the cache now
}

// How each misbehaviour of a server ends.
TEST_F(Online, EveryMisbehaviourEndsAsItShould) {
    const Bytes good = RiffBytes({});
    const std::string goodBody = CompressedBody(good);
    std::string negative = std::string("\xFF\xFF\xFF\xFF", 4);
    negative.insert(negative.end(), good.begin(), good.end());
    negative[0] = static_cast<char>(-static_cast<int>(good.size()) & 0xFF);
    negative[1] = static_cast<char>((-static_cast<int>(good.size()) >> 8) & 0xFF);
    // A zlib stream of 50 MiB of zeros behind a prefix that declares 1000 MiB.
    std::string bomb = CompressedBody(Bytes(50 * 1024 * 1024, 0), 0);
    bomb[0] = 0;
    bomb[1] = 0;
    bomb[2] = static_cast<char>(0x80);
    bomb[3] = 0x3E;
    // The same stream behind a prefix that declares 3 MiB: it inflates past what it declared.
    std::string understated = bomb;
    understated[2] = 0x30;
    understated[3] = 0;
    const std::string list = "1\tOne\tAnn\t66\t61\t0\t1\t\r\n2\tTwo\tAnn\t66\t61\t0\t1\t\r\n";

    enum Behaviour { Answer, Silent, Reset, Truncate, Garbage };
    struct Case {
        const char* What;
        Behaviour How;
        int Status;
        std::string Riff1;    // the body of riff 1 (riff 2 is always good)
        std::string Message;  // the one message expected, "" for none
        int Stored;           // riffs stored afterwards
        std::vector<bool> ChecksAfter;
    };
    const Case cases[] = {
        {"status 500", Answer, 500, goodBody, "Invalid Request", 0, {true, true}},
        {"404 for one riff", Answer, 404, goodBody, "Invalid Request", 0, {true, true}},
        {"an empty riff body", Answer, 200, "", "", 0, {true, true}},
        {"a negative prefix", Answer, 200, negative, "", 2, {false, false}},
        {"a decompression bomb", Answer, 200, bomb, "riff unavailable", 1, {false}},
        {"a stream longer than it declares",
         Answer,
         200,
         understated,
         "riff unavailable",
         1,
         {false}},
        {"a riff the song model rejects",
         Answer,
         200,
         CompressedBody({'x', 'y', 'z', 'w', 'v'}),
         "riff unavailable",
         1,
         {false}},
        {"garbage that decodes to nothing",
         Answer,
         200,
         std::string("\x05\x00\x00\x00garbage", 11),
         "riff unavailable",
         1,
         {false}},
        {"a truncated body",
         Truncate,
         200,
         goodBody,
         "Error 10054\r\nConnection reset by peer",
         0,
         {true, true}},
        {"a server that never answers",
         Silent,
         0,
         goodBody,
         "Error 10060\r\nConnection timed out",
         0,
         {true, true}},
        {"a server that resets",
         Reset,
         0,
         goodBody,
         "Error 10054\r\nConnection reset by peer",
         0,
         {true, true}},
        {"garbage instead of HTTP", Garbage, 0, goodBody, "Error ", 0, {true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        target.Close();
        std::filesystem::remove(targetPath);
        MakeCollectionWith(targetPath, {});
        OpenRiffTable(target, targetPath);
        std::filesystem::remove(RiffCachePath());
        RegWriteInteger(rrCurrentUser, kKelvoroKey, "LastRiff", 0);
        messages.clear();

        TScriptedServer scripted;
        scripted.Respond = [&](QTcpSocket& socket, const QByteArray& path) {
            if (path.contains("list?")) {
                if (c.Status == 500)
                    TScriptedServer::Reply(socket, 500, "oops");
                else
                    TScriptedServer::Reply(socket, 200, QByteArray::fromStdString(list));
                return;
            }
            const bool first = path.endsWith("riff?1");
            const std::string body = first ? c.Riff1 : goodBody;
            if (!first || c.How == Answer) {
                TScriptedServer::Reply(socket, first && c.Status == 404 ? 404 : 200,
                                       QByteArray::fromStdString(body));
            } else if (c.How == Truncate) {
                socket.write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" +
                             QByteArray::fromStdString(body));
                socket.flush();
                socket.disconnectFromHost();
            } else if (c.How == Reset) {
                linger hard{1, 0};
                setsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_LINGER,
                           &hard, sizeof hard);
                socket.abort();
            } else if (c.How == Garbage) {
                socket.write("this is not HTTP at all\r\n\r\n");
                socket.disconnectFromHost();
            }
        };
        UseServer(scripted.Base());
        TfmUpdate& w = Open();
        if (c.Status != 500) {
            ASSERT_EQ(w.EntryCount(), 2);
            Download();
        }
        if (c.Message.empty()) {
            EXPECT_TRUE(messages.empty()) << messages.front().toStdString();
        } else {
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_TRUE(messages[0].startsWith(QString::fromStdString(c.Message)))
                << messages[0].toStdString();
        }
        EXPECT_EQ(Stored().size(), static_cast<std::size_t>(c.Stored));
        if (c.Status != 500) {
            EXPECT_EQ(Checks(), c.ChecksAfter);
        }
        EXPECT_FALSE(w.Busy());
        window.reset();
    }
}

TEST_F(Online, AListTooLargeOrWithUnreadableLinesIsBounded) {
    TScriptedServer scripted;
    QByteArray body;
    scripted.Respond = [&](QTcpSocket& socket, const QByteArray&) {
        TScriptedServer::Reply(socket, 200, body);
    };
    UseServer(scripted.Base());

    body = QByteArray(5 * 1024 * 1024, 'x');
    Open();
    EXPECT_EQ(messages, std::vector<QString>{QStringLiteral("Invalid Request")});
    EXPECT_EQ(window->EntryCount(), 0);
    window.reset();

    messages.clear();
    body =
        "1\tGood\tAnn\t70\t60\t0\t1\t\r\nx\tBad\tAnn\t70\t60\t0\t1\t\r\n"
        "3\tAlso bad\tAnn\tsixty\t60\t0\t1\t\r\n4\tFine\tAnn\t70\t60\t0\t1\t\r\n";
    Open();
    EXPECT_EQ(messages, std::vector<QString>{QStringLiteral(
                            "2 lines of the riff list could not be read and were skipped.")});
    ASSERT_EQ(window->EntryCount(), 2);
    EXPECT_EQ(window->Entry(1)->text(0), QStringLiteral("Fine"));
    EXPECT_EQ(window->LastRiff(), 4);
}

TEST_F(Online, ConnectionFailuresCarryTheirSocketErrors) {
    struct Case {
        const char* Base;
        const char* Message;
    };
    QTcpServer closed;  // a port nobody listens on
    closed.listen(QHostAddress::LocalHost, 0);
    const QString refused = QStringLiteral("http://127.0.0.1:%1/kelvoro/").arg(closed.serverPort());
    closed.close();
    // Each names the address it tried and where that address comes from; the status clears.
    const struct {
        QString Base;
        QString Head;
    } cases[] = {
        {refused, QStringLiteral("Error 10061\r\nConnection refused\r\n")},
        {QStringLiteral("http://no-such-host.invalid/kelvoro/"),
         QStringLiteral("Error 11001\r\nHost not found\r\n")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Base.toStdString());
        messages.clear();
        UseServer(c.Base);
        Open();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_TRUE(messages[0].startsWith(c.Head)) << messages[0].toStdString();
        EXPECT_TRUE(messages[0].contains(c.Base + QStringLiteral("list?0")));
        EXPECT_TRUE(messages[0].contains(QStringLiteral("\"RiffServer\"")));
        EXPECT_TRUE(messages[0].contains(QString::fromStdString(SettingsStorePath())));
        EXPECT_EQ(window->StatusText(), QString());
        EXPECT_EQ(window->windowTitle(), QStringLiteral("Online riffs"));
        window.reset();
    }
}

TEST_F(Online, ARedirectThatCannotBeFollowedIsAnErrorNamingTheAddress) {
    QTcpServer closed;  // a port nobody listens on
    closed.listen(QHostAddress::LocalHost, 0);
    const QString nobody =
        QStringLiteral("https://127.0.0.1:%1/kelvoro/list?0").arg(closed.serverPort());
    closed.close();
    TScriptedServer scripted;
    QByteArray location;
    scripted.Respond = [&](QTcpSocket& socket, const QByteArray&) {
        socket.write("HTTP/1.1 302 Found\r\n" +
                     (location.isEmpty() ? QByteArray() : "Location: " + location + "\r\n") +
                     "Content-Length: 0\r\nConnection: close\r\n\r\n");
        socket.disconnectFromHost();
    };
    UseServer(scripted.Base());
    const QString self = scripted.Base() + QStringLiteral("list?0");
    const struct {
        const char* What;
        QString Location;
        QString Named;  // the address the message names
    } cases[] = {
        {"a loop", self, self},
        {"ftp", QStringLiteral("ftp://127.0.0.1/kelvoro/list?0"),
         QStringLiteral("ftp://127.0.0.1/kelvoro/list?0")},
        {"a local file", QStringLiteral("file:///etc/passwd"),
         QStringLiteral("file:///etc/passwd")},
        {"https where nothing answers", nobody, nobody},
        {"nowhere", QString(), self},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        messages.clear();
        location = c.Location.toUtf8();
        Open();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_TRUE(messages[0].startsWith(QStringLiteral("Error "))) << messages[0].toStdString();
        EXPECT_TRUE(messages[0].contains(c.Named)) << messages[0].toStdString();
        EXPECT_EQ(window->EntryCount(), 0);
        EXPECT_EQ(window->StatusText(), QString());
        window.reset();
    }
}

TEST_F(Online, AListNamingOneRiffTwiceListsItOnceAndFetchesItOnce) {
    const QByteArray good = QByteArray::fromStdString(CompressedBody(RiffBytes({})));
    TScriptedServer scripted;
    scripted.Respond = [&](QTcpSocket& socket, const QByteArray& target) {
        if (scripted.Requests > 10) {
            socket.abort();  // a download that asks again and again ends here
        } else if (target.contains("list?")) {
            TScriptedServer::Reply(socket, 200,
                                   "1\tOne\tAnn\t66\t61\t0\t1\t\r\n2\tTwo\tAnn\t66\t61\t0\t1\t\r\n"
                                   "1\tOne again\tAnn\t66\t61\t0\t1\t\r\n");
        } else {
            TScriptedServer::Reply(socket, 200, good);
        }
    };
    UseServer(scripted.Base());
    TfmUpdate& w = Open();
    ASSERT_EQ(w.EntryCount(), 2);
    EXPECT_EQ(w.Entry(0)->text(0), QStringLiteral("One"));
    Download();
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(scripted.Targets,
              (std::vector<QByteArray>{"/kelvoro/list?0", "/kelvoro/riff?1", "/kelvoro/riff?2"}));
    EXPECT_EQ(Stored().size(), 2u);
    EXPECT_EQ(Checks(), (std::vector<bool>{false, false}));
    EXPECT_EQ(w.StatusText(), QStringLiteral("Downloads Complete"));
    EXPECT_EQ(w.CacheLines().size(), 2u);
}

TEST_F(Online, NamesSentAsUtf8ShowAsSentAndAreStoredAsTheCollectionKeepsThem) {
    const QByteArray good = QByteArray::fromStdString(CompressedBody(RiffBytes({})));
    TScriptedServer scripted;
    scripted.Respond = [&](QTcpSocket& socket, const QByteArray& target) {
        TScriptedServer::Reply(
            socket, 200,
            target.contains("list?")
                ? QByteArray("1\tCaf\xc3\xa9 R\xc3\xa9\tZo\xc3\xab\t66\t61\t0\t1\t\r\n"
                             "2\tCaf\xe9 \x80\tZo\xeb\t66\t61\t0\t1\t\r\n"
                             "3\t\xc3\x28 bad\tAnn\t66\t61\t0\t1\t\r\n"
                             "4\t\xe6\xbc\xa2 x\t\xe2\x82\xac\t66\t61\t0\t1\t\r\n"
                             "5\tPlain\tAnn\t66\t61\t0\t1\t\r\n")
                : good);
    };
    UseServer(scripted.Base());
    TfmUpdate& w = Open();
    ASSERT_EQ(w.EntryCount(), 5);
    const struct {
        QString Name, Author;
        std::string Stored;
    } expected[] = {
        {QStringLiteral(u"Café Ré"), QStringLiteral(u"Zoë"), "Caf\xe9 R\xe9"},
        {QStringLiteral(u"Café €"), QStringLiteral(u"Zoë"), "Caf\xe9 \x80"},  // Windows-1252
        {QStringLiteral(u"Ã( bad"), QStringLiteral("Ann"), "\xc3( bad"},      // not UTF-8
        {QStringLiteral("? x"), QStringLiteral(u"€"), "? x"},                 // beyond Windows-1252
        {QStringLiteral("Plain"), QStringLiteral("Ann"), "Plain"},
    };
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(w.Entry(i)->text(0), expected[i].Name) << i;
        EXPECT_EQ(w.Entry(i)->text(1), expected[i].Author) << i;
    }
    Download();
    const auto stored = Stored();
    ASSERT_EQ(stored.size(), 5u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(stored[static_cast<std::size_t>(i)].Riff.Name, expected[i].Stored) << i;
}

TEST_F(Online, AProxyPortOutsideItsRangeIsRefusedWithoutARequest) {
    TScriptedServer proxy;  // answers as a proxy would: the request names the whole address
    proxy.Respond = [](QTcpSocket& socket, const QByteArray&) {
        TScriptedServer::Reply(socket, 200, "1\tOne\tAnn\t66\t61\t0\t1\t\r\n");
    };
    UseServer(QStringLiteral("http://riffs.school.invalid/kelvoro/"));
    RegWriteInteger(rrCurrentUser, kKelvoroKey, "UseProxy", 1);
    RegWriteString(rrCurrentUser, kKelvoroKey, "Proxy", "127.0.0.1");
    for (const std::string bad : {"70000", "65536", "0", "-1", "80a", "proxy"}) {
        SCOPED_TRACE(bad);
        messages.clear();
        RegWriteString(rrCurrentUser, kKelvoroKey, "ProxyPort", bad);
        Open();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_TRUE(messages[0].contains(QStringLiteral("\"%1\"").arg(QString::fromStdString(bad))))
            << messages[0].toStdString();
        EXPECT_TRUE(messages[0].contains(QStringLiteral("1 to 65535")))
            << messages[0].toStdString();
        EXPECT_EQ(window->StatusText(), QString());
        window.reset();
    }
    EXPECT_EQ(proxy.Requests, 0);
    messages.clear();
    RegWriteString(rrCurrentUser, kKelvoroKey, "ProxyPort", std::to_string(proxy.Port()));
    Open();
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(window->EntryCount(), 1);
    ASSERT_EQ(proxy.Targets.size(), 1u);
    EXPECT_EQ(proxy.Targets[0], QByteArray("http://riffs.school.invalid/kelvoro/list?0"));
}

TEST_F(Online, ListLinesAreReadColumnByColumn) {
    struct Case {
        const char* Line;
        bool Read;
        std::int32_t ID;
        const char* Name;
        const char* Author;
        int High, Low, Channel, Track;
    };
    const Case cases[] = {
        {"12\tBlues\tAnn\t80\t60\t0\t1\t", true, 12, "Blues", "Ann", 80, 60, 0, 1},
        {"12\tBlues\tAnn\t80\t60\t0\t1", true, 12, "Blues", "Ann", 80, 60, 0, 0},
        {"5", true, 0, "0", "0", 0, 0, 0, 0},
        {"7\tLoud\tBob\t300\t60\t0\t1\tmore\t", true, 7, "Loud", "Bob", 44, 60, 0, 1},
        {" 8 \t  Padded \t\x01 Cy\x02\t 70\t60 \t0\t2\t", true, 8, "Padded", "Cy", 70, 60, 0, 2},
        {"x\tBad\tAnn\t80\t60\t0\t1\t", false, 0, "", "", 0, 0, 0, 0},
        {"9\tBad\tAnn\t\t60\t0\t1\t", false, 0, "", "", 0, 0, 0, 0},
        {"-3\tNegative\tAnn\t80\t60\t0\t1\t", true, -3, "Negative", "Ann", 80, 60, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Line);
        TRemoteRiff riff;
        ASSERT_EQ(ParseRiffLine(c.Line, false, riff), c.Read);
        if (!c.Read) continue;
        EXPECT_EQ(riff.ID, c.ID);
        EXPECT_EQ(riff.Name, c.Name);
        EXPECT_EQ(riff.Author, c.Author);
        EXPECT_EQ(riff.HighNote, c.High);
        EXPECT_EQ(riff.LowNote, c.Low);
        EXPECT_EQ(riff.Channel, c.Channel);
        EXPECT_EQ(riff.Track, c.Track);
    }
    const std::string text = "a\r\nb\n\nc\rd\r\n\r\ne";
    std::string withZero = text + std::string(1, '\0') + "f\r\n";
    EXPECT_EQ(
        SplitRiffLines(reinterpret_cast<const std::uint8_t*>(withZero.data()), withZero.size()),
        (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

TEST_F(Online, TheProxySettingsAreKeptAndUsed) {
    RegWriteInteger(rrCurrentUser, kKelvoroKey, "UseProxy", 1);
    RegWriteString(rrCurrentUser, kKelvoroKey, "Proxy", "proxy.school");
    RegWriteString(rrCurrentUser, kKelvoroKey, "ProxyPort", "3128");
    UseServer(QStringLiteral("http://127.0.0.1:9/kelvoro/"));
    TfmUpdate& w = Open(false);
    EXPECT_TRUE(w.chkProxy.isChecked());
    EXPECT_TRUE(w.edtProxy.isEnabled());
    EXPECT_EQ(w.HttpCli1.Proxy, QStringLiteral("proxy.school"));
    EXPECT_EQ(w.HttpCli1.ProxyPort, QStringLiteral("3128"));
    w.close();
    w.chkProxy.click();
    EXPECT_FALSE(w.edtProxy.isEnabled());
    EXPECT_TRUE(w.HttpCli1.Proxy.isEmpty());
    w.edtProxy.setText(QStringLiteral("other"));
    window.reset();
    EXPECT_EQ(RegReadInteger(rrCurrentUser, kKelvoroKey, "UseProxy", 9), 0);
    EXPECT_EQ(RegReadString(rrCurrentUser, kKelvoroKey, "Proxy", ""), "other");
    EXPECT_EQ(RegReadString(rrCurrentUser, kKelvoroKey, "ProxyPort", ""), "3128");
}

TEST(ServerAddress, WhatIsTypedBecomesABaseAddressOrSaysWhatIsWrong) {
    UseLocale("C");
    const struct {
        const char* Typed;
        const char* Base;     // empty: refused
        const char* Problem;  // a piece of the message when refused
    } cases[] = {
        {"192.168.1.20:8642", "http://192.168.1.20:8642/kelvoro/", ""},
        {"  http://192.168.1.20:8642/kelvoro/ ", "http://192.168.1.20:8642/kelvoro/", ""},
        {"https://riffs.example.org", "https://riffs.example.org/kelvoro/", ""},
        {"HTTP://Riffs.Example.org/library/kelvoro", "http://riffs.example.org/library/kelvoro/",
         ""},
        {"school.lan/lessons/", "http://school.lan/lessons/kelvoro/", ""},
        {"http://[::1]:8642/", "http://[::1]:8642/kelvoro/", ""},
        {"", "", "Type the riff server's address"},
        {"ftp://school.lan/kelvoro/", "", "not \"ftp\""},
        {"mailto:teacher@school.lan", "", "not \"mailto\""},
        {"http://:8642/kelvoro/", "", "names no server"},
        {"http://school.lan:99999/", "", "\"99999\" is not a number from 1 to 65535"},
        {"school.lan:abc", "", "\"abc\" is not a number"},
        {"http://ann:secret@school.lan/", "", "no user name or password"},
        {"http://school.lan:8642/kelvoro/list?0", "", "no \"?\" or \"#\""},
        {"http://school lan/", "", "no spaces"},
        {"http://sch\x01ool/", "", "no spaces or control characters"},
        {"http://exa<mple>/", "", "is not the name or number of a server"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Typed);
        const TServerAddress address = CheckServerAddress(QString::fromUtf8(c.Typed));
        EXPECT_EQ(address.Base.toStdString(), c.Base);
        EXPECT_EQ(address.Problem.isEmpty(), *c.Base != '\0');
        EXPECT_TRUE(address.Problem.contains(QString::fromUtf8(c.Problem)))
            << address.Problem.toStdString();
    }
    EXPECT_FALSE(CheckServerAddress(QString(5000, QLatin1Char('a'))).Problem.isEmpty());
}

TEST_F(Online, AServerChosenInTheWindowHasItsOwnListAndIsRemembered) {
    Serve({Riff("Blues", {60, 80}), Riff("Bossa", {56, 88})});
    const QString first = QString::fromStdString(server->Url());
    TfmUpdate& w = Open();
    ASSERT_EQ(w.EntryCount(), 2);
    EXPECT_EQ(w.ServerBase(), first);
    EXPECT_EQ(w.cbxServer.itemText(0), first);  // the setting's address comes first

    // A second school server whose riff 1 is another riff: its numbers must never be asked of
    // the first server, nor the first's cached lines shown for it.
    TScriptedServer other;
    other.Respond = [](QTcpSocket& socket, const QByteArray& target) {
        TScriptedServer::Reply(socket, 200,
                               target.endsWith("list?0") ? "1\tTango\tBo\t70\t60\t0\t1\t\r\n" : "");
    };
    const QString typed = QStringLiteral("127.0.0.1:%1").arg(other.Port());
    w.cbxServer.setEditText(typed);
    w.btnConnect.click();
    ASSERT_TRUE(RunEventsUntil([&] { return !w.Busy(); }));
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(w.ServerBase(), other.Base());
    EXPECT_EQ(w.cbxServer.currentText(), other.Base());
    ASSERT_EQ(w.EntryCount(), 1);
    EXPECT_EQ(w.Entry(0)->text(0), QStringLiteral("Tango"));
    EXPECT_EQ(Checks(), (std::vector<bool>{true}));
    window.reset();
    EXPECT_EQ(RegReadInteger(rrCurrentUser, kKelvoroKey, "LastRiff", 0), 2);  // the first's
    EXPECT_EQ(RegReadString(rrCurrentUser, kKelvoroKey, "LastRiffServer", ""),
              other.Base().toStdString());

    // The next window opens on the server used last, with its riffs known, and offers both.
    TfmUpdate& again = Open();
    EXPECT_EQ(again.ServerBase(), other.Base());
    EXPECT_TRUE(other.Targets.back().endsWith("list?1"));
    ASSERT_EQ(again.EntryCount(), 1);
    EXPECT_EQ(Checks(), (std::vector<bool>{false}));
    ASSERT_EQ(again.cbxServer.count(), 2);
    EXPECT_EQ(again.cbxServer.itemText(0), first);
    EXPECT_EQ(again.cbxServer.itemText(1), other.Base());
    // Back to the first: its own cache, and nothing new since.
    again.cbxServer.setCurrentIndex(0);
    again.btnConnectClick();
    ASSERT_TRUE(RunEventsUntil([&] { return !again.Busy(); }));
    EXPECT_TRUE(again.HttpCli1.URL.endsWith(QStringLiteral("/kelvoro/list?2")));
    ASSERT_EQ(again.EntryCount(), 2);
    EXPECT_EQ(again.Entry(0)->text(0), QStringLiteral("Blues"));
    EXPECT_EQ(Checks(), (std::vector<bool>{false, false}));
    EXPECT_TRUE(messages.empty());
}

TEST_F(Online, AnAddressThatDoesNotCheckSendsNothingAndSaysWhy) {
    TScriptedServer scripted;
    scripted.Respond = [](QTcpSocket& socket, const QByteArray&) {
        TScriptedServer::Reply(socket, 200, "1\tTango\tBo\t70\t60\t0\t1\t\r\n");
    };
    UseServer(scripted.Base());
    TfmUpdate& w = Open();
    ASSERT_EQ(scripted.Requests, 1);
    for (const char* typed : {"", "gopher://x/", "http://x:0/", "\x7f\x01garbage\t", "a@b:c"}) {
        SCOPED_TRACE(typed);
        messages.clear();
        w.cbxServer.setEditText(QString::fromLatin1(typed));
        w.btnConnectClick();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_FALSE(w.Busy());
        EXPECT_EQ(w.ServerBase(), scripted.Base());
        EXPECT_EQ(w.EntryCount(), 1);
    }
    EXPECT_EQ(scripted.Requests, 1);
}

TEST_F(Online, TheListShownLastIsRevalidatedNotDownloadedAgain) {
    const QByteArray list = "1\tTango\tBo\t70\t60\t0\t1\t\r\n";
    QByteArray etag = "\"v1\"";
    TScriptedServer scripted;
    scripted.Respond = [&](QTcpSocket& socket, const QByteArray& target) {
        const QByteArray& request = scripted.Texts.back();
        if (!target.contains("list?")) return TScriptedServer::Reply(socket, 404, "");
        if (request.contains("If-None-Match: " + etag + "\r\n")) {
            socket.write("HTTP/1.1 304 Not Modified\r\nETag: " + etag +
                         "\r\nConnection: close\r\n\r\n");
            socket.disconnectFromHost();
            return;
        }
        socket.write("HTTP/1.1 200 OK\r\nETag: " + etag +
                     "\r\nLast-Modified: Fri, 18 Dec 2026 09:00:00 GMT\r\nContent-Length: " +
                     QByteArray::number(target.endsWith("list?0") ? list.size() : 0) +
                     "\r\nConnection: close\r\n\r\n" + (target.endsWith("list?0") ? list : ""));
        socket.disconnectFromHost();
    };
    UseServer(scripted.Base());
    Open();
    window.reset();
    // list?1 answered empty: the list shown last, with its validators.
    Open();
    EXPECT_FALSE(scripted.Texts.back().contains("If-None-Match"));
    window.reset();
    TfmUpdate& w = Open();
    EXPECT_TRUE(scripted.Texts.back().contains("If-None-Match: \"v1\"\r\n"));
    EXPECT_TRUE(scripted.Texts.back().contains("If-Modified-Since: Fri, 18 Dec 2026 09:00:00 GMT"));
    EXPECT_EQ(w.HttpCli1.StatusCode(), 304);
    EXPECT_TRUE(messages.empty());
    ASSERT_EQ(w.EntryCount(), 1);
    EXPECT_EQ(Checks(), (std::vector<bool>{false}));
    EXPECT_TRUE(w.btnDownload.isEnabled());
    window.reset();
    // The server changed: a new tag, a whole answer.
    etag = "\"v2\"";
    Open();
    EXPECT_EQ(window->HttpCli1.StatusCode(), 200);
    EXPECT_TRUE(messages.empty());
}

TEST_F(Online, HostileValidatorsAndANotModifiedNobodyAskedForAreRefused) {
    const QByteArray hugeTag = '"' + QByteArray(100 * 1024, 'x') + '"';
    bool notModified = false;
    TScriptedServer scripted;
    scripted.Respond = [&](QTcpSocket& socket, const QByteArray&) {
        if (notModified) {
            socket.write("HTTP/1.1 304 Not Modified\r\nConnection: close\r\n\r\n");
        } else {
            socket.write("HTTP/1.1 200 OK\r\nETag: " + hugeTag +
                         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        }
        socket.disconnectFromHost();
    };
    UseServer(scripted.Base());
    Open();
    window.reset();
    messages.clear();
    // The 100 kB tag was not kept: the next request carries none, and a 304 to it is refused.
    notModified = true;
    TfmUpdate& w = Open();
    for (const QByteArray& text : scripted.Texts) EXPECT_FALSE(text.contains("If-None-Match"));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].contains(QStringLiteral("Not Modified"))) << messages[0].toStdString();
    EXPECT_EQ(w.EntryCount(), 0);
}

TEST_F(Online, ServersFoundNearbyAreListedEscapedAndCutAndConnectWhenChosen) {
    TScriptedServer scripted;
    scripted.Respond = [](QTcpSocket& socket, const QByteArray& target) {
        TScriptedServer::Reply(
            socket, 200, target.endsWith("list?0") ? "4\tSamba\tLind\t70\t60\t0\t1\t\r\n" : "");
    };
    UseServer(QStringLiteral("http://127.0.0.1:9/kelvoro/"));
    TfmUpdate& w = Open(false);
    EXPECT_FALSE(w.cbxFound.isEnabled());
    const QString name = QStringLiteral("Mrs Lind \u2014 Lessons, 54 riffs");
    w.AddFoundServer(name, scripted.Base());
    w.AddFoundServer(QStringLiteral("bad\x01name") + QString(10000, QLatin1Char('z')),
                     QStringLiteral("http://127.0.0.1:7/kelvoro/"));
    w.AddFoundServer(QStringLiteral("no address"), QStringLiteral("javascript:alert(1)"));
    ASSERT_EQ(w.FoundServers().size(), 2);
    EXPECT_EQ(w.FoundServers()[0], name);
    const QString cut = w.FoundServers()[1];
    EXPECT_EQ(cut.size(), TfmUpdate::kMaxFoundText);
    EXPECT_TRUE(cut.startsWith(QStringLiteral("bad")));
    EXPECT_FALSE(cut.contains(QChar(1)));
    EXPECT_TRUE(cut.endsWith(QChar(0x2026)));
    w.RemoveFoundServer(QStringLiteral("http://127.0.0.1:7/kelvoro/"));
    ASSERT_EQ(w.FoundServers(), QStringList{name});

    ASSERT_TRUE(RunEventsUntil([&] { return !w.Busy(); }));
    messages.clear();
    w.cbxFound.activated(0);
    ASSERT_TRUE(RunEventsUntil([&] { return !w.Busy(); }));
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(w.ServerBase(), scripted.Base());
    ASSERT_EQ(w.EntryCount(), 1);
    EXPECT_EQ(w.Entry(0)->text(0), QStringLiteral("Samba"));

    w.SetDiscoveryUnavailable(QStringLiteral("No Avahi daemon"));
    EXPECT_EQ(w.cbxFound.toolTip(), QStringLiteral("No Avahi daemon"));
}

}  // namespace
}  // namespace kelvoro::test

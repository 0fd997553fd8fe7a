// Riff servers on the local network: what the announcer publishes, what the browser makes of
// whatever the network says, and both against the tests' own Avahi daemon (scripts/test_avahi.sh,
// reached through DBUS_SYSTEM_BUS_ADDRESS): a server announced and withdrawn, a riff count that
// grows, a name taken twice, the program with --no-announce, a hostile announcement, no daemon.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/thread-watch.h>
#include <unistd.h>

#include <QProcess>
#include <QRegularExpression>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>

#include "online/riff_server_browser.h"
#include "online/update_window.h"
#include "server/riff_announcer.h"
#include "server/riff_server.h"
#include "tests/app/test_i18n_support.h"
#include "tests/controls/test_keys_qt_app.h"
#include "tests/riffs/riff_fixtures.h"

namespace kelvoro::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// A character no shown text may hold: it would move the cursor, end a line, hide itself or turn
// the text round.
bool IsHidden(char32_t c) {
    // In order: control characters, delete and the C1 controls, the soft hyphen, zero-width
    // characters and direction marks, line and paragraph separators with the direction overrides,
    // invisible format characters, the byte order mark, and lone surrogates.
    return c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF ||
           (c >= 0xD800 && c <= 0xDFFF);
}

// Length is counted in code points, so a character outside the basic plane counts once although
// QString stores it as two units.
void ExpectShowable(const QString& text, std::size_t maxChars = 80) {
    const std::u32string points = text.toStdU32String();
    EXPECT_LE(points.size(), maxChars) << text.toStdString();
    for (char32_t c : points) EXPECT_FALSE(IsHidden(c)) << "U+" << std::hex << unsigned(c);
}

// ---- What is announced ----

TEST(RiffAnnouncement, NamesAndTxtStayWithinDnsSdLimitsOnCharacterBoundaries) {
    // The author is given in Windows-1252, where \xe9 is one byte, and comes out as UTF-8. The
    // folder and the extension of the path are dropped.
    EXPECT_EQ(RiffServiceName("Zo\xe9", "/c/Class riffs.kvr"),
              "Zo\xc3\xa9 \xe2\x80\x94 Class riffs");
    // Without an author the dash goes too.
    EXPECT_EQ(RiffServiceName("", "/c/Class riffs.kvr"), "Class riffs");
    // A file name in the Windows-1252 of older collections, and control characters.
    EXPECT_EQ(RiffServiceName("A\tB", "/c/Caf\xe9\n.kvr"), "A B \xe2\x80\x94 Caf\xc3\xa9 ");

    const std::string euros(40, '\x80');  // each € three bytes in UTF-8
    std::string euros21;
    for (int i = 0; i < 21; ++i) euros21 += "\xe2\x82\xac";
    // A service name holds 63 bytes, which is 21 characters of three bytes. The author fills it,
    // so neither the dash nor the collection appears.
    EXPECT_EQ(RiffServiceName(euros, "/c/x.kvr"), euros21);
    // "ab" and the dash with its spaces take 7 bytes. The 56 left hold 18 whole characters, or 54
    // bytes; the last two bytes stay unused.
    EXPECT_EQ(RiffServiceName("ab", "/c/" + euros + ".kvr"),
              "ab \xe2\x80\x94 " + euros21.substr(0, 54));

    const std::vector<std::string> txt = RiffServiceTxt(euros + euros + euros, "/c/Class.kvr", 7);
    // The order is part of the expectation, and the count comes last.
    EXPECT_THAT(txt, ::testing::ElementsAre("txtvers=1", "path=/kelvoro/",
                                            ::testing::StartsWith("author=\xe2\x82\xac"),
                                            "collection=Class", "riffs=7"));
    // A TXT string is preceded by a single length byte, so 255 is the most it can hold.
    for (const std::string& entry : txt) EXPECT_LE(entry.size(), 255u);
    EXPECT_EQ(txt[2].size(), 7 + 82 * 3u);  // 248 bytes of value hold 82 whole characters
    // An empty author and a negative count leave their entries out, rather than publishing them
    // empty.
    EXPECT_THAT(RiffServiceTxt("", "/c/Class.kvr", -1),
                ::testing::ElementsAre("txtvers=1", "path=/kelvoro/", "collection=Class"));
}

TEST(RiffAnnouncement, Utf8IsCutBetweenCharacters) {
    // When the limit falls inside a character, the whole character goes: "a" and a three-byte sign
    // with a limit of 3 give just "a", since only two of the three bytes would fit.
    const struct {
        std::string text;
        std::size_t max;
        std::string cut;
    } cases[] = {
        {"abc", 3, "abc"},
        {"abc", 2, "ab"},
        {"a\xc3\xa9", 2, "a"},
        {"a\xe2\x82\xac", 3, "a"},
        {"a\xf0\x9f\x8e\xb7", 4, "a"},
        {"a\xf0\x9f\x8e\xb7", 5, "a\xf0\x9f\x8e\xb7"},
        {"\xc3\xa9", 0, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(CutUtf8(c.text, c.max), c.cut) << c.text << " " << c.max;
}

// ---- What the browser shows of what the network says ----

TEST(RiffServerShown, TextComesFromTheTxtRecordCleanedAndCut) {
    // The expected texts are English, so the locale is fixed and not taken from the machine.
    UseLocale("C");
    const QString dash = QString::fromUtf8(" \xe2\x80\x94 ");
    const QString replacement = QString(QChar(0xFFFD));
    // Each case gives the service name, its TXT entries and the text to show. The name "x" must
    // not appear wherever a collection is given.
    const struct {
        std::string name;
        std::vector<std::string> txt;
        QString shown;
    } cases[] = {
        {"x", {"author=Ann", "collection=Blues", "riffs=3"}, "Ann" + dash + "Blues, 3 riffs"},
        {"x", {"collection=Blues", "riffs=1"}, "Blues, 1 riff"},
        // Keys are case-blind and the first of a key counts.
        {"x", {"COLLECTION=Blues", "collection=Other", "Riffs=0"}, "Blues, 0 riffs"},
        // No collection: the service's name; no usable count: none shown.
        {"Ann \xe2\x80\x94 Blues", {"riffs=12a"}, "Ann" + dash + "Blues"},
        {"Blues", {"riffs=-1"}, "Blues"},
        {"Blues", {"riffs=9999999999"}, "Blues"},
        {"Blues", {"riffs"}, "Blues"},
        {"Blues", {}, "Blues"},
        // Terminal escapes, line ends, a writing direction turned round, invalid UTF-8.
        {"x",
         {"collection=\x1b[2J\r\nBlues"},
         replacement + "[2J" + replacement + replacement + "Blues"},
        {"x", {"collection=\xe2\x80\xaeseulB"}, replacement + "seulB"},
        {"x", {"collection=Bl\xff\xc3ues"}, "Bl" + replacement + replacement + "ues"},
        {"x", {std::string("collection=B\0lues", 17)}, "B" + replacement + "lues"},
        // Placeholders of the text's own template stay as the network wrote them.
        {"x", {"collection=%1 %2", "riffs=2"}, "%1 %2, 2 riffs"},
        {"x", {"collection=  Blues  "}, "Blues"},
    };
    for (const auto& c : cases) EXPECT_EQ(RiffServerText(c.name, c.txt), c.shown) << c.name;

    // Cut to 80 characters with an ellipsis, keeping the count.
    const QString longText =
        RiffServerText("x", {"collection=" + std::string(300, 'b'), "riffs=42"});
    // 69 letters, the ellipsis and the ten characters of ", 42 riffs" make 80. The collection is
    // shortened to make room for the count.
    EXPECT_EQ(longText, QString(69, 'b') + QChar(0x2026) + ", 42 riffs");
    const QString longName =
        RiffServerText(std::string(63, 'n'), {"author=" + std::string(200, 'a')});
    // An author without a collection is not used: the service name stands alone, and at 63
    // characters it needs no cut.
    EXPECT_EQ(longName, QString(63, 'n'));
    // Each stray lead byte becomes one replacement character, so 130 characters are cut to 80. All
    // of them are single UTF-16 units, which lets size() count them.
    EXPECT_EQ(ShownNetworkText(std::string(30, '\xc3') + std::string(100, 'z')).size(), 80);
    // The limit counts characters: one emoji and the ellipsis make 2, though they take three
    // UTF-16 units. Cutting by units could split a surrogate pair.
    EXPECT_EQ(ShownNetworkText("\xf0\x9f\x8e\xb7\xf0\x9f\x8e\xb7\xf0\x9f\x8e\xb7", 2),
              QString::fromUtf8("\xf0\x9f\x8e\xb7\xe2\x80\xa6"));
}

TEST(RiffServerShown, RandomTxtRecordsAlwaysGiveAShowableText) {
    // The seed is fixed, so a failing round comes back on the next run.
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> byte(0, 255), length(0, 255), count(0, 40);
    // The empty key gives entries of pure noise, and "Author=" tries the same key in another case.
    const char* keys[] = {"author=", "collection=", "riffs=", "path=", "", "Author="};
    for (int round = 0; round < 200; ++round) {
        std::vector<std::string> txt;
        for (int n = count(random); n > 0; --n) {
            std::string entry = keys[static_cast<std::size_t>(byte(random)) % std::size(keys)];
            // Any byte value may come up, zero bytes and broken UTF-8 included.
            for (int k = length(random); k > 0; --k) entry += static_cast<char>(byte(random));
            txt.push_back(entry);
        }
        std::string name;
        // At most 63 bytes, as much as a service name can hold.
        for (int k = length(random) % 64; k > 0; --k) name += static_cast<char>(byte(random));
        ExpectShowable(RiffServerText(name, txt));
        const QString url = RiffServerUrl(QStringLiteral("10.0.0.7"), 8642, txt);
        // Whatever the entries hold, the host and port stay as given. The path is either the
        // default or made of plain characters and ends in "kelvoro/".
        EXPECT_TRUE(url == "http://10.0.0.7:8642/kelvoro/" ||
                    url.contains(QRegularExpression(
                        "^http://10\\.0\\.0\\.7:8642/[A-Za-z0-9._/-]*kelvoro/$")))
            << url.toStdString();
    }
}

TEST(RiffServerShown, OnlyAPlainPathEndingInKelvoroIsTaken) {
    // A refused path does not drop the server; the default path is used instead. "/xkelvoro/" is
    // refused because the last segment must be exactly "kelvoro", and "/kelvoro" because the
    // closing slash is missing.
    const struct {
        std::string path;
        QString url;
    } cases[] = {
        {"/kelvoro/", "http://h:80/kelvoro/"},
        {"/class-2/riffs_v1.0/kelvoro/", "http://h:80/class-2/riffs_v1.0/kelvoro/"},
        {"/../kelvoro/", "http://h:80/kelvoro/"},
        {"/./kelvoro/", "http://h:80/kelvoro/"},
        {"//evil.example/kelvoro/", "http://h:80/kelvoro/"},
        {"/a?b=/kelvoro/", "http://h:80/kelvoro/"},
        {"/a%2F/kelvoro/", "http://h:80/kelvoro/"},
        {"/a@b/kelvoro/", "http://h:80/kelvoro/"},
        {"/xkelvoro/", "http://h:80/kelvoro/"},
        {"/kelvoro", "http://h:80/kelvoro/"},
        {"kelvoro/", "http://h:80/kelvoro/"},
        {"/" + std::string(300, 'a') + "/kelvoro/", "http://h:80/kelvoro/"},
        {"/caf\xc3\xa9/kelvoro/", "http://h:80/kelvoro/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RiffServerUrl("h", 80, {"path=" + c.path}), c.url) << c.path;
    // An IPv6 address arrives with its brackets on and is used as it is.
    EXPECT_EQ(RiffServerUrl("[fd00::2]", 8642, {}), "http://[fd00::2]:8642/kelvoro/");
    // Port 0 gives an empty address.
    EXPECT_EQ(RiffServerUrl("10.0.0.7", 0, {}), "");
}

// ---- Against an Avahi daemon ----

// An Avahi client of the test's own: tells whether a daemon answers, and publishes what the test
// says, byte for byte.
class TTestPublisher {
  public:
    TTestPublisher() {
        poll_ = avahi_threaded_poll_new();
        int error = 0;
        // With no flags set, creating the client fails when no daemon is running, so a null client
        // is the sign that none answers.
        client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0), nullptr,
                                   nullptr, &error);
        // From here on the library's own thread uses the client, and other threads must take the
        // poll's lock first.
        if (client_) avahi_threaded_poll_start(poll_);
    }
    ~TTestPublisher() {
        // The thread is stopped first, so that it can't be using the client while that is freed.
        // The poll goes last because the client was built on it.
        avahi_threaded_poll_stop(poll_);
        if (client_) avahi_client_free(client_);
        avahi_threaded_poll_free(poll_);
    }
    bool Connected() const { return client_ != nullptr; }

    // Publishes the services as one group on every interface; false when the daemon refuses.
    struct TService {
        std::string Name;
        std::uint16_t Port = 0;
        std::vector<std::string> Txt;
    };
    bool Publish(const std::vector<TService>& services) {
        avahi_threaded_poll_lock(poll_);
        // The state callback does nothing, so a name clash found after the commit is not reported.
        // The group is never freed here: it belongs to the client and goes with it, which also
        // withdraws the services.
        AvahiEntryGroup* group = avahi_entry_group_new(
            client_, [](AvahiEntryGroup*, AvahiEntryGroupState, void*) {}, nullptr);
        bool published = group != nullptr;
        for (const TService& service : services) {
            AvahiStringList* txt = nullptr;
            // Adding puts an entry at the front of the list, so walking backwards leaves it in the
            // order of Txt. The length is passed along, so zero bytes survive.
            for (auto e = service.Txt.rbegin(); e != service.Txt.rend(); ++e)
                txt = avahi_string_list_add_arbitrary(
                    txt, reinterpret_cast<const std::uint8_t*>(e->data()), e->size());
            // After one refusal the remaining services are no longer added, but the loop runs on
            // so that each list is built and freed in the same way.
            published =
                published && avahi_entry_group_add_service_strlst(
                                 group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                 service.Name.c_str(), kRiffServiceType, nullptr, nullptr,
                                 service.Port, txt) == 0;
            avahi_string_list_free(txt);
        }
        // The commit is what publishes, and it does so for the whole group together. A test can
        // therefore take the sight of one service as the moment to look for the other.
        published = published && avahi_entry_group_commit(group) == 0;
        avahi_threaded_poll_unlock(poll_);
        return published;
    }

  private:
    AvahiThreadedPoll* poll_ = nullptr;
    // Null when no daemon answered; Publish must then not be called.
    AvahiClient* client_ = nullptr;
};

// What a browser reported, in order.
struct TBrowserLog {
    std::vector<TFoundRiffServer> Found;
    // The keys of the servers that went away, to be compared with TFoundRiffServer's Key.
    std::vector<std::string> Removed;
    std::vector<QString> Unavailable;

    // Call this before Start, or early reports may be missed. The callbacks keep a pointer to this
    // log, so it must stay where it is while the browser can report.
    void Watch(TRiffServerBrowser& browser) {
        browser.OnFound = [this](TRiffServerBrowser&, const TFoundRiffServer& s) {
            Found.push_back(s);
        };
        browser.OnRemoved = [this](TRiffServerBrowser&, const std::string& k) {
            Removed.push_back(k);
        };
        browser.OnUnavailable = [this](TRiffServerBrowser&, const QString& m) {
            Unavailable.push_back(m);
        };
    }
};

// The pointer leads into what Servers() holds, so use it at once or copy the entry, and look again
// after events have run. Null when nothing matches.
const TFoundRiffServer* FindServer(const TRiffServerBrowser& browser,
                                   const std::function<bool(const TFoundRiffServer&)>& match) {
    for (const TFoundRiffServer& s : browser.Servers())
        if (match(s)) return &s;
    return nullptr;
}

// The address tells servers apart better than the text does, since each server on this machine has
// a port of its own.
const TFoundRiffServer* WithUrl(const TRiffServerBrowser& browser, const std::string& url) {
    return FindServer(browser,
                      [&](const TFoundRiffServer& s) { return s.Url.toStdString() == url; });
}

class LocalNetwork : public ::testing::Test {
  protected:
    void SetUp() override {
        UseLocale("C");
        App();
        // A short-lived client does the asking. Without a daemon the tests are skipped, not
        // failed.
        if (!TTestPublisher().Connected())
            GTEST_SKIP() << "no Avahi daemon answers (./test.sh starts one: scripts/test_avahi.sh)";
        // Other tests announce on the same daemon at the same time: these names are this run's.
        tag = std::to_string(::getpid());
        // The log is attached before browsing starts, so it holds the first report too.
        log.Watch(browser);
        browser.Start();
    }

    // A collection of `count` riffs served on 127.0.0.1.
    std::unique_ptr<TRiffServer> Serve(const std::string& collection, int count) {
        // The riffs are named "Riff 0" onwards and have no further content of interest; the tests
        // look only at how many there are.
        std::vector<TRiffImport> riffs;
        for (int i = 0; i < count; ++i)
            riffs.push_back(StoredRiff("Riff " + std::to_string(i), {}));
        TRiffServerOptions options;
        options.CollectionPath = home.Path(collection + ".kvr");
        // Windows-1252, as in the collections; the announcement has to show it as UTF-8.
        options.Author = "Zo\xe9";
        // Port 0 lets the system pick a free port, which is then read from the server.
        options.Port = 0;
        options.PollInterval = 20ms;
        // The file has to exist before the server is made on it.
        MakeCollectionWith(options.CollectionPath, riffs);
        auto server = std::make_unique<TRiffServer>(options);
        return server;
    }

    TTempHome home;
    std::string tag;
    TRiffServerBrowser browser;
    TBrowserLog log;
};

TEST_F(LocalNetwork, AnAnnouncedServerIsFoundAndGoneWhenItStops) {
    auto server = Serve("Class " + tag, 3);
    std::vector<std::string> notices;
    TRiffAnnouncement announcement = AnnouncementOf(server->Options(), *server);
    announcement.Notice = [&](const std::string& line) { notices.push_back(line); };
    // Held by pointer so that the test can end the announcement while the server itself lives on.
    auto announcer = std::make_unique<TRiffAnnouncer>(announcement);

    ASSERT_TRUE(RunEventsUntil([&] { return WithUrl(browser, server->Url()); }));
    // A copy, because the browser's entry disappears further down while its key is still needed.
    const TFoundRiffServer found = *WithUrl(browser, server->Url());
    EXPECT_EQ(found.Text, QString::fromUtf8("Zo\xc3\xa9 \xe2\x80\x94 Class ") +
                              QString::fromStdString(tag) + ", 3 riffs");
    EXPECT_EQ(found.Url.toStdString(),
              "http://127.0.0.1:" + std::to_string(server->Port()) + "/kelvoro/");
    // Other servers may be on the same daemon, so the log is only asked to contain this one.
    EXPECT_THAT(log.Found, ::testing::Contains(found));

    announcer.reset();
    ASSERT_TRUE(RunEventsUntil([&] { return !WithUrl(browser, server->Url()); }));
    EXPECT_THAT(log.Removed, ::testing::Contains(found.Key));
    // Exactly one notice: withdrawing the announcement adds none.
    EXPECT_THAT(notices, ::testing::ElementsAre(
                             "Announced on the local network as \"Zo\xc3\xa9 \xe2\x80\x94 Class " +
                             tag + "\""));
    EXPECT_TRUE(log.Unavailable.empty());
}

TEST_F(LocalNetwork, TheOnlineWindowListsANearbyServerAndConnectsWhenItIsChosen) {
    auto server = Serve("Lessons " + tag, 2);
    TRiffAnnouncer announcer(AnnouncementOf(server->Options(), *server));
    const std::string mine = home.Path("mine.kvr");
    MakeCollectionWith(mine, {});
    TKvrTable target;
    OpenRiffTable(target, mine);
    std::vector<QString> messages;
    TfmUpdate window(nullptr, {}, [&](const QString& text) { messages.push_back(text); });
    window.RiffTable = &target;
    // The default server may not be reachable, and the short limit keeps that first request from
    // holding up the test.
    window.HttpCli1.ConnectTimeoutMs = 1500;
    window.show();  // browses from here on; the default server is asked for its list meanwhile
    const QString text = QString::fromUtf8("Zo\xc3\xa9 \xe2\x80\x94 Lessons ") +
                         QString::fromStdString(tag) + ", 2 riffs";
    ASSERT_TRUE(RunEventsUntil([&] { return window.FoundServers().contains(text); }));
    // The request to the default server has to end first. Its messages are cleared afterwards, so
    // that only those of the chosen server count.
    ASSERT_TRUE(RunEventsUntil([&] { return !window.Busy(); }));
    messages.clear();
    // Emits the signal that a user's choice would. The index is looked up at this point because
    // other servers may have joined the list since.
    window.cbxFound.activated(static_cast<int>(window.FoundServers().indexOf(text)));
    ASSERT_TRUE(RunEventsUntil([&] { return !window.Busy(); }));
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(window.ServerBase().toStdString(), server->Url());
    ASSERT_EQ(window.EntryCount(), 2);
    // One call is enough for both entries: the window goes on by itself until none is left.
    window.DownloadNext();
    ASSERT_TRUE(RunEventsUntil([&] { return window.StatusText() == "Downloads Complete"; }));
    EXPECT_EQ(target.RecordCount(), 2);
}

TEST_F(LocalNetwork, TheRiffCountFollowsTheServedCollection) {
    auto server = Serve("Growing " + tag, 1);
    TRiffAnnouncement announcement = AnnouncementOf(server->Options(), *server);
    // A short interval between counts, so that the test need not wait long for the change.
    announcement.CountInterval = 20ms;
    TRiffAnnouncer announcer(announcement);
    // Looks the server up on each call, since an update may replace the entry. False while it is
    // not listed.
    const auto textIs = [&](const std::string& text) {
        const TFoundRiffServer* s = WithUrl(browser, server->Url());
        return s && s->Text.toStdString() == text;
    };
    const std::string name = "Zo\xc3\xa9 \xe2\x80\x94 Growing " + tag;
    // The first count must be seen before riffs are added, or the later text would not prove a
    // change. It also shows the singular.
    ASSERT_TRUE(RunEventsUntil([&] { return textIs(name + ", 1 riff"); }));

    // A second handle on the served file, writing while the server has it in use.
    TKvrTable cursor;
    OpenRiffTable(cursor, server->Options().CollectionPath);
    AppendRiffRecord(cursor, StoredRiff("Added 1", {}));
    AppendRiffRecord(cursor, StoredRiff("Added 2", {}));
    // One riff and two added. A count of 2 may show in between, and the wait passes over it.
    EXPECT_TRUE(RunEventsUntil([&] { return textIs(name + ", 3 riffs"); }));
}

TEST_F(LocalNetwork, ANameTakenTwiceGetsAnAlternative) {
    auto first = Serve("Twice " + tag, 2);
    auto second = Serve("Twice " + tag, 2);  // same collection, another port
    std::vector<std::string> notices;
    TRiffAnnouncement announcement = AnnouncementOf(first->Options(), *first);
    announcement.Notice = [&](const std::string& line) { notices.push_back(line); };
    TRiffAnnouncer one(announcement);
    // Only the port is changed, so both announcers ask for the same name.
    announcement.Port = second->Port();
    TRiffAnnouncer two(announcement);

    ASSERT_TRUE(RunEventsUntil(
        [&] { return WithUrl(browser, first->Url()) && WithUrl(browser, second->Url()); }));
    // The browser must keep the two apart by key, although author, collection and count are equal.
    EXPECT_NE(WithUrl(browser, first->Url())->Key, WithUrl(browser, second->Url())->Key);
    const std::string name = "Zo\xc3\xa9 \xe2\x80\x94 Twice " + tag;
    // Either notice may arrive first. Avahi forms the alternative name by adding " #2".
    EXPECT_THAT(notices, ::testing::UnorderedElementsAre(
                             "Announced on the local network as \"" + name + "\"",
                             "Announced on the local network as \"" + name + " #2\""));
}

TEST_F(LocalNetwork, TheProgramAnnouncesUnlessToldNotTo) {
    const auto start = [&](const std::string& collection, bool announce) {
        const std::string path = home.Path(collection + ".kvr");
        MakeCollectionWith(path, {StoredRiff("One", {})});
        auto program = std::make_unique<QProcess>();
        // Errors and normal output arrive in one stream, so a failure message shows both.
        program->setProcessChannelMode(QProcess::MergedChannels);
        QStringList args{QString::fromStdString(path), "--port", "0"};
        if (!announce) args << "--no-announce";
        program->start(KELVORO_RIFFSERVER, args);
        return program;
    };
    // Collects output until the text appears or the program ends, so an early exit does not use up
    // the whole wait. What was read is returned in either case, for the caller to judge or print.
    const auto readUntil = [](QProcess& program, const QString& text) {
        QString out;
        RunEventsUntil([&] {
            out += QString::fromUtf8(program.readAll());
            return out.contains(text) || program.state() == QProcess::NotRunning;
        });
        return out;
    };
    // When no address was printed, "none" makes an address that no server has, and the wait for
    // the announcing program then fails.
    const auto portOf = [](const QString& out) {
        const auto match = QRegularExpression("http://127\\.0\\.0\\.1:(\\d+)/kelvoro/").match(out);
        return match.hasMatch() ? match.captured(1).toStdString() : std::string("none");
    };

    auto quiet = start("Quiet " + tag, false);
    const QString quietOut = readUntil(*quiet, "Students type");
    const std::string quietPort = portOf(quietOut);
    // The program that announces, started after the one that does not, is found after it would
    // have been.
    auto loud = start("Loud " + tag, true);
    const QString loudOut = readUntil(*loud, "Announced on the local network");
    const std::string loudUrl = "http://127.0.0.1:" + portOf(loudOut) + "/kelvoro/";
    ASSERT_TRUE(RunEventsUntil([&] { return WithUrl(browser, loudUrl); })) << loudOut.toStdString();
    // The program was given no author, so the text starts with the collection.
    EXPECT_EQ(WithUrl(browser, loudUrl)->Text.toStdString(), "Loud " + tag + ", 1 riff");
    EXPECT_FALSE(WithUrl(browser, "http://127.0.0.1:" + quietPort + "/kelvoro/"))
        << quietOut.toStdString();
    // A second look, by name, which does not depend on the port having been read from the output.
    EXPECT_FALSE(FindServer(browser, [&](const TFoundRiffServer& s) {
        return s.Text.contains(QString::fromStdString("Quiet " + tag));
    }));
    EXPECT_THAT(quietOut.toStdString(), Not(HasSubstr("Announced")));

    // Stopped by a signal, the program withdraws what it announced.
    loud->terminate();
    quiet->terminate();
    EXPECT_TRUE(loud->waitForFinished(20000));
    EXPECT_TRUE(quiet->waitForFinished(20000));
    // A code of 0 means that the program handled the signal and left in an orderly way.
    EXPECT_EQ(loud->exitCode(), 0);
    EXPECT_TRUE(RunEventsUntil([&] { return !WithUrl(browser, loudUrl); }));
}

TEST_F(LocalNetwork, AHostileAnnouncementIsShownCleanedAndCut) {
    std::mt19937 random(7);
    std::string garbage;
    // 230 bytes leave room for the keys: "collection=" brings the entry to 241, and the author's
    // key with its escape sequence to 248, both below 255.
    for (int i = 0; i < 230; ++i) garbage += static_cast<char>(random() % 256);
    // 63 bytes, the most a DNS-SD name holds: escapes, line ends, a turned writing direction.
    std::string name = "\x1b[31m" + tag + "\r\n\xe2\x80\xae";
    while (name.size() < 63) name += "\xc3\xa9";
    // The loop adds two bytes at a time and can reach 64. With a four-digit tag it goes from 14 to
    // 64, and the cut then drops the last character whole, leaving 62.
    name = CutUtf8(name, 63);
    // The path tries to climb out and is replaced by the default. The count is a full-width 7,
    // which is not accepted as a number.
    std::vector<std::string> txt{"collection=" + garbage, "author=\x07\x1b]0;title\x07" + garbage,
                                 "path=/../../etc/", "riffs=\xef\xbc\x97"};
    for (int i = 0; i < 30; ++i) txt.push_back(garbage);  // about 7 kB in all
    TTestPublisher publisher;
    // Between 40000 and 59999, which fits 16 bits and differs between most test processes. No
    // server is started there; only the announcement matters.
    const std::uint16_t port = 40000 + static_cast<std::uint16_t>(::getpid() % 20000);
    // A port of 0 goes unlisted; its twin with a port, published with it, shows when to look.
    ASSERT_TRUE(publisher.Publish(
        {{"Nowhere " + tag, 0, {"collection=Nowhere " + tag}}, {name, port, txt}}));

    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/kelvoro/";
    ASSERT_TRUE(RunEventsUntil([&] { return WithUrl(browser, url); }));
    const QString text = WithUrl(browser, url)->Text;
    ExpectShowable(text);
    // The text fills the limit exactly and ends in the ellipsis, so it was cut and no count
    // follows.
    EXPECT_EQ(text.toStdU32String().size(), 80u);
    EXPECT_EQ(text.back(), QChar(0x2026));
    // Control characters and broken UTF-8 leave visible marks instead of vanishing.
    EXPECT_TRUE(text.contains(QChar(0xFFFD)));
    EXPECT_FALSE(FindServer(browser, [&](const TFoundRiffServer& s) {
        return s.Text.contains(QString::fromStdString("Nowhere " + tag));
    }));
}

// ---- Without a daemon ----

// The server and the browser with no system bus to find a daemon on.
void WithoutADaemon(const TTempHome& home) {
    UseLocale("C");
    App();
    const std::string path = home.Path("Alone.kvr");
    MakeCollectionWith(path, {StoredRiff("One", {})});
    TRiffServerOptions options;
    options.CollectionPath = path;
    options.Port = 0;
    TRiffServer server(options);
    std::vector<std::string> notices;
    TRiffAnnouncement announcement = AnnouncementOf(options, server);
    announcement.Notice = [&](const std::string& line) { notices.push_back(line); };
    // Counting every 10 ms gives the announcer many chances to repeat its notice, which the check
    // on the notices would catch.
    announcement.CountInterval = 10ms;
    {
        // The inner block ends the announcer before the notices are compared, so anything said
        // while stopping is included.
        TRiffAnnouncer announcer(announcement);
        TRiffServerBrowser browser;
        TBrowserLog log;
        log.Watch(browser);
        browser.Start();
        // Starting twice must not give the message twice.
        browser.Start();
        ASSERT_TRUE(RunEventsUntil([&] { return !log.Unavailable.empty(); }));
        // One more turn of the event loop, to let a second message through if there is one.
        QCoreApplication::processEvents();
        EXPECT_THAT(log.Unavailable, ::testing::ElementsAre("No Avahi daemon: riff servers on the "
                                                            "local network are not listed."));
        EXPECT_TRUE(log.Found.empty());
    }
    EXPECT_THAT(notices, ::testing::ElementsAre("No Avahi daemon: the server is not announced on "
                                                "the local network (students type its address)."));
    // The server keeps its port: the missing daemon costs only the announcement.
    EXPECT_NE(server.Port(), 0);
}

// libdbus keeps the first system bus address a process uses: this case runs in a process of its
// own, started afresh.
TEST(NoDaemon, BothSidesGoOnAndSaySoOnce) {
    // In this style the child runs the test program anew instead of continuing from a fork, so
    // libdbus has not yet read any address there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Nothing exists at "no-bus" in this fresh folder, so connecting to the bus fails at once.
    TTempHome home;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + home.Path("no-bus")).c_str(), 1);
    // _Exit skips the usual flushing of output, so it is done by hand to keep the child's failure
    // messages. The exit code carries the child's result to the parent.
    EXPECT_EXIT(
        {
            WithoutADaemon(home);
            std::fflush(nullptr);
            std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kelvoro::test

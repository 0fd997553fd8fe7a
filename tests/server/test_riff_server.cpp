// The riff server over real sockets on 127.0.0.1: byte-exact list lines, riffs that decode to the
// stored bytes, the error statuses, many clients at once, stalled and broken clients, a collection
// that changes or breaks while it is served, validators and conditional requests, the page for a
// browser, the program's command line and shutdown, and the export for a web server.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/windows1252.h"
#include "http_client.h"
#include "server/http_cache.h"
#include "server/library_page.h"
#include "server/riff_server.h"
#include "store/blob_form.h"

namespace kelvoro {
namespace {

using testing::HttpGet;
using testing::TClientSocket;
using testing::THttpReply;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A two-track Standard MIDI File: a tempo track, then one note on channel.
std::vector<std::uint8_t> SmallSong(std::uint8_t note, std::uint8_t channel = 0) {
    // The header chunk: a length of 6, then format 1, two tracks and 96 ticks to the quarter note,
    // each as a big-endian 16-bit number.
    std::vector<std::uint8_t> song = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, 2, 0, 96};
    auto track = [&](std::vector<std::uint8_t> events) {
        // The end-of-track event goes in before the size is taken, because the chunk length counts
        // it: the tempo track has 7 bytes of events plus these 4, so its length is 11, written
        // big-endian as 0, 0, 0, 11.
        events.insert(events.end(), {0, 0xFF, 0x2F, 0});
        const auto n = static_cast<std::uint32_t>(events.size());
        song.insert(song.end(), {'M', 'T', 'r', 'k', std::uint8_t(n >> 24), std::uint8_t(n >> 16),
                                 std::uint8_t(n >> 8), std::uint8_t(n)});
        song.insert(song.end(), events.begin(), events.end());
    };
    // The tempo 0x07A120 is 500000 microseconds to the quarter note, 120 beats a minute.
    track({0, 0xFF, 0x51, 3, 0x07, 0xA1, 0x20});
    // A channel is the low half of a status byte, so the mask keeps a larger value from changing
    // the kind of event.
    const std::uint8_t c = channel & 0x0F;
    // A program change, the note at velocity 100, and its end 96 ticks later, which is one quarter
    // note. Each event begins with its delta time.
    track({0, std::uint8_t(0xC0 | c), 65, 0, std::uint8_t(0x90 | c), note, 100, 96,
           std::uint8_t(0x80 | c), note, 0});
    return song;
}

// Unpacks a served body with the store's own DecompressBlob, so that tests compare the MIDI
// content and not the packed form.
std::vector<std::uint8_t> Decoded(const std::string& body) {
    TMemoryStream blob(std::vector<std::uint8_t>(body.begin(), body.end())), plain;
    DecompressBlob(blob, plain);
    return plain.Bytes();
}

// Waits for a condition the server reaches on its own; false when the deadline passes first.
bool Eventually(const std::function<bool()>& reached, std::chrono::seconds deadline = 10s) {
    const auto until = Clock::now() + deadline;
    // The condition is tested before the clock, so it runs at least once. The deadline is looked
    // at only between calls: a condition that itself takes long, such as a request, can overrun
    // it.
    while (!reached()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Each test gets a collection of its own with three playable riffs and one broken one. SetUp does
// not start a server, so a test can first damage the file or choose options and then call Start.
// The expected answers come from riffs and the Line helpers.
struct RiffServer : ::testing::Test {
    std::filesystem::path dir;
    std::string path;
    std::vector<std::pair<std::int32_t, TRiffImport>> riffs;  // as stored
    // The last record SetUp appends. Since no listed riff has a higher number, a list request with
    // this id gives an empty body until a test adds a riff.
    std::int32_t unplayableId = 0;
    // Guards notices: the server's Notice callback appends to it while the test thread counts
    // lines in it.
    std::mutex noticeLock;
    std::vector<std::string> notices;
    // Declared last, so it is destroyed before the lock and the lines its callback writes to.
    std::unique_ptr<TRiffServer> server;

    void SetUp() override {
        // The process id and the test's name keep test processes that run side by side out of each
        // other's folder.
        dir = std::filesystem::temp_directory_path() /
              ("kelvoro-riffserver-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an aborted run with the same process id may have left.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        path = (dir / "class.kvr").string();
        ASSERT_TRUE(CreateCollection(path));
        TKvrTable cursor;
        OpenRiffTable(cursor, path);
        // The second name holds a tab, a CR LF and a lone LF, which would break a tab-separated
        // line if they were served as stored. The third holds 0xE9, an e with an acute accent in
        // Windows-1252, which must come through as that single byte.
        for (TRiffImport riff :
             {TRiffImport{"Blues in F", SmallSong(60), 0, 1, 76, 58},
              TRiffImport{"Tab\there\r\nand\nthere", SmallSong(62, 3), 3, 1, 81, 49},
              TRiffImport{"Caf\xe9 bossa", SmallSong(64), 0, 1, 69, 37}})
            riffs.emplace_back(AppendRiffRecord(cursor, riff), riff);
        // Bytes the song model refuses: listed by no one, fetched by no one.
        unplayableId = AppendRiffRecord(cursor, {"Broken", {'n', 'o', 'p', 'e'}, 0, 0, 70, 50});
    }
    void TearDown() override {
        // The server goes first: it polls the file, and would otherwise see the collection vanish
        // and report it.
        server.reset();
        std::filesystem::remove_all(dir);
    }

    // Starts the server in this process. The five fields set below replace whatever the caller put
    // there; the rest of options, such as timeouts, threads and ages, is kept.
    void Start(TRiffServerOptions options = {}) {
        options.CollectionPath = path;
        // Port 0 lets the system pick a free port, which Port() reads back. Tests can therefore
        // run at the same time without competing for a number.
        options.Port = 0;
        options.Author = "Mrs Lind";
        // Short, so that a change to the file is noticed far inside the ten seconds Eventually
        // waits.
        options.PollInterval = std::chrono::milliseconds(20);
        options.Notice = [this](const std::string& line) {
            std::lock_guard<std::mutex> guard(noticeLock);
            notices.push_back(line);
        };
        // On a second call the new server is built before the old one is destroyed, so both run
        // for a moment. That works because each has its own port.
        server = std::make_unique<TRiffServer>(options);
    }
    std::uint16_t Port() const { return server->Port(); }

    // headers holds raw header lines, and the caller must end each of them with CR LF.
    THttpReply Ask(const std::string& target, const std::string& headers = "",
                   const std::string& method = "GET") const {
        return HttpGet(Port(), target, method, 10, headers);
    }
    std::string RiffTarget(std::size_t index) const {
        return "/kelvoro/riff?" + std::to_string(riffs[index].first);
    }
    // Replaces a riff's MIDI bytes, as Kelvoro's editor does; the list line stays.
    void EditRiff(std::size_t index, std::vector<std::uint8_t> data) {
        TKvrTable teacher;
        OpenRiffTable(teacher, path);
        // A failed ASSERT leaves only this method. The test is marked as failed but goes on, with
        // riffs and the file unchanged.
        ASSERT_TRUE(LocateRiffRecord(teacher, riffs[index].first, false));
        // The copy in riffs changes together with the file, so later comparisons expect the new
        // bytes.
        riffs[index].second.Data = std::move(data);
        UpdateRiffRecord(teacher, riffs[index].second);
    }

    // Counts the lines that contain text, not its occurrences: a line that holds it twice counts
    // once.
    int NoticesWith(const std::string& text) {
        std::lock_guard<std::mutex> guard(noticeLock);
        return static_cast<int>(std::count_if(notices.begin(), notices.end(), [&](auto& line) {
            return line.find(text) != std::string::npos;
        }));
    }

    // One list line as the server must send it: number, name, author, highest note, lowest note,
    // channel and track, each followed by a tab, then CR LF. The tab after the last field is part
    // of the format.
    static std::string Line(std::int32_t id, const std::string& name, int high, int low,
                            int channel, int track) {
        return std::to_string(id) + "\t" + name + "\tMrs Lind\t" + std::to_string(high) + "\t" +
               std::to_string(low) + "\t" + std::to_string(channel) + "\t" + std::to_string(track) +
               "\t\r\n";
    }
    // The whole list for the three riffs of SetUp. Every control character in a name turns into
    // one space, so the CR LF in the second name gives two spaces and its lone LF one. It indexes
    // riffs 0 to 2 and so must not be called after a test has removed an entry.
    std::string AllLines() const {
        return Line(riffs[0].first, "Blues in F", 76, 58, 0, 1) +
               Line(riffs[1].first, "Tab here  and there", 81, 49, 3, 1) +
               Line(riffs[2].first, "Caf\xe9 bossa", 69, 37, 0, 1);
    }
};

TEST_F(RiffServer, ListGivesTheLinesAboveTheNumberByteExact) {
    Start();
    const THttpReply all = HttpGet(Port(), "/kelvoro/list?0");
    ASSERT_EQ(all.Status, 200);
    EXPECT_EQ(all.Body, AllLines());
    EXPECT_THAT(all.Headers, ::testing::HasSubstr("Content-Type: text/plain"));

    // Everything after the first LF, which is the list without its first line: the answer for
    // numbers above the first riff's.
    const std::string afterFirst = AllLines().substr(AllLines().find('\n') + 1);
    EXPECT_EQ(HttpGet(Port(), "/kelvoro/list?" + std::to_string(riffs[0].first)).Body, afterFirst);
    // Any prefix before kelvoro/ and leading zeros in the number.
    EXPECT_EQ(
        HttpGet(Port(), "/school/music/kelvoro/list?000" + std::to_string(riffs[0].first)).Body,
        afterFirst);
    // Nothing lies above the last number, and that is an empty list with status 200, not an error.
    const THttpReply none = HttpGet(Port(), "/kelvoro/list?" + std::to_string(unplayableId));
    EXPECT_EQ(none.Status, 200);
    EXPECT_EQ(none.Body, "");
}

TEST_F(RiffServer, RiffBodiesDecodeToTheStoredBytes) {
    Start();
    for (const auto& [id, riff] : riffs) {
        const THttpReply reply = HttpGet(Port(), "/kelvoro/riff?" + std::to_string(id));
        ASSERT_EQ(reply.Status, 200) << id;
        EXPECT_THAT(reply.Headers, ::testing::HasSubstr("Content-Type: application/octet-stream"));
        // Compared after unpacking, so the test holds whether a riff is stored raw or compressed.
        EXPECT_EQ(Decoded(reply.Body), riff.Data) << id;
    }
    // HEAD gets the same status as GET but no body.
    const THttpReply head =
        HttpGet(Port(), "/kelvoro/riff?" + std::to_string(riffs[0].first), "HEAD");
    EXPECT_EQ(head.Status, 200);
    EXPECT_EQ(head.Body, "");
}

TEST_F(RiffServer, UnknownRiffsPathsAndMalformedQueriesGetTheirStatus) {
    Start();
    const std::string unplayable = std::to_string(unplayableId);
    // A well-formed number that names no served riff gives 404; a query that is not plain decimal
    // digits gives 400, and so does a number beyond 32 bits. 2147483647 is the largest signed
    // 32-bit value and still works, 2147483648 is one too many. The path needs a whole segment
    // named kelvoro, so /xkelvoro/ is not found.
    const struct {
        std::string target;
        int status;
    } cases[] = {
        {"/kelvoro/riff?999", 404},
        {"/kelvoro/riff?" + unplayable, 404},
        {"/kelvoro/riff?0", 404},
        {"/kelvoro/riff?-1", 400},
        {"/kelvoro/riff?abc", 400},
        {"/kelvoro/riff?", 400},
        {"/kelvoro/riff", 400},
        {"/kelvoro/riff?1x", 400},
        {"/kelvoro/riff?+1", 400},
        {"/kelvoro/riff?1.0", 400},
        {"/kelvoro/riff?0x1", 400},
        {"/kelvoro/list?1&2", 400},
        {"/kelvoro/list?id=1", 400},
        {"/kelvoro/list?1=", 400},
        {"/kelvoro/list?2147483648", 400},
        {"/kelvoro/list?99999999999999999999", 400},
        {"/kelvoro/list?-5", 400},
        {"/kelvoro/list?2147483647", 200},
        {"/kelvoro/lists?0", 404},
        {"/kelvoro/index.html", 404},
        {"/kelvoro/list/0", 404},
        {"/list?0", 404},
        {"/xkelvoro/list?0", 404},
        {"/xkelvoro/", 404},
    };
    for (const auto& c : cases) EXPECT_EQ(HttpGet(Port(), c.target).Status, c.status) << c.target;
    // The target is valid here, so the 405 can come only from the method.
    EXPECT_EQ(HttpGet(Port(), "/kelvoro/list?0", "POST").Status, 405);
    EXPECT_EQ(HttpGet(Port(), "/kelvoro/list?0", "DELETE").Status, 405);
}

TEST_F(RiffServer, AKeptAliveConnectionCarriesManyRequests) {
    Start();
    // Takes the list's tag from an ordinary answer, so that the third exchange of each round below
    // is answered with 304. value() throws when there is no ETag, which fails the test.
    const std::string held =
        "If-None-Match: " + testing::HeaderValue(Ask("/kelvoro/list?0"), "ETag").value() + "\r\n";
    TClientSocket socket(Port());
    ASSERT_TRUE(socket.Connected());
    // Fifteen exchanges on one connection. A 304 has no body, so the request after it also shows
    // that both ends still agree on where an answer stops.
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(testing::ExchangeKeepAlive(socket, "/kelvoro/list?0")) << i;
        ASSERT_TRUE(testing::ExchangeKeepAlive(socket, RiffTarget(i % riffs.size()))) << i;
        ASSERT_TRUE(testing::ExchangeKeepAlive(socket, "/kelvoro/list?0", held, 304)) << i;
    }
}

TEST_F(RiffServer, BrokenAndOversizedRequestsLeaveTheServerServing) {
    Start();
    // Bytes that are no request, a request line without a target, a header of 64 KB, and an HTTP
    // version that does not exist.
    for (const std::string& request :
         {std::string("\x01\x02\x03 garbage\r\n\r\n"), std::string("GET\r\n\r\n"),
          std::string("GET /kelvoro/list?0 HTTP/1.0\r\nX: ") + std::string(64 * 1024, 'a') +
              "\r\n\r\n",
          std::string("GET /kelvoro/list?0 HTTP/9.9\r\n\r\n")}) {
        TClientSocket socket(Port());
        ASSERT_TRUE(socket.Connected());
        socket.Send(request);  // the server may close before taking it all
        std::string raw;
        ASSERT_TRUE(socket.ReceiveAll(raw));  // answered or closed, never left hanging
        const THttpReply reply = testing::ParseReply(raw);
        // Status 0 is accepted for a connection closed without an answer. What must not come back
        // is a success.
        EXPECT_TRUE(reply.Status == 0 || reply.Status >= 400) << raw.substr(0, 40);
    }
    // A fresh request gets the full list, so none of the four took the server down or changed what
    // it serves.
    EXPECT_EQ(HttpGet(Port(), "/kelvoro/list?0").Body, AllLines());
}

TEST_F(RiffServer, ManyClientsAtOnceAllGetCorrectAnswers) {
    Start();
    const std::string lines = AllLines();
    std::vector<std::string> bodies;
    // Fetched one after the other before the load starts, as the reference for the answers given
    // under load.
    for (const auto& [id, riff] : riffs)
        bodies.push_back(HttpGet(Port(), "/kelvoro/riff?" + std::to_string(id)).Body);
    // The client threads only count mismatches here. The total is checked once they have all been
    // joined.
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 20; ++t) {
        // t is captured by value, since the loop variable moves on while the thread runs. The
        // other captures outlive the threads because of the join below.
        clients.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // Adding t makes the clients ask for different riffs at the same step: client 4 at
                // step 7 takes 11 % 3 = 2, the third riff, while client 5 takes the first.
                const std::size_t k = static_cast<std::size_t>(t + i) % riffs.size();
                // Every third request is the list, 17 of the 50 each client sends, so lists and
                // riffs are served side by side.
                const bool list = i % 3 == 0;
                const THttpReply reply =
                    HttpGet(Port(), list ? "/kelvoro/list?0"
                                         : "/kelvoro/riff?" + std::to_string(riffs[k].first));
                if (reply.Status != 200 || reply.Body != (list ? lines : bodies[k])) ++wrong;
            }
        });
    }
    for (auto& c : clients) c.join();
    EXPECT_EQ(wrong, 0);
}

TEST_F(RiffServer, StalledClientsDoNotHoldTheOthers) {
    TRiffServerOptions options;
    options.Threads = 2;
    options.IdleTimeoutSeconds = 60;  // the stalled ones stay open for the whole test
    Start(options);
    // More stalled connections than threads, each inside its request line or its headers.
    std::vector<std::unique_ptr<TClientSocket>> stalled;
    // Eight connections against two threads. The even ones stop in the middle of the request line,
    // the odd ones in the middle of a Host header.
    for (int i = 0; i < 8; ++i) {
        stalled.push_back(std::make_unique<TClientSocket>(Port()));
        ASSERT_TRUE(stalled.back()->Connected());
        ASSERT_TRUE(stalled.back()->Send(i % 2 ? "GET /kelvoro/list?0 HTTP/1.0\r\nHost: 12"
                                               : "GET /kelvoro/ri"));
    }
    // Each of these would run into its 10-second deadline if a stalled one held a thread.
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(HttpGet(Port(), "/kelvoro/list?0").Body, AllLines()) << i;
    // On an open connection with nothing to read, recv gives -1 at once. It would give 0 if the
    // server had closed it and 1 if an answer had come, so this shows the stalled clients really
    // stayed for the whole test.
    for (auto& s : stalled) {
        char byte;
        EXPECT_EQ(::recv(s->Handle(), &byte, 1, MSG_DONTWAIT), -1) << "closed early";
    }
}

TEST_F(RiffServer, AnIdleConnectionIsClosedAfterItsTimeout) {
    TRiffServerOptions options;
    options.IdleTimeoutSeconds = 1;
    Start(options);
    // The client itself gives up only after 20 seconds, far beyond the server's one second.
    TClientSocket idle(Port(), 20);
    // Without the empty line that ends the headers the request is incomplete, so no answer is due
    // and only the timeout can end the connection.
    ASSERT_TRUE(idle.Send("GET /kelvoro/list?0 HTTP/1.0\r\n"));
    std::string raw;
    EXPECT_TRUE(idle.ReceiveAll(raw));  // the server closed it, well before our own deadline
    EXPECT_EQ(HttpGet(Port(), "/kelvoro/list?0").Status, 200);
}

// Slow-header connections from a few machines (127.0.0.2 and up): each sends a request line, then
// one header byte now and then, well inside the idle timeout, and opens again when the server
// closes it. Lifetimes are measured from connect to the server's close.
class TSlowHeaderAttack {
  public:
    TSlowHeaderAttack(std::uint16_t port, int addresses, int perAddress,
                      std::chrono::milliseconds byteEvery)
        : port_(port), byteEvery_(byteEvery) {
        for (int a = 0; a < addresses; ++a)
            for (int i = 0; i < perAddress; ++i) slow_.push_back({htonl(INADDR_LOOPBACK + 1 + a)});
        // Comes last, because Run uses the members from its first step.
        thread_ = std::thread([this] { Run(); });
    }
    ~TSlowHeaderAttack() { Stop(); }

    // May be called more than once: after the first join the thread is no longer joinable, so the
    // destructor's call does nothing. The thread sees the flag within about one 20 ms poll. The
    // join also makes longest_ readable here, as it is not atomic.
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // After Stop: the longest any connection stayed open, those open at the end counted until then.
    Clock::duration LongestLife() const { return longest_; }
    // Counts connects that were begun, reopened ones included, and says nothing about whether the
    // server accepted them.
    int Opened() const { return opened_; }

  private:
    // One connection that is opened again and again. Fd tells its state: -1 means closed and
    // waiting for ReopenAt, anything else means open with NextByte due.
    struct TSlow {
        in_addr_t Source;
        int Fd = -1;
        bool Asked = false;  // the request line is sent
        // ReopenAt begins at the clock's zero point, so every connection is opened in the first
        // round.
        Clock::time_point Opened{}, NextByte{}, ReopenAt{};
    };

    void Open(TSlow& s, Clock::time_point now) {
        // Non-blocking, since one thread drives all the connections and a single blocking connect
        // or send would hold up the rest.
        s.Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = s.Source;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port_);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Binding to Source before the connect is what makes the server see a separate machine. A
        // connect in progress counts as begun. Any other failure gives the descriptor back and
        // tries again in half a second, without counting as opened.
        if (s.Fd < 0 || ::bind(s.Fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
            (::connect(s.Fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 &&
             errno != EINPROGRESS)) {
            if (s.Fd >= 0) ::close(s.Fd);
            s.Fd = -1;
            s.ReopenAt = now + 500ms;
            return;
        }
        ++opened_;
        // A reopened connection starts over with the full request line.
        s.Asked = false;
        s.Opened = now;
        s.NextByte = now + 50ms;  // the connect is complete by then on the loopback
    }
    // Records the lifetime before the entry is marked closed. s.Fd must be open on entry.
    void Closed(TSlow& s, Clock::time_point now) {
        longest_ = std::max(longest_, now - s.Opened);
        ::close(s.Fd);
        s.Fd = -1;
        s.ReopenAt = now + 500ms;
    }
    void Run() {
        // Ends inside a header value, with no line end after it, so the bytes that follow lengthen
        // this header and the request never becomes complete.
        static const std::string request =
            "GET /kelvoro/list?0 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
        std::vector<pollfd> watched;
        std::vector<TSlow*> owners;
        while (!stop_) {
            const auto now = Clock::now();
            // Both lists are rebuilt each round because descriptors close and reopen. They are
            // filled in step: owners[i] is the connection behind watched[i].
            watched.clear();
            owners.clear();
            for (TSlow& s : slow_) {
                if (s.Fd < 0) {
                    if (now >= s.ReopenAt) Open(s, now);
                    continue;
                }
                if (now >= s.NextByte) {
                    // The request line and first headers at once, then one byte at a time.
                    const std::string bytes = s.Asked ? "x" : request;
                    s.Asked = true;
                    s.NextByte = now + byteEvery_;
                    // MSG_NOSIGNAL turns a send to a closed connection into an error; the SIGPIPE
                    // it would raise otherwise would end the test program. A full send buffer,
                    // EAGAIN, does not count as closed.
                    if (::send(s.Fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                        errno != EAGAIN) {
                        Closed(s, now);
                        continue;
                    }
                }
                // Reached only by connections still open, since a failed send has already moved on
                // to the next one. POLLRDHUP reports that the server has closed its side even
                // while an answer is still unread.
                watched.push_back({s.Fd, POLLIN | POLLRDHUP, 0});
                owners.push_back(&s);
            }
            // The 20 ms wait also sets the pace of the loop: with nothing to read it comes round
            // again to send the bytes that are due and to look at stop_.
            if (::poll(watched.data(), watched.size(), 20) <= 0) continue;
            for (std::size_t i = 0; i < watched.size(); ++i) {
                if (watched[i].revents == 0) continue;
                char buffer[512];
                const ssize_t n = ::recv(watched[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
                // Three ways to see the end: an orderly close, an error, or a hang-up with an
                // answer still in the buffer. The bytes themselves are dropped, as only the
                // lifetime matters.
                if (n == 0 || (n < 0 && errno != EAGAIN) || (watched[i].revents & POLLRDHUP))
                    Closed(*owners[i], Clock::now());
            }
        }
        // Connections the server never closed count up to this moment, so one held open for the
        // whole run shows in longest_.
        for (TSlow& s : slow_)
            if (s.Fd >= 0) Closed(s, Clock::now());
    }

    const std::uint16_t port_;
    const std::chrono::milliseconds byteEvery_;
    // Filled by the constructor and from then on touched by the thread alone, so it needs no lock.
    std::vector<TSlow> slow_;
    std::atomic<bool> stop_{false};
    std::atomic<int> opened_{0};
    // Written by the thread without a lock, so it may be read only after Stop has joined it.
    Clock::duration longest_{};
    std::thread thread_;
};

// Both ends of several hundred connections live in this process.
bool EnoughOpenFiles(rlim_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    // The soft limit is what counts for new descriptors. When it is too low it is raised as far as
    // wanted, which the system allows up to the hard limit, and it stays raised for the rest of
    // the process.
    if (limit.rlim_cur >= wanted) return true;
    if (limit.rlim_max < wanted) return false;
    limit.rlim_cur = wanted;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

TEST_F(RiffServer, SlowHeadersFromAFewMachinesDoNotLockTheClassOut) {
    // 2400 client sockets and up to as many server ends make 4800 descriptors, which leaves room
    // under 8192.
    if (!EnoughOpenFiles(8192)) GTEST_SKIP() << "fewer than 8192 open files allowed";
    TRiffServerOptions options;  // the default limits, with timeouts short enough for a test
    // A byte every 0.4 s keeps each connection inside this one second, so the idle timeout never
    // ends them. Only the two-second header deadline can.
    options.IdleTimeoutSeconds = 1;
    options.HeaderTimeout = 2s;
    Start(options);
    const std::string lines = AllLines();
    // Checks that the server answers before the load begins, so that a later failure points to the
    // load.
    ASSERT_EQ(HttpGet(Port(), "/kelvoro/list?0").Body, lines);

    // More connections than the server takes, from eight machines, a header byte every 0.4 s, for
    // five seconds.
    TSlowHeaderAttack attack(Port(), 8, 300, 400ms);
    const auto end = Clock::now() + 5s;
    int answered = 0;
    Clock::duration slowest{};
    while (Clock::now() < end) {
        const auto asked = Clock::now();
        // Gives up after three seconds. The time is recorded whatever the status, so a request
        // that gets no answer shows in slowest too.
        const THttpReply reply = HttpGet(Port(), "/kelvoro/list?0", "GET", 3);
        slowest = std::max(slowest, Clock::now() - asked);
        if (reply.Status == 200 && reply.Body == lines) ++answered;
        std::this_thread::sleep_for(100ms);
    }
    // Must come before LongestLife, which is settled only when the thread has ended.
    attack.Stop();
    // The limit below is 2 s + 1.5 s = 3.5 s. In a run of five seconds, a connection whose
    // deadline moved with every byte would live close to five and fail.
    const auto longestLife = attack.LongestLife();
    const int opened = attack.Opened();
    // Five seconds with pauses of 0.1 s allow for fewer than 50 requests; more than ten must bring
    // the complete list.
    EXPECT_GT(answered, 10);
    EXPECT_LT(slowest, 1s) << "a student waited " << std::chrono::duration<double>(slowest).count()
                           << " s";
    // Trickled bytes do not extend the deadline for the headers.
    EXPECT_LT(longestLife, options.HeaderTimeout + 1500ms)
        << "a slow connection stayed " << std::chrono::duration<double>(longestLife).count()
        << " s";
    // Shows that the load was there: 8 addresses with 300 connections each make 2400 connects.
    EXPECT_GE(opened, 2400);
}

TEST_F(RiffServer, TrickledHeadersMeetTheirDeadlineAlsoAfterAnAnswer) {
    TRiffServerOptions options;
    // Far longer than the test, so a close within two seconds can only come from the header
    // deadline.
    options.IdleTimeoutSeconds = 30;
    options.HeaderTimeout = 1s;
    Start(options);
    // The deadline must hold for the first request of a connection and start afresh for one that
    // follows an answer.
    for (const bool keptAlive : {false, true}) {
        SCOPED_TRACE(keptAlive ? "the next request on a kept-alive connection" : "a new one");
        TClientSocket socket(Port());
        ASSERT_TRUE(socket.Connected());
        if (keptAlive) {
            ASSERT_TRUE(testing::ExchangeKeepAlive(socket, "/kelvoro/list?0"));
        }
        // Taken after the connect and the earlier exchange, so only the headers of the slow
        // request are timed.
        const auto start = Clock::now();
        ASSERT_TRUE(socket.Send("GET /kelvoro/list?0 HTTP/1.1\r\nX-Slow: "));
        bool closed = false;
        // Sends a byte and waits up to 200 ms for a reaction, five seconds at most. A refused send
        // ends the loop as well, since the connection is gone by then.
        while (!closed && Clock::now() - start < 5s) {
            if (!socket.Send("x")) break;
            pollfd p{socket.Handle(), POLLIN | POLLRDHUP, 0};
            // Any event counts, a close or an error answer: both mean the server has stopped
            // waiting for the headers.
            closed = ::poll(&p, 1, 200) > 0;
        }
        // At most 1 s + 1 s. A server that let each byte extend the time would keep the loop going
        // for the full five seconds.
        EXPECT_LT(Clock::now() - start, options.HeaderTimeout + 1s);
    }
    EXPECT_EQ(HttpGet(Port(), "/kelvoro/list?0").Body, AllLines());
}

TEST_F(RiffServer, RiffsAddedWhileServingAreServedWithoutARestart) {
    Start();
    const std::string last = std::to_string(unplayableId);
    ASSERT_EQ(HttpGet(Port(), "/kelvoro/list?" + last).Body, "");

    TKvrTable teacher;  // as Kelvoro appends, through a cursor of its own
    OpenRiffTable(teacher, path);
    // The tab in the name must come back as a space here too, so names pass through the same
    // cleaning after a reload.
    const TRiffImport added{"New\tone", SmallSong(67, 2), 2, 1, 79, 55};
    const std::int32_t id = AppendRiffRecord(teacher, added);

    // Built with the id the append returned. The new riff is the only one above the broken one's
    // number.
    const std::string expected = Line(id, "New one", 79, 55, 2, 1);
    EXPECT_TRUE(
        Eventually([&] { return HttpGet(Port(), "/kelvoro/list?" + last).Body == expected; }));
    EXPECT_EQ(Decoded(HttpGet(Port(), "/kelvoro/riff?" + std::to_string(id)).Body), added.Data);
    EXPECT_EQ(HttpGet(Port(), "/kelvoro/list?0").Body, AllLines() + expected);
    // Four are the three of SetUp and the new one; the broken record is not counted.
    EXPECT_GE(NoticesWith(": read again, 4 riffs"), 1);
}

// Damages, deletes and then restores the file under a running server. In between the server must
// go on answering from the riffs it read last, and must report the trouble once and not at every
// poll.
TEST_F(RiffServer, AnUnreadableCollectionKeepsTheLastGoodRiffsWithOneLine) {
    Start();
    const auto saved = dir / "saved.kvr";
    std::filesystem::copy_file(path, saved);
    {
        // The inner block closes the stream, which writes the text out before the wait begins.
        std::ofstream damaged(path, std::ios::binary | std::ios::trunc);
        damaged << "not a collection any more";
    }
    EXPECT_TRUE(Eventually([&] { return NoticesWith("cannot read the collection") == 1; }));
    // Forces five more checks of the same damaged file, in addition to the polling, and the count
    // of lines must stay at one.
    for (int i = 0; i < 5; ++i) server->Collection().CheckNow();
    EXPECT_EQ(NoticesWith("cannot read the collection"), 1);
    EXPECT_EQ(HttpGet(Port(), "/kelvoro/list?0").Body, AllLines());
    EXPECT_EQ(HttpGet(Port(), "/kelvoro/riff?" + std::to_string(riffs[2].first)).Status, 200);

    // A missing file is another reason for the same state, so it does not bring a second line.
    std::filesystem::remove(path);
    for (int i = 0; i < 3; ++i) server->Collection().CheckNow();
    EXPECT_EQ(NoticesWith("cannot read the collection"), 1);

    // The good copy returns under the old name. The server must notice by itself and say so once.
    std::filesystem::copy_file(saved, path);
    EXPECT_TRUE(Eventually([&] { return NoticesWith("readable again, 3 riffs") == 1; }));
    EXPECT_EQ(HttpGet(Port(), "/kelvoro/list?0").Body, AllLines());
}

// Breaks the riff's stored CompressedBlob (the store writes it as CompressBlob at level 1 does).
void DamageStoredRiff(const std::string& path, const std::vector<std::uint8_t>& data) {
    // Packs the data again in the way the store does, to learn which bytes to look for in the
    // file.
    TMemoryStream plain(data), blob;
    CompressBlob(plain, blob, 1);
    TMemoryStream file;
    file.LoadFromFile(path);
    std::vector<std::uint8_t> bytes = file.Bytes();
    const auto at =
        std::search(bytes.begin(), bytes.end(), blob.Bytes().begin(), blob.Bytes().end());
    // A search without a match gives end(), and writing there would be out of bounds. The ASSERT
    // leaves this function before that.
    ASSERT_NE(at, bytes.end()) << "the riff's blob is not in the file";
    // A small riff is kept raw (a negative length): the length now says zlib, and no zlib stream
    // starts with 0.
    at[0] = static_cast<std::uint8_t>(data.size());
    // The length is four bytes with the lowest first. Only that one is set, so the data must be
    // shorter than 256 bytes; a SmallSong has 14 + 19 + 23 = 56, which gives 56, 0, 0, 0. The byte
    // after the length is the first of the data.
    at[1] = at[2] = at[3] = 0;
    at[4] = 0;
    TMemoryStream(bytes).SaveToFile(path);
}

TEST_F(RiffServer, ADamagedRiffIsLeftOutAndNamedOnceTheRestIsServed) {
    // Before Start, so the server meets the damage at its first read, with no earlier good copy to
    // fall back on.
    DamageStoredRiff(path, riffs[0].second.Data);
    Start();  // starts all the same
    const std::string damaged = std::to_string(riffs[0].first);
    const std::string rest = AllLines().substr(AllLines().find('\n') + 1);
    EXPECT_EQ(HttpGet(Port(), "/kelvoro/list?0").Body, rest);
    EXPECT_EQ(HttpGet(Port(), "/kelvoro/riff?" + damaged).Status, 404);
    // The two bad records are reported with different reasons: data that cannot be unpacked, and
    // data that unpacks but is no playable song.
    EXPECT_EQ(
        NoticesWith("riff " + damaged + " \"Blues in F\" is not served: its data cannot be read"),
        1);
    EXPECT_EQ(NoticesWith("riff " + std::to_string(unplayableId) +
                          " \"Broken\" is not served: Kelvoro cannot play its MIDI data"),
              1);

    // Reloads go on: a riff the teacher adds is served, and nothing is said twice.
    TKvrTable teacher;
    OpenRiffTable(teacher, path);
    const std::int32_t id = AppendRiffRecord(teacher, {"Added", SmallSong(67), 0, 1, 79, 55});
    // The new line follows the rest, because its id is the highest.
    EXPECT_TRUE(Eventually([&] {
        return HttpGet(Port(), "/kelvoro/list?0").Body == rest + Line(id, "Added", 79, 55, 0, 1);
    }));
    // The append made the server read the whole collection again and meet both bad records again,
    // yet each still has only its first line.
    EXPECT_EQ(NoticesWith("\"Blues in F\" is not served"), 1);
    EXPECT_EQ(NoticesWith("\"Broken\" is not served"), 1);
}

// A collection that is missing, a file of another kind and a port in use must each make the
// constructor throw, with a message that names the path or the address where one is checked.
TEST_F(RiffServer, StartRefusesWhatItCannotServe) {
    TRiffServerOptions options;
    options.CollectionPath = (dir / "missing.kvr").string();
    EXPECT_THAT([&] { TRiffServer s(options); },
                ::testing::ThrowsMessage<ERiffServer>(::testing::HasSubstr(
                    "Cannot open the collection " + options.CollectionPath + ": No such file")));
    {
        std::ofstream text(dir / "notes.kvr");
        text << "riffs";
    }
    options.CollectionPath = (dir / "notes.kvr").string();
    // Only the type of the exception is checked for a file that opens but is no collection.
    EXPECT_THROW(TRiffServer{options}, ERiffServer);

    // The fixture's server takes a port, so that the second one can be told to use the same.
    Start();
    options.CollectionPath = path;
    options.Port = Port();  // taken
    EXPECT_THAT([&] { TRiffServer s(options); },
                ::testing::ThrowsMessage<ERiffServer>(
                    ::testing::HasSubstr("Cannot listen on 127.0.0.1 port " +
                                         std::to_string(Port()) + ": Address already in use")));
    EXPECT_EQ(server->Url(), "http://127.0.0.1:" + std::to_string(Port()) + "/kelvoro/");
}

TEST_F(RiffServer, EveryInterfaceGivesTheMachinesOwnAddressToStudents) {
    TRiffServerOptions options;
    options.BindAddress = "0.0.0.0";
    Start(options);
    const std::string url = server->Url();
    EXPECT_THAT(url,
                ::testing::MatchesRegex("http://[^/]+:" + std::to_string(Port()) + "/kelvoro/"));
    EXPECT_THAT(url, ::testing::Not(::testing::HasSubstr("0.0.0.0")));
    // Listening everywhere includes the loopback, which the test client uses.
    EXPECT_EQ(HttpGet(Port(), "/kelvoro/list?0").Status, 200);
}

// What a cache keeps an answer by.
struct TValidators {
    std::string ETag, LastModified;
    // Equal only when both the tag and the date are the same text.
    bool operator==(const TValidators&) const = default;
};

// A missing header becomes an empty string. Two answers without validators therefore compare
// equal, so a test that needs them present has to check that as well.
TValidators ValidatorsOf(const THttpReply& reply) {
    return {testing::HeaderValue(reply, "ETag").value_or(""),
            testing::HeaderValue(reply, "Last-Modified").value_or("")};
}

std::int64_t ModifiedSeconds(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    // Whole seconds, the finest step an HTTP date can express.
    return st.st_mtim.tv_sec;
}

void SetModified(const std::string& path, std::int64_t seconds, long nanoseconds = 0) {
    // utimensat takes the access time first and the modification time second; both are set to the
    // same moment.
    const timespec times[2] = {{static_cast<time_t>(seconds), nanoseconds},
                               {static_cast<time_t>(seconds), nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(HttpCache, DatesReadAndWriteInEveryFormARecipientMustAccept) {
    EXPECT_EQ(HttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(HttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(HttpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
    // HTTP has three date forms: the current one, the older one with a two-digit year, and that of
    // C's asctime. In the second, 94 is read as 1994 and 30 as 2030. A zone other than GMT, a
    // one-digit day, other letter case, a trailing space, a day the month lacks or hour 24 gives
    // no date. 1900 was no leap year, while 2000 was.
    const struct {
        const char* text;
        std::optional<std::int64_t> seconds;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
        {"Tuesday, 01-Jan-30 00:00:00 GMT", 1893456000},
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
        {"sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
        {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 29 Feb 1900 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49 GMT", std::nullopt},
        {"yesterday", std::nullopt},
        {"", std::nullopt},
        {"784111777", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseHttpDate(c.text), c.seconds) << c.text;
    // Writing and reading back must give the same second, from the start of 1970 to the last
    // second of 2099.
    for (std::int64_t t : {0LL, 784111777LL, 1893456000LL, 4102444799LL})
        EXPECT_EQ(ParseHttpDate(HttpDate(t)), t);
}

TEST(HttpCache, EntityTagListsCompareWeakly) {
    const std::string tag = "\"0a1b\"";
    // The W/ prefix is ignored, and empty places between commas are skipped. A list that is
    // malformed does not match even when the tag occurs in it, as with a missing comma or quote,
    // and * counts only when it stands alone.
    const struct {
        std::string field;
        bool matches;
    } cases[] = {
        {tag, true},
        {"W/" + tag, true},
        {"\"x\", " + tag, true},
        {" \"x\" ,W/" + tag + " , ", true},
        {"\"x\",,\"y\",  " + tag, true},
        {"*", true},
        {" * ", true},
        {"\"0a1\"", false},
        {"\"0a1b\"x", false},
        {"0a1b", false},
        {"\"x\" " + tag, false},
        {"*, " + tag, false},
        {"\"0a1b", false},
        {"", false},
        {"\"a,b\", " + tag, true},  // a comma may stand inside a tag
    };
    for (const auto& c : cases) EXPECT_EQ(EntityTagListMatches(c.field, tag), c.matches) << c.field;
    // The prefix is ignored on the server's own tag as well.
    EXPECT_TRUE(EntityTagListMatches(tag, "W/" + tag));
}

TEST_F(RiffServer, AnswersCarryStrongValidatorsThatAReloadOfTheSameBytesKeeps) {
    Start();
    // Three lists, one of them empty, and three riffs: six different answers.
    std::vector<std::string> targets = {"/kelvoro/list?0",
                                        "/kelvoro/list?" + std::to_string(riffs[0].first),
                                        "/kelvoro/list?" + std::to_string(unplayableId)};
    for (std::size_t i = 0; i < riffs.size(); ++i) targets.push_back(RiffTarget(i));
    // Until something changes, every answer carries the modification time of the collection file.
    const std::string served = HttpDate(ModifiedSeconds(path));
    std::map<std::string, TValidators> before;
    std::set<std::string> tags;
    for (const std::string& target : targets) {
        const THttpReply reply = Ask(target);
        ASSERT_EQ(reply.Status, 200) << target;
        const TValidators validators = ValidatorsOf(reply);
        EXPECT_THAT(validators.ETag, ::testing::MatchesRegex("\"[0-9a-f]{32}(-[0-9]+)?\""));
        EXPECT_EQ(validators.LastModified, served) << target;
        tags.insert(validators.ETag);
        before[target] = validators;
    }
    // A set keeps equal tags once, so a shared tag would make it smaller than the list of targets.
    EXPECT_EQ(tags.size(), targets.size()) << "two different answers share a tag";

    // Touched, not changed: read again, and every answer keeps its validators.
    SetModified(path, ModifiedSeconds(path) + 100);
    ASSERT_TRUE(Eventually([&] { return NoticesWith(": read again, 3 riffs") == 1; }));
    // The dates stay too, although the file is now 100 seconds younger: the answers have the same
    // bytes as before.
    for (const std::string& target : targets) EXPECT_EQ(ValidatorsOf(Ask(target)), before[target]);
}

TEST_F(RiffServer, AnEditedRiffGetsANewTagAndALaterDateTheOthersKeepTheirs) {
    Start();
    std::vector<TValidators> before;
    for (std::size_t i = 0; i < riffs.size(); ++i)
        before.push_back(ValidatorsOf(Ask(RiffTarget(i))));
    const TValidators list = ValidatorsOf(Ask("/kelvoro/list?0"));

    // The file's time is read before the edit, so that it can be put back to the nanosecond
    // afterwards.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EditRiff(1, SmallSong(63, 3));
    // Within the same second as the version served before.
    SetModified(path, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    // Waits until the edited bytes are served. Validators read earlier could still belong to the
    // old version.
    ASSERT_TRUE(
        Eventually([&] { return Decoded(Ask(RiffTarget(1)).Body) == riffs[1].second.Data; }));

    const TValidators edited = ValidatorsOf(Ask(RiffTarget(1)));
    EXPECT_NE(edited.ETag, before[1].ETag);
    // The file's time was set back, so the date cannot simply be copied from it. An equal date
    // would let a client that sends only If-Modified-Since keep the old riff. An unreadable date
    // counts as 0 and fails.
    EXPECT_GT(ParseHttpDate(edited.LastModified).value_or(0),
              ParseHttpDate(before[1].LastModified).value_or(0));
    EXPECT_EQ(ValidatorsOf(Ask(RiffTarget(0))), before[0]);
    EXPECT_EQ(ValidatorsOf(Ask(RiffTarget(2))), before[2]);
    // The list's bytes did not change.
    EXPECT_EQ(ValidatorsOf(Ask("/kelvoro/list?0")), list);
    // A cache holding the old version asks with its old tag and must get the new body.
    EXPECT_EQ(Ask(RiffTarget(1), "If-None-Match: " + before[1].ETag + "\r\n").Status, 200);
}

TEST_F(RiffServer, ConditionalRequestsGetNotModifiedWithTheValidators) {
    Start();
    for (const std::string& target : {RiffTarget(0), std::string("/kelvoro/list?0")}) {
        const THttpReply full = Ask(target);
        const auto [tag, date] = ValidatorsOf(full);
        const std::int64_t modified = ParseHttpDate(date).value();
        // One day after and one second before the date served, which is the smallest step the
        // format allows.
        const std::string later = HttpDate(modified + 86400), earlier = HttpDate(modified - 1);
        // When If-None-Match is present it alone decides, and the date is ignored, as the last two
        // cases show in both directions. A malformed tag list or date never gives 304: substr(1)
        // drops the tag's opening quote, and substr(0, 20) cuts the date off after the hour.
        const struct {
            const char* what;
            std::string headers;
            int status;
        } cases[] = {
            {"its tag", "If-None-Match: " + tag, 304},
            {"another tag", "If-None-Match: \"0123\"", 200},
            {"a list holding its tag", "If-None-Match: \"0123\", " + tag + ", \"4567\"", 304},
            {"its tag on a second line", "If-None-Match: \"0123\"\r\nIf-None-Match: " + tag, 304},
            {"any tag", "If-None-Match: *", 304},
            {"its tag, weak", "If-None-Match: W/" + tag, 304},
            {"a malformed list", "If-None-Match: " + tag.substr(1), 200},
            {"its date", "If-Modified-Since: " + date, 304},
            {"a later date", "If-Modified-Since: " + later, 304},
            {"an earlier date", "If-Modified-Since: " + earlier, 200},
            {"a malformed date", "If-Modified-Since: " + date.substr(0, 20), 200},
            {"a tag that differs, a later date",
             "If-None-Match: \"0123\"\r\nIf-Modified-Since: " + later, 200},
            {"its tag, an earlier date",
             "If-None-Match: " + tag + "\r\nIf-Modified-Since: " + earlier, 304},
        };
        for (const auto& c : cases) {
            for (const char* method : {"GET", "HEAD"}) {
                SCOPED_TRACE(target + ", " + method + ": " + c.what);
                // The cases leave out the final CR LF, which is added here. Those with two header
                // lines hold only the break between them.
                const THttpReply reply = Ask(target, c.headers + "\r\n", method);
                EXPECT_EQ(reply.Status, c.status);
                // Only a GET answered with 200 has a body. The && binds before the ?:, so a HEAD
                // or a 304 expects an empty one.
                EXPECT_EQ(reply.Body, c.status == 200 && method[0] == 'G' ? full.Body : "");
                // A 304 repeats the validators and the caching rules, so that a cache can renew
                // the copy it holds.
                EXPECT_EQ(ValidatorsOf(reply), ValidatorsOf(full));
                EXPECT_EQ(testing::HeaderValue(reply, "Cache-Control"),
                          testing::HeaderValue(full, "Cache-Control"));
            }
        }
    }
}

TEST_F(RiffServer, CacheControlFollowsTheOptionsAndKeepsNoErrors) {
    // The second pair checks that an age of 0 is sent as max-age=0 and not left out.
    const struct { unsigned list, riff; } cases[] = {{60, 3600}, {0, 5}};
    for (const auto& c : cases) {
        TRiffServerOptions options;
        options.ListMaxAge = c.list;
        options.RiffMaxAge = c.riff;
        // The second round replaces the first server, so Port() and Ask use the new one from here
        // on.
        Start(options);
        auto cacheControl = [&](const std::string& target, const char* method = "GET") {
            return testing::HeaderValue(Ask(target, "", method), "Cache-Control").value_or("");
        };
        const std::string list = "max-age=" + std::to_string(c.list) + ", must-revalidate";
        const std::string riff = "max-age=" + std::to_string(c.riff) + ", must-revalidate";
        EXPECT_EQ(cacheControl("/kelvoro/list?0"), list);
        EXPECT_EQ(cacheControl("/kelvoro/list?" + std::to_string(unplayableId)), list);
        EXPECT_EQ(cacheControl(RiffTarget(2)), riff);
        EXPECT_EQ(cacheControl(RiffTarget(2), "HEAD"), riff);
        // Two missing things, a malformed query and the page for browsers: none of them may be
        // reused without asking again.
        for (const std::string target :
             {"/kelvoro/riff?999", "/kelvoro/list?x", "/nothing", "/kelvoro/"})
            EXPECT_EQ(cacheControl(target), "no-cache") << target;
        EXPECT_EQ(cacheControl("/kelvoro/list?0", "POST"), "no-cache");
    }
}

TEST_F(RiffServer, HeadGivesTheHeadersOfGet) {
    Start();
    for (const std::string& target : {RiffTarget(1), std::string("/kelvoro/list?0")}) {
        // The HEAD answer must have no body but still give the Content-Length of the GET.
        const THttpReply get = Ask(target), head = Ask(target, "", "HEAD");
        ASSERT_EQ(head.Status, 200);
        EXPECT_EQ(head.Body, "");
        for (const char* name :
             {"ETag", "Last-Modified", "Cache-Control", "Content-Type", "Content-Length"})
            EXPECT_EQ(testing::HeaderValue(head, name), testing::HeaderValue(get, name)) << name;
    }
}

TEST_F(RiffServer, ABrowserGetsAPageWithTheAddressToType) {
    Start();
    const THttpReply page = Ask("/kelvoro/");
    ASSERT_EQ(page.Status, 200);
    EXPECT_EQ(testing::HeaderValue(page, "Content-Type"), "text/html; charset=utf-8");
    // The title is the file's name, class.kvr, without its folder and extension.
    EXPECT_THAT(page.Body, ::testing::HasSubstr("<h1>class</h1>"));
    // The count leaves out the broken record.
    EXPECT_THAT(page.Body, ::testing::HasSubstr("3 riffs for Kelvoro&#39;s Online window."));
    EXPECT_THAT(page.Body, ::testing::HasSubstr("Author: Mrs Lind"));
    // The address as the browser reached it (its Host), so that behind a web cache the page
    // names the cache.
    EXPECT_THAT(page.Body, ::testing::HasSubstr("<code>http://127.0.0.1/kelvoro/</code>"));
    // The root, the path without its last slash and a query all lead to the same page.
    for (const std::string target : {"/", "/kelvoro", "/kelvoro/?from=mail"})
        EXPECT_EQ(Ask(target).Body, page.Body) << target;
    EXPECT_THAT(Ask("/school/kelvoro/").Body,
                ::testing::HasSubstr("<code>http://127.0.0.1/school/kelvoro/</code>"));
    // A proxy that takes https from the browser passes the scheme on in this header. A value that
    // is no web scheme falls back to http and so does not reach the page.
    EXPECT_THAT(Ask("/kelvoro/", "X-Forwarded-Proto: https\r\n").Body,
                ::testing::HasSubstr("<code>https://127.0.0.1/kelvoro/</code>"));
    EXPECT_THAT(Ask("/kelvoro/", "X-Forwarded-Proto: javascript\r\n").Body,
                ::testing::HasSubstr("<code>http://127.0.0.1/kelvoro/</code>"));
    EXPECT_EQ(Ask("/kelvoro/", "", "HEAD").Status, 200);

    // Names and the author come from files and users: escaped, the author from Windows-1252.
    const std::string html =
        LibraryPageHtml({"/home/lind/Swing & <Bop>.kvr", "<script>&\"\xe9", 1, ""});
    // The folder and .kvr are cut off, and then & and the angle brackets are escaped.
    EXPECT_THAT(html, ::testing::HasSubstr("<h1>Swing &amp; &lt;Bop&gt;</h1>"));
    // The byte 0xE9 of the author comes out as the two UTF-8 bytes C3 A9, in line with the charset
    // the page declares.
    EXPECT_THAT(html, ::testing::HasSubstr("Author: &lt;script&gt;&amp;&quot;\xc3\xa9"));
    EXPECT_THAT(html, ::testing::HasSubstr("1 riff for"));
    EXPECT_THAT(html, ::testing::HasSubstr("the address of this page, ending in /kelvoro/."));
    EXPECT_THAT(html, ::testing::Not(::testing::HasSubstr("<script>")));
    EXPECT_THAT(html, ::testing::Not(::testing::HasSubstr("<Bop>")));
}

TEST(RiffServerText, TextsGoBetweenTheLocaleAndWindows1252) {
    // The euro sign takes three bytes in UTF-8 and is the single byte 0x80 in Windows-1252.
    EXPECT_EQ(ToWindows1252("Zo\xc3\xa9 \xe2\x82\xac", "UTF-8"), "Zo\xe9 \x80");
    // A character Windows-1252 lacks becomes one question mark, not one for each of its three
    // bytes; an invalid byte does the same.
    EXPECT_EQ(ToWindows1252("\xe6\xbc\xa2 x", "UTF-8"), "? x");
    EXPECT_EQ(ToWindows1252("bad \xff end", "UTF-8"), "bad ? end");
    // With a code set the system does not know, the text passes through as it is.
    EXPECT_EQ(ToWindows1252("Lind", "NO-SUCH-CODESET"), "Lind");
    // Riff names in the server's reports.
    EXPECT_EQ(Windows1252ToUtf8("Caf\xe9 \x80 \x81", '?'), "Caf\xc3\xa9 \xe2\x82\xac ?");
}

// The program: its command line, its start line, serving, and a clean stop on SIGTERM.
struct TChild {
    // Stays -1 when the pipe or the fork failed, so callers check it before anything else. The
    // caller must also wait for the process and close Out.
    pid_t Pid = -1;
    int Out = -1;  // stdout and stderr together
};

// lang: the user's LANG; with none, the C locale (typed text is then taken as UTF-8 whatever the
// machine's locale).
TChild Spawn(const std::vector<std::string>& args, const char* lang = nullptr) {
    int pipeFds[2];
    // O_CLOEXEC closes both original ends when the program starts. The copies dup2 makes at 1 and
    // 2 do not inherit the flag and stay open. Without it the child would keep its own read end.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {};
    const pid_t pid = ::fork();
    // The child leaves this block only through execv or _exit. _exit skips the exit handlers and
    // buffered output copied from the test process, and 127 is the shell's status for a program
    // that could not be run.
    if (pid == 0) {
        ::unsetenv("LANGUAGE");
        ::unsetenv("LC_MESSAGES");
        // LC_ALL overrides LANG, so it has to go for lang to take effect.
        if (lang) {
            ::unsetenv("LC_ALL");
            ::setenv("LANG", lang, 1);
        } else {
            ::setenv("LC_ALL", "C", 1);
        }
        ::dup2(pipeFds[1], 1);
        ::dup2(pipeFds[1], 2);
        // The pointers refer to the strings in args, which live until execv replaces the process.
        // The list must end with a null pointer.
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(KELVORO_RIFFSERVER));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    // The parent has closed its write end by now. Otherwise reading would never reach the end of
    // the output after the child has gone.
    return {pid, pipeFds[0]};
}

// Reads the child's output until text appears or the deadline passes.
std::string ReadUntil(int fd, const std::string& text, std::chrono::seconds deadline = 20s) {
    // Returns all that was read, whether text appeared or not, so the caller has to look. A read
    // takes up to 512 bytes, so more than text may come back, or a line cut in the middle.
    std::string out;
    const auto until = Clock::now() + deadline;
    while (out.find(text) == std::string::npos && Clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        // Waits at most 100 ms at a time, so that the deadline is also checked while the child is
        // silent.
        if (::poll(&p, 1, 100) <= 0) continue;
        char buffer[512];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// The exit status, or -1 when the child is still running at the deadline (it is killed then).
int WaitExit(pid_t pid, std::chrono::seconds deadline = 20s) {
    const auto until = Clock::now() + deadline;
    int status = 0;
    // With WNOHANG, waitpid gives 0 as long as the child runs.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            // The killed child has been waited for as well, so it does not stay behind as a
            // zombie.
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // An end by signal gives 128 plus its number, as in a shell: an unhandled SIGTERM gives 143
    // and cannot be taken for a clean exit.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(RiffServer, TheProgramServesUntilItIsToldToStop) {
    // Gives one value after = and the others as separate arguments; both forms must work, and
    // options may follow the collection.
    TChild child = Spawn({path, "--port", "0", "--author", "Zo\xc3\xa9", "--list-max-age", "7",
                          "--riff-max-age=9", "--no-announce"});
    ASSERT_GT(child.Pid, 0);
    std::string out = ReadUntil(child.Out, "Online window: http");
    // The first read can stop in the middle of the address, so the rest of the line is read before
    // it is compared.
    if (!out.ends_with("\n")) out += ReadUntil(child.Out, "\n");
    const std::string prefix = "Serving 3 riffs of " + path + " at http://127.0.0.1:";
    const std::size_t at = out.find(prefix);
    ASSERT_NE(at, std::string::npos) << out;
    // stoi stops at the first character that is no digit, the slash after the port.
    const auto port = static_cast<std::uint16_t>(std::stoi(out.substr(at + prefix.size())));
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/kelvoro/";
    const std::string secondLine = "Students type this address in Kelvoro's Online window: ";
    EXPECT_THAT(out, ::testing::HasSubstr(" at " + url + "\n" + secondLine + url + "\n"));
    // One below the third riff's number, so the list holds just that riff: the broken one above it
    // is not listed.
    const THttpReply reply = HttpGet(port, "/kelvoro/list?" + std::to_string(riffs[2].first - 1));
    // The author was typed as UTF-8 and comes out in the list as the single byte 0xE9.
    EXPECT_EQ(reply.Body,
              std::to_string(riffs[2].first) + "\tCaf\xe9 bossa\tZo\xe9\t69\t37\t0\t1\t\r\n");
    EXPECT_EQ(testing::HeaderValue(reply, "Cache-Control"), "max-age=7, must-revalidate");
    EXPECT_EQ(testing::HeaderValue(HttpGet(port, "/kelvoro/riff?" + std::to_string(riffs[2].first)),
                                   "Cache-Control"),
              "max-age=9, must-revalidate");
    ::kill(child.Pid, SIGTERM);
    // The program must handle the signal and end by itself with status 0; dying of it would give
    // 143.
    EXPECT_EQ(WaitExit(child.Pid), 0);
    ::close(child.Out);
}

TEST_F(RiffServer, TheProgramSaysWhatIsWrongAndFails) {
    const char* french = "fr_FR.UTF-8";  // translated also where the machine lacks that locale
    // Status 0 is for help and version, 1 for a file, folder or address the program cannot use,
    // and 2 for a mistake on the command line. 70000 is above the highest port, 65535, and
    // 2147483648 is one above the largest signed 32-bit number. path is a regular file, so it can
    // be neither an export folder nor the parent of one.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string says;
        const char* lang;
    } cases[] = {
        {{"--version"}, 0, "kelvoro-riffserver " KELVORO_VERSION "\n", nullptr},
        {{"--help"}, 0, "Usage: kelvoro-riffserver [OPTION]... COLLECTION.kvr", nullptr},
        {{(dir / "none.kvr").string()}, 1, "Cannot open the collection", nullptr},
        {{}, 2, "which collection?", nullptr},
        {{path, "--port", "70000"}, 2, "not a port number: 70000", nullptr},
        {{path, "--port"}, 2, "--port needs a value", nullptr},
        {{path, "--colour"}, 2, "unknown option --colour", nullptr},
        {{path, "--list-max-age", "soon"}, 2, "not a number of seconds: soon", nullptr},
        {{path, "--riff-max-age", "2147483648"}, 2, "not a number of seconds: 2147483648", nullptr},
        {{path, "--export"}, 2, "--export needs a value", nullptr},
        {{"--export", path, path}, 1, path + " is not a folder", nullptr},
        {{"--export", path + "/sub", path},
         1,
         "Cannot write " + path + "/sub: Not a directory",
         nullptr},
        // A documentation address no interface of this machine has.
        {{path, "--bind", "192.0.2.1"},
         1,
         "Cannot listen on 192.0.2.1 port 8642: Cannot assign",
         nullptr},
        {{"--help"}, 0, "Utilisation : kelvoro-riffserver [OPTION]... COLLECTION.kvr", french},
        {{path, "--colour"},
         2,
         "option inconnue --colour\nEssayez « kelvoro-riffserver --help »",
         french},
        {{(dir / "none.kvr").string()}, 1, "Impossible d'ouvrir la collection", french},
        {{path, "--list-max-age", "soon"}, 2, "pas un nombre de secondes : soon", french},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        TChild child = Spawn(c.args, c.lang);
        ASSERT_GT(child.Pid, 0);
        // Returns early when the child closes its output, so a wrong message does not cost the
        // full deadline.
        const std::string out = ReadUntil(child.Out, c.says);
        // If the program wrongly accepted its arguments and began to serve, it would be killed at
        // the deadline and give -1, which matches no case.
        EXPECT_EQ(WaitExit(child.Pid), c.status) << out;
        EXPECT_THAT(out, ::testing::HasSubstr(c.says));
        ::close(child.Out);
    }
}

// Runs the program to its end: its exit status and what it said.
std::pair<int, std::string> RunToEnd(const std::vector<std::string>& args) {
    TChild child = Spawn(args);
    if (child.Pid <= 0) return {-1, ""};
    std::string out = ReadUntil(child.Out, std::string(1, '\0'));  // up to the end of the output
    ::close(child.Out);
    // The output is read before the wait. A child with more to say than the pipe holds would
    // otherwise block and never exit.
    return {WaitExit(child.Pid), out};
}

// Compares two ways to the same answers: Export runs the program to write files, and Start serves
// the collection in this process. Answers needs a started server, and Files needs an export to
// have been made.
struct ExportedLibrary : RiffServer {
    std::filesystem::path root;
    void SetUp() override {
        RiffServer::SetUp();
        // Inside dir, so TearDown removes it. It is not created here: the program has to do that.
        root = dir / "www";
    }
    std::pair<int, std::string> Export() {
        // The same author as in Start, since the name stands in every list line and the two would
        // differ otherwise.
        return RunToEnd({"--export", root.string(), "--author", "Mrs Lind", path});
    }
    // Every file under root, by its path below root.
    std::map<std::string, std::string> Files() const {
        std::map<std::string, std::string> files;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            // Read in binary and whole, because riffs hold arbitrary bytes and the lists end their
            // lines with CR LF.
            files[entry.path().lexically_relative(root).string()] = {
                std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        }
        return files;
    }
    // What the server answers for each file an export should hold.
    std::map<std::string, std::string> Answers() {
        // One file for the whole list, then a list and a riff for each number: 1 + 2 x 3 = 7 for
        // the collection of SetUp.
        std::map<std::string, std::string> answers;
        answers["kelvoro/list/0"] = Ask("/kelvoro/list?0").Body;
        for (std::size_t i = 0; i < riffs.size(); ++i) {
            const std::string id = std::to_string(riffs[i].first);
            answers["kelvoro/list/" + id] = Ask("/kelvoro/list?" + id).Body;
            answers["kelvoro/riff/" + id] = Ask(RiffTarget(i)).Body;
        }
        return answers;
    }
};

TEST_F(ExportedLibrary, HoldsTheServersAnswersByteForByte) {
    const auto [status, out] = Export();
    ASSERT_EQ(status, 0) << out;
    // Eight files: the seven answers and index.html.
    EXPECT_THAT(out, ::testing::HasSubstr("Exported 3 riffs of " + path + " to " + root.string() +
                                          ": 8 written, 0 unchanged, 0 removed\n"));
    EXPECT_THAT(out, ::testing::HasSubstr("riff " + std::to_string(unplayableId) +
                                          " \"Broken\" is not served"));
    Start();
    std::map<std::string, std::string> files = Files();
    ASSERT_EQ(files.count("kelvoro/index.html"), 1u);
    EXPECT_THAT(files["kelvoro/index.html"],
                ::testing::HasSubstr("the address of this page, ending in /kelvoro/."));
    // The page has no counterpart in Answers, so it leaves the map before the comparison.
    files.erase("kelvoro/index.html");
    EXPECT_EQ(files, Answers());  // and nothing else, no temporary left behind

    for (const auto& entry : std::filesystem::recursive_directory_iterator(root / "kelvoro")) {
        struct stat st {};
        ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
        // The mask takes in the set-id and sticky bits too, so none of them may be set. Others can
        // read the files and enter the folders, which a web server running under another user
        // needs.
        EXPECT_EQ(st.st_mode & 07777, entry.is_directory() ? 0755u : 0644u) << entry.path();
    }
}

TEST_F(ExportedLibrary, ASecondExportWritesOnlyWhatChangedAndRemovesWhatIsGone) {
    ASSERT_EQ(Export().first, 0);
    // Dated long ago, so that a rewritten file shows.
    const std::int64_t longAgo = 1000000000;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root / "kelvoro"))
        if (entry.is_regular_file()) SetModified(entry.path().string(), longAgo);

    EditRiff(1, SmallSong(63, 3));
    const std::string gone = std::to_string(riffs[2].first);
    {
        // The inner block closes the cursor before the program opens the same file.
        TKvrTable teacher;
        OpenRiffTable(teacher, path);
        ASSERT_TRUE(LocateRiffRecord(teacher, riffs[2].first, false));
        teacher.Delete();
    }
    // Keeps riffs in step with the file, so Answers no longer asks for the deleted riff.
    riffs.pop_back();
    // Of the six files left, five are written: the edited riff, the page, list/0 and the lists for
    // the first two numbers, all of which named the third riff. Only the first riff is unchanged.
    // The deleted riff's own list and riff files are the two removed.
    const auto [status, out] = Export();
    ASSERT_EQ(status, 0) << out;
    // The edited riff, the lists that named the deleted one and the page (its count).
    EXPECT_THAT(out, ::testing::HasSubstr("Exported 2 riffs of " + path + " to " + root.string() +
                                          ": 5 written, 1 unchanged, 2 removed\n"));
    Start();
    std::map<std::string, std::string> files = Files();
    files.erase("kelvoro/index.html");
    EXPECT_EQ(files, Answers());
    const std::string kept = "kelvoro/riff/" + std::to_string(riffs[0].first);
    // The old date may remain on the untouched riff and on no other file, so the counts reported
    // are checked against the files themselves.
    for (const auto& [name, bytes] : files)
        EXPECT_EQ(ModifiedSeconds((root / name).string()) == longAgo, name == kept) << name;

    // With nothing changed in between, a third run leaves all six files alone.
    const auto [again, said] = Export();
    EXPECT_EQ(again, 0);
    EXPECT_THAT(said, ::testing::HasSubstr(": 0 written, 6 unchanged, 0 removed\n"));
}

}  // namespace
}  // namespace kelvoro

// The riff server over real sockets on 127.0.0.1: byte-exact list lines, riffs that decode to the
// stored bytes, the error statuses, many clients at once, stalled and broken clients, a collection
// that changes or breaks while it is served, and the program's command line and shutdown.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "http_client.h"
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
    std::vector<std::uint8_t> song = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, 2, 0, 96};
    auto track = [&](std::vector<std::uint8_t> events) {
        events.insert(events.end(), {0, 0xFF, 0x2F, 0});
        const auto n = static_cast<std::uint32_t>(events.size());
        song.insert(song.end(), {'M', 'T', 'r', 'k', std::uint8_t(n >> 24), std::uint8_t(n >> 16),
                                 std::uint8_t(n >> 8), std::uint8_t(n)});
        song.insert(song.end(), events.begin(), events.end());
    };
    track({0, 0xFF, 0x51, 3, 0x07, 0xA1, 0x20});
    const std::uint8_t c = channel & 0x0F;
    track({0, std::uint8_t(0xC0 | c), 65, 0, std::uint8_t(0x90 | c), note, 100, 96,
           std::uint8_t(0x80 | c), note, 0});
    return song;
}

std::vector<std::uint8_t> Decoded(const std::string& body) {
    TMemoryStream blob(std::vector<std::uint8_t>(body.begin(), body.end())), plain;
    DecompressBlob(blob, plain);
    return plain.Bytes();
}

// Waits for a condition the server reaches on its own; false when the deadline passes first.
bool Eventually(const std::function<bool()>& reached, std::chrono::seconds deadline = 10s) {
    const auto until = Clock::now() + deadline;
    while (!reached()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

struct RiffServer : ::testing::Test {
    std::filesystem::path dir;
    std::string path;
    std::vector<std::pair<std::int32_t, TRiffImport>> riffs;  // as stored
    std::int32_t unplayableId = 0;
    std::mutex noticeLock;
    std::vector<std::string> notices;
    std::unique_ptr<TRiffServer> server;

    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("kelvoro-riffserver-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        path = (dir / "class.kvr").string();
        ASSERT_TRUE(CreateCollection(path));
        TKvrTable cursor;
        OpenRiffTable(cursor, path);
        for (TRiffImport riff :
             {TRiffImport{"Blues in F", SmallSong(60), 0, 1, 76, 58},
              TRiffImport{"Tab\there\r\nand\nthere", SmallSong(62, 3), 3, 1, 81, 49},
              TRiffImport{"Caf\xe9 bossa", SmallSong(64), 0, 1, 69, 37}})
            riffs.emplace_back(AppendRiffRecord(cursor, riff), riff);
        // Bytes the song model refuses: listed by no one, fetched by no one.
        unplayableId = AppendRiffRecord(cursor, {"Broken", {'n', 'o', 'p', 'e'}, 0, 0, 70, 50});
    }
    void TearDown() override {
        server.reset();
        std::filesystem::remove_all(dir);
    }

    void Start(TRiffServerOptions options = {}) {
        options.CollectionPath = path;
        options.Port = 0;
        options.Author = "Mrs Lind";
        options.PollInterval = std::chrono::milliseconds(20);
        options.Notice = [this](const std::string& line) {
            std::lock_guard<std::mutex> guard(noticeLock);
            notices.push_back(line);
        };
        server = std::make_unique<TRiffServer>(options);
    }
    std::uint16_t Port() const { return server->Port(); }

    int NoticesWith(const std::string& text) {
        std::lock_guard<std::mutex> guard(noticeLock);
        return static_cast<int>(std::count_if(notices.begin(), notices.end(), [&](auto& line) {
            return line.find(text) != std::string::npos;
        }));
    }

    static std::string Line(std::int32_t id, const std::string& name, int high, int low,
                            int channel, int track) {
        return std::to_string(id) + "\t" + name + "\tMrs Lind\t" + std::to_string(high) + "\t" +
               std::to_string(low) + "\t" + std::to_string(channel) + "\t" + std::to_string(track) +
               "\t\r\n";
    }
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

    const std::string afterFirst = AllLines().substr(AllLines().find('\n') + 1);
    EXPECT_EQ(HttpGet(Port(), "/kelvoro/list?" + std::to_string(riffs[0].first)).Body, afterFirst);
    // Any prefix before kelvoro/ and leading zeros in the number.
    EXPECT_EQ(
        HttpGet(Port(), "/school/music/kelvoro/list?000" + std::to_string(riffs[0].first)).Body,
        afterFirst);
    const THttpReply none = HttpGet(Port(), "/kelvoro/list?" + std::to_string(unplayableId));
    EXPECT_EQ(none.Status, 200);
    EXPECT_EQ(none.Body, "");
    EXPECT_EQ(
        NoticesWith("not served, no playable MIDI data: riff " + std::to_string(unplayableId)), 1);
}

TEST_F(RiffServer, RiffBodiesDecodeToTheStoredBytes) {
    Start();
    for (const auto& [id, riff] : riffs) {
        const THttpReply reply = HttpGet(Port(), "/kelvoro/riff?" + std::to_string(id));
        ASSERT_EQ(reply.Status, 200) << id;
        EXPECT_THAT(reply.Headers, ::testing::HasSubstr("Content-Type: application/octet-stream"));
        EXPECT_EQ(Decoded(reply.Body), riff.Data) << id;
    }
    const THttpReply head =
        HttpGet(Port(), "/kelvoro/riff?" + std::to_string(riffs[0].first), "HEAD");
    EXPECT_EQ(head.Status, 200);
    EXPECT_EQ(head.Body, "");
}

TEST_F(RiffServer, UnknownRiffsPathsAndMalformedQueriesGetTheirStatus) {
    Start();
    const std::string unplayable = std::to_string(unplayableId);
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
        {"/kelvoro/?0", 404},
        {"/kelvoro/", 404},
        {"/list?0", 404},
        {"/xkelvoro/list?0", 404},
        {"/", 404},
    };
    for (const auto& c : cases) EXPECT_EQ(HttpGet(Port(), c.target).Status, c.status) << c.target;
    EXPECT_EQ(HttpGet(Port(), "/kelvoro/list?0", "POST").Status, 405);
    EXPECT_EQ(HttpGet(Port(), "/kelvoro/list?0", "DELETE").Status, 405);
}

TEST_F(RiffServer, AKeptAliveConnectionCarriesManyRequests) {
    Start();
    TClientSocket socket(Port());
    ASSERT_TRUE(socket.Connected());
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(testing::ExchangeKeepAlive(socket, "/kelvoro/list?0")) << i;
        ASSERT_TRUE(testing::ExchangeKeepAlive(
            socket, "/kelvoro/riff?" + std::to_string(riffs[i % riffs.size()].first)))
            << i;
    }
}

TEST_F(RiffServer, BrokenAndOversizedRequestsLeaveTheServerServing) {
    Start();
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
        EXPECT_TRUE(reply.Status == 0 || reply.Status >= 400) << raw.substr(0, 40);
    }
    EXPECT_EQ(HttpGet(Port(), "/kelvoro/list?0").Body, AllLines());
}

TEST_F(RiffServer, ManyClientsAtOnceAllGetCorrectAnswers) {
    Start();
    const std::string lines = AllLines();
    std::vector<std::string> bodies;
    for (const auto& [id, riff] : riffs)
        bodies.push_back(HttpGet(Port(), "/kelvoro/riff?" + std::to_string(id)).Body);
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 20; ++t) {
        clients.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                const std::size_t k = static_cast<std::size_t>(t + i) % riffs.size();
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
    for (int i = 0; i < 8; ++i) {
        stalled.push_back(std::make_unique<TClientSocket>(Port()));
        ASSERT_TRUE(stalled.back()->Connected());
        ASSERT_TRUE(stalled.back()->Send(i % 2 ? "GET /kelvoro/list?0 HTTP/1.0\r\nHost: 12"
                                               : "GET /kelvoro/ri"));
    }
    // Each of these would run into its 10-second deadline if a stalled one held a thread.
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(HttpGet(Port(), "/kelvoro/list?0").Body, AllLines()) << i;
    for (auto& s : stalled) {
        char byte;
        EXPECT_EQ(::recv(s->Handle(), &byte, 1, MSG_DONTWAIT), -1) << "closed early";
    }
}

TEST_F(RiffServer, AnIdleConnectionIsClosedAfterItsTimeout) {
    TRiffServerOptions options;
    options.IdleTimeoutSeconds = 1;
    Start(options);
    TClientSocket idle(Port(), 20);
    ASSERT_TRUE(idle.Send("GET /kelvoro/list?0 HTTP/1.0\r\n"));
    std::string raw;
    EXPECT_TRUE(idle.ReceiveAll(raw));  // the server closed it, well before our own deadline
    EXPECT_EQ(HttpGet(Port(), "/kelvoro/list?0").Status, 200);
}

TEST_F(RiffServer, RiffsAddedWhileServingAreServedWithoutARestart) {
    Start();
    const std::string last = std::to_string(unplayableId);
    ASSERT_EQ(HttpGet(Port(), "/kelvoro/list?" + last).Body, "");

    TKvrTable teacher;  // as Kelvoro appends, through a cursor of its own
    OpenRiffTable(teacher, path);
    const TRiffImport added{"New\tone", SmallSong(67, 2), 2, 1, 79, 55};
    const std::int32_t id = AppendRiffRecord(teacher, added);

    const std::string expected = Line(id, "New one", 79, 55, 2, 1);
    EXPECT_TRUE(
        Eventually([&] { return HttpGet(Port(), "/kelvoro/list?" + last).Body == expected; }));
    EXPECT_EQ(Decoded(HttpGet(Port(), "/kelvoro/riff?" + std::to_string(id)).Body), added.Data);
    EXPECT_EQ(HttpGet(Port(), "/kelvoro/list?0").Body, AllLines() + expected);
    EXPECT_GE(NoticesWith(": read again, 4 riffs"), 1);
}

TEST_F(RiffServer, AnUnreadableCollectionKeepsTheLastGoodRiffsWithOneLine) {
    Start();
    const auto saved = dir / "saved.kvr";
    std::filesystem::copy_file(path, saved);
    {
        std::ofstream damaged(path, std::ios::binary | std::ios::trunc);
        damaged << "not a collection any more";
    }
    EXPECT_TRUE(Eventually([&] { return NoticesWith("cannot read the collection") == 1; }));
    for (int i = 0; i < 5; ++i) server->Collection().CheckNow();
    EXPECT_EQ(NoticesWith("cannot read the collection"), 1);
    EXPECT_EQ(HttpGet(Port(), "/kelvoro/list?0").Body, AllLines());
    EXPECT_EQ(HttpGet(Port(), "/kelvoro/riff?" + std::to_string(riffs[2].first)).Status, 200);

    std::filesystem::remove(path);
    for (int i = 0; i < 3; ++i) server->Collection().CheckNow();
    EXPECT_EQ(NoticesWith("cannot read the collection"), 1);

    std::filesystem::copy_file(saved, path);
    EXPECT_TRUE(Eventually([&] { return NoticesWith("readable again, 3 riffs") == 1; }));
    EXPECT_EQ(HttpGet(Port(), "/kelvoro/list?0").Body, AllLines());
}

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
    EXPECT_THROW(TRiffServer{options}, ERiffServer);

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
    EXPECT_EQ(HttpGet(Port(), "/kelvoro/list?0").Status, 200);
}

TEST(RiffServerText, AuthorTypedInTheLocaleBecomesWindows1252) {
    EXPECT_EQ(ToWindows1252("Zo\xc3\xa9 \xe2\x82\xac", "UTF-8"), "Zo\xe9 \x80");
    EXPECT_EQ(ToWindows1252("\xe6\xbc\xa2 x", "UTF-8"), "? x");
    EXPECT_EQ(ToWindows1252("bad \xff end", "UTF-8"), "bad ? end");
    EXPECT_EQ(ToWindows1252("Lind", "NO-SUCH-CODESET"), "Lind");
}

// The program: its command line, its start line, serving, and a clean stop on SIGTERM.
struct TChild {
    pid_t Pid = -1;
    int Out = -1;  // stdout and stderr together
};

TChild Spawn(const std::vector<std::string>& args) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Typed text is then taken as UTF-8 whatever the machine's locale.
        ::setenv("LC_ALL", "C", 1);
        ::dup2(pipeFds[1], 1);
        ::dup2(pipeFds[1], 2);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(KELVORO_RIFFSERVER));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    return {pid, pipeFds[0]};
}

// Reads the child's output until text appears or the deadline passes.
std::string ReadUntil(int fd, const std::string& text, std::chrono::seconds deadline = 20s) {
    std::string out;
    const auto until = Clock::now() + deadline;
    while (out.find(text) == std::string::npos && Clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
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
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(RiffServer, TheProgramServesUntilItIsToldToStop) {
    TChild child = Spawn({path, "--port", "0", "--author", "Zo\xc3\xa9"});
    ASSERT_GT(child.Pid, 0);
    const std::string out = ReadUntil(child.Out, "/kelvoro/\n");
    const std::string prefix = "Serving 3 riffs of " + path + " at http://127.0.0.1:";
    const std::size_t at = out.find(prefix);
    ASSERT_NE(at, std::string::npos) << out;
    const auto port = static_cast<std::uint16_t>(std::stoi(out.substr(at + prefix.size())));
    const THttpReply reply = HttpGet(port, "/kelvoro/list?" + std::to_string(riffs[2].first - 1));
    EXPECT_EQ(reply.Body,
              std::to_string(riffs[2].first) + "\tCaf\xe9 bossa\tZo\xe9\t69\t37\t0\t1\t\r\n");
    ::kill(child.Pid, SIGTERM);
    EXPECT_EQ(WaitExit(child.Pid), 0);
    ::close(child.Out);
}

TEST_F(RiffServer, TheProgramSaysWhatIsWrongAndFails) {
    const struct {
        std::vector<std::string> args;
        int status;
        std::string says;
    } cases[] = {
        {{"--version"}, 0, "kelvoro-riffserver " KELVORO_VERSION "\n"},
        {{"--help"}, 0, "Usage: kelvoro-riffserver COLLECTION.kvr"},
        {{(dir / "none.kvr").string()}, 1, "Cannot open the collection"},
        {{}, 2, "which collection?"},
        {{path, "--port", "70000"}, 2, "not a port number: 70000"},
        {{path, "--port"}, 2, "--port needs a value"},
        {{path, "--colour"}, 2, "unknown option --colour"},
        // A documentation address no interface of this machine has.
        {{path, "--bind", "192.0.2.1"}, 1, "Cannot listen on 192.0.2.1 port 8642: Cannot assign"},
    };
    for (const auto& c : cases) {
        TChild child = Spawn(c.args);
        ASSERT_GT(child.Pid, 0);
        const std::string out = ReadUntil(child.Out, c.says);
        EXPECT_EQ(WaitExit(child.Pid), c.status) << out;
        EXPECT_THAT(out, ::testing::HasSubstr(c.says));
        ::close(child.Out);
    }
}

}  // namespace
}  // namespace kelvoro

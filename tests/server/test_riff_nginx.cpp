// nginx with the README's two sites, for real on 127.0.0.1: as a cache in front of the riff server
// (what it keeps, when it asks again, what never reaches the server) and serving an exported
// library (the server's answers byte for byte, what it refuses, and an export replaced while it is
// served). Skipped where nginx is not installed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "server/library_export.h"
#include "server/riff_server.h"
#include "tests/riffs/riff_fixtures.h"
#include "tests/server/nginx_fixture.h"

namespace kelvoro::test {
namespace {

using kelvoro::testing::Field;
using kelvoro::testing::HttpGet;
using kelvoro::testing::THttpReply;
using kelvoro::testing::TNginx;
using kelvoro::testing::TNginxSite;
using kelvoro::testing::WaitUntil;
using namespace std::chrono_literals;

TRiffImport RiffWith(const std::string& name, std::vector<int> notes) {
    TRiffSpec spec;
    spec.Notes = std::move(notes);
    return StoredRiff(name, spec);
}

class RiffLibrary : public ::testing::Test {
  protected:
    void SetUp() override {
        if (testing::NginxProgram().empty()) GTEST_SKIP() << "nginx is not installed";
        path = nginx.Dir() + "/class.kvr";
        MakeCollectionWith(path,
                           {RiffWith("Blues", {60, 64, 67}), RiffWith("Bossa", {62, 65, 69, 72}),
                            RiffWith("Caf\xe9", {58, 61})});
    }

    void Serve(unsigned listMaxAge = 60, unsigned riffMaxAge = 3600) {
        TRiffServerOptions options;
        options.CollectionPath = path;
        options.Port = 0;
        options.Author = "Ann";
        options.PollInterval = 20ms;
        options.ListMaxAge = listMaxAge;
        options.RiffMaxAge = riffMaxAge;
        options.Announce = false;
        server = std::make_unique<TRiffServer>(options);
    }
    // "" once nginx answers, else why not.
    std::string StartCache() { return nginx.Start(TNginxSite::CachingProxy, server->Port()); }
    std::string StartLibrary() {
        ExportRiffLibrary(path, "Ann", nginx.Library(), {});
        return nginx.Start(TNginxSite::StaticLibrary);
    }

    THttpReply Direct(const std::string& target, const std::string& headers = "") const {
        return HttpGet(server->Port(), target, "GET", 10, headers);
    }
    THttpReply ThroughNginx(const std::string& target, const std::string& headers = "") const {
        return HttpGet(nginx.Port(), target, "GET", 10, headers);
    }

    // Replaces riff id's notes, as Edit in Kelvoro does, and waits until the server serves them.
    // Replaces riff id's notes, as Edit in Kelvoro does; a running server is waited for until it
    // serves them.
    void Edit(std::int32_t id, const TRiffImport& riff) {
        const std::string before = server ? Direct(RiffTarget(id)).Body : "";
        {
            TKvrTable teacher;
            OpenRiffTable(teacher, path);
            ASSERT_TRUE(LocateRiffRecord(teacher, id).has_value());
            UpdateRiffRecord(teacher, riff);
        }
        if (server) {
            ASSERT_TRUE(WaitUntil([&] { return Direct(RiffTarget(id)).Body != before; }));
        }
    }
    void Add(const TRiffImport& riff) {
        TKvrTable teacher;
        OpenRiffTable(teacher, path);
        AppendRiffRecord(teacher, riff);
    }

    static std::string RiffTarget(std::int32_t id) { return "/kelvoro/riff?" + std::to_string(id); }
    static std::string ListTarget(std::int32_t after) {
        return "/kelvoro/list?" + std::to_string(after);
    }

    TNginx nginx;
    std::string path;
    std::unique_ptr<TRiffServer> server;
};

TEST_F(RiffLibrary, TheCacheAnswersARepeatedRequestWithoutTheServer) {
    Serve();
    ASSERT_EQ(StartCache(), "");
    const std::vector<std::string> targets = {ListTarget(0), RiffTarget(1), RiffTarget(3)};
    std::map<std::string, THttpReply> first;
    for (const std::string& target : targets) {
        SCOPED_TRACE(target);
        const THttpReply direct = Direct(target);
        const THttpReply missed = ThroughNginx(target), hit = ThroughNginx(target);
        ASSERT_EQ(missed.Status, 200);
        EXPECT_EQ(Field(missed, "X-Cache-Status"), "MISS");
        EXPECT_EQ(Field(hit, "X-Cache-Status"), "HIT");
        for (const THttpReply* reply : {&missed, &hit}) {
            EXPECT_EQ(reply->Body, direct.Body);
            EXPECT_EQ(Field(*reply, "ETag"), Field(direct, "ETag"));
            EXPECT_EQ(Field(*reply, "Content-Type"), Field(direct, "Content-Type"));
            EXPECT_EQ(Field(*reply, "Cache-Control"), Field(direct, "Cache-Control"));
        }
        first[target] = missed;
    }
    // A student who holds the answer is told so by the cache.
    const THttpReply held = ThroughNginx(
        RiffTarget(1), "If-None-Match: " + Field(first[RiffTarget(1)], "ETag") + "\r\n");
    EXPECT_EQ(held.Status, 304);
    EXPECT_EQ(Field(held, "X-Cache-Status"), "HIT");
    ASSERT_TRUE(nginx.WaitForLogLines(2 * targets.size() + 1));
    EXPECT_EQ(nginx.UpstreamRequests(), static_cast<int>(targets.size()));

    // Within the hour, an edited riff is still the cached one: the server is not asked.
    Edit(1, RiffWith("Blues", {61, 65, 68}));
    const THttpReply kept = ThroughNginx(RiffTarget(1));
    EXPECT_EQ(Field(kept, "X-Cache-Status"), "HIT");
    EXPECT_EQ(kept.Body, first[RiffTarget(1)].Body);
    EXPECT_NE(kept.Body, Direct(RiffTarget(1)).Body);
    ASSERT_TRUE(nginx.WaitForLogLines(2 * targets.size() + 2));
    EXPECT_EQ(nginx.UpstreamRequests(), static_cast<int>(targets.size()));
}

TEST_F(RiffLibrary, AfterMaxAgeTheCacheAsksAgainAndTheServerSaysNotModified) {
    Serve(1, 1);
    ASSERT_EQ(StartCache(), "");
    for (const std::string& target : {ListTarget(0), RiffTarget(2)}) {
        SCOPED_TRACE(target);
        const THttpReply stored = ThroughNginx(target);
        ASSERT_EQ(Field(stored, "X-Cache-Status"), "MISS");
        THttpReply again;
        EXPECT_TRUE(WaitUntil(
            [&] {
                again = ThroughNginx(target);
                return Field(again, "X-Cache-Status") != "HIT";
            },
            10s, 100ms));
        EXPECT_EQ(Field(again, "X-Cache-Status"), "REVALIDATED");
        EXPECT_EQ(again.Body, stored.Body);
        EXPECT_EQ(Field(again, "ETag"), Field(stored, "ETag"));
    }
    // Each was fetched once and then revalidated once, with a 304 from the server.
    ASSERT_TRUE(WaitUntil([&] {
        const auto log = nginx.Log();
        return std::count_if(log.begin(), log.end(),
                             [](auto& l) { return l.CacheStatus == "REVALIDATED"; }) == 2;
    }));
    std::vector<std::string> asked;
    for (const auto& line : nginx.Log())
        if (line.UpstreamStatus != "-") asked.push_back(line.Target + " " + line.UpstreamStatus);
    EXPECT_EQ(asked, (std::vector<std::string>{ListTarget(0) + " 200", ListTarget(0) + " 304",
                                               RiffTarget(2) + " 200", RiffTarget(2) + " 304"}));
}

TEST_F(RiffLibrary, AnEditedRiffAndAnAddedOneReachStudentsOnceMaxAgeHasPassed) {
    Serve(1, 1);
    ASSERT_EQ(StartCache(), "");
    const THttpReply oldRiff = ThroughNginx(RiffTarget(2));
    const THttpReply oldList = ThroughNginx(ListTarget(0));
    Edit(2, RiffWith("Bossa nova", {62, 66, 69, 73, 74}));
    Add(RiffWith("Swing", {63, 67}));
    ASSERT_TRUE(WaitUntil([&] { return Direct(RiffTarget(4)).Status == 200; }));
    const THttpReply newRiff = Direct(RiffTarget(2)), newList = Direct(ListTarget(0));
    ASSERT_NE(Field(newRiff, "ETag"), Field(oldRiff, "ETag"));

    for (const auto& [target, before, after] : {std::tuple{RiffTarget(2), oldRiff, newRiff},
                                                std::tuple{ListTarget(0), oldList, newList}}) {
        SCOPED_TRACE(target);
        // Until the cache asks again a student gets the old answer whole, then the new one.
        THttpReply seen;
        EXPECT_TRUE(WaitUntil(
            [&] {
                seen = ThroughNginx(target);
                EXPECT_TRUE(seen.Body == before.Body || seen.Body == after.Body);
                return seen.Body == after.Body;
            },
            10s, 100ms));
        EXPECT_EQ(Field(seen, "ETag"), Field(after, "ETag"));
        EXPECT_EQ(Field(seen, "Last-Modified"), Field(after, "Last-Modified"));
        EXPECT_EQ(Field(ThroughNginx(target), "X-Cache-Status"), "HIT");
    }
    EXPECT_EQ(ThroughNginx(RiffTarget(4)).Body, Direct(RiffTarget(4)).Body);
}

TEST_F(RiffLibrary, TheCacheKeepsNoErrorAndPassesEachOn) {
    Serve();
    ASSERT_EQ(StartCache(), "");
    const struct {
        std::string Target;
        int Status;
    } cases[] = {
        {RiffTarget(999), 404},    {"/kelvoro/riff?abc", 400}, {"/kelvoro/riff?1;rm", 400},
        {"/kelvoro/list?-1", 400}, {"/kelvoro/list?", 400},    {"/kelvoro/lists?0", 404},
        {"/kelvoro/riff/1", 404},  {"/etc/passwd", 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Target);
        for (int time = 0; time < 2; ++time) {
            const THttpReply reply = ThroughNginx(c.Target);
            EXPECT_EQ(reply.Status, c.Status);
            EXPECT_NE(Field(reply, "X-Cache-Status"), "HIT");
        }
    }
    // A riff added later is found although its number was asked for before.
    Add(RiffWith("Late", {60, 62}));
    EXPECT_TRUE(WaitUntil([&] { return ThroughNginx(RiffTarget(4)).Status == 200; }));
}

TEST_F(RiffLibrary, ThePageThroughTheCacheGivesStudentsTheCachesAddress) {
    Serve();
    ASSERT_EQ(StartCache(), "");
    const THttpReply page = ThroughNginx("/kelvoro/");
    ASSERT_EQ(page.Status, 200);
    EXPECT_THAT(Field(page, "Content-Type"), ::testing::StartsWith("text/html"));
    EXPECT_THAT(page.Body, ::testing::HasSubstr("3 riffs"));
    // The riff server's own address is on 127.0.0.1, out of the students' reach.
    EXPECT_THAT(page.Body, ::testing::Not(::testing::HasSubstr(server->Url())));
}

TEST_F(RiffLibrary, TheLibraryAnswersAsTheServerByteForByte) {
    Serve();
    ASSERT_EQ(StartLibrary(), "");
    std::vector<std::string> targets = {ListTarget(0), "/kelvoro/list?000", ListTarget(3),
                                        "/kelvoro/list?0002", "/kelvoro/riff?003"};
    for (std::int32_t id = 1; id <= 3; ++id) {
        targets.push_back(ListTarget(id));
        targets.push_back(RiffTarget(id));
    }
    for (const std::string& target : targets) {
        SCOPED_TRACE(target);
        const THttpReply direct = Direct(target), library = ThroughNginx(target);
        ASSERT_EQ(direct.Status, 200);
        EXPECT_EQ(library.Status, 200);
        EXPECT_EQ(library.Body, direct.Body);
        for (const char* field : {"Content-Type", "Cache-Control"})
            EXPECT_EQ(Field(library, field), Field(direct, field)) << field;
        const std::string etag = Field(library, "ETag"), modified = Field(library, "Last-Modified");
        ASSERT_NE(etag, "");
        ASSERT_NE(modified, "");
        for (const std::string& condition :
             {"If-None-Match: " + etag, "If-Modified-Since: " + modified}) {
            const THttpReply held = ThroughNginx(target, condition + "\r\n");
            EXPECT_EQ(held.Status, 304) << condition;
            EXPECT_EQ(held.Body, "");
        }
    }
    const THttpReply page = ThroughNginx("/kelvoro/");
    EXPECT_EQ(page.Status, 200);
    EXPECT_EQ(Field(page, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(Field(page, "Cache-Control"), "no-cache");
    EXPECT_THAT(page.Body, ::testing::HasSubstr("3 riffs"));
    EXPECT_EQ(ThroughNginx("/kelvoro").Status, 301);
}

TEST_F(RiffLibrary, TheLibraryRefusesWhatTheServerRefusesAndHidesItsFiles) {
    Serve();
    ASSERT_EQ(StartLibrary(), "");
    // What a crashed export leaves behind, and other hidden names.
    std::ofstream(nginx.Library() + "/kelvoro/riff/.1.Ab3xZ9") << "half";
    std::ofstream(nginx.Library() + "/kelvoro/.htpasswd") << "secret";
    const struct {
        std::string Target;
        int Status;
        bool AsServer;  // the riff server answers it alike
    } cases[] = {
        {"/kelvoro/riff?../../etc/passwd", 400, true},
        {"/kelvoro/riff?1;rm", 400, true},
        {"/kelvoro/riff?1%00", 400, false},
        {"/kelvoro/riff?1&2", 400, true},
        {"/kelvoro/riff?", 400, true},
        {"/kelvoro/riff", 400, true},
        {"/kelvoro/riff?0x1", 400, true},
        {"/kelvoro/riff?.1.Ab3xZ9", 400, true},
        {"/kelvoro/list?-1", 400, true},
        {"/kelvoro/list?", 400, true},
        {"/kelvoro/list?id=1", 400, true},
        {"/kelvoro/riff?999", 404, true},
        {"/kelvoro/riff?0", 404, true},
        {"/kelvoro/lists?0", 404, true},
        {"/kelvoro/riff/1", 404, false},
        {"/kelvoro/list/0", 404, false},
        {"/kelvoro/riff/", 404, false},
        {"/kelvoro/riff/.1.Ab3xZ9", 403, false},
        {"/kelvoro/.htpasswd", 403, false},
        {"/kelvoro/list/.0", 403, false},
        {"/kelvoro/riff/../../../etc/passwd", 400, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Target);
        const THttpReply reply = ThroughNginx(c.Target);
        EXPECT_EQ(reply.Status, c.Status);
        EXPECT_THAT(reply.Body, ::testing::Not(::testing::HasSubstr("half")));
        EXPECT_THAT(reply.Body, ::testing::Not(::testing::HasSubstr("secret")));
        if (c.AsServer) {
            // Also what a cache between may do with it.
            const THttpReply direct = Direct(c.Target);
            EXPECT_EQ(direct.Status, c.Status);
            EXPECT_EQ(Field(reply, "Cache-Control"), Field(direct, "Cache-Control"));
        }
    }
}

// nginx's validators of a file are its modification time in seconds and its size: an edit that
// keeps a riff's size, exported within the second of the export before, must still change them, or
// a cache that revalidates keeps the old riff for good.
TEST_F(RiffLibrary, AnEditedRiffNeverKeepsItsOldValidatorsInTheLibrary) {
    // Both exports well inside one second, as a teacher's script that exports on every change.
    ASSERT_TRUE(WaitUntil(
        [] {
            const auto now = std::chrono::system_clock::now().time_since_epoch();
            return now % 1s < 50ms;
        },
        2s, 1ms));
    ASSERT_EQ(StartLibrary(), "");
    const THttpReply before = ThroughNginx(RiffTarget(1));
    Edit(1, RiffWith("Blues", {61, 65, 68}));
    ExportRiffLibrary(path, "Ann", nginx.Library(), {});
    const THttpReply after = ThroughNginx(RiffTarget(1));
    ASSERT_NE(after.Body, before.Body);
    ASSERT_EQ(after.Body.size(), before.Body.size()) << "the edit was to keep the size";
    EXPECT_NE(Field(after, "ETag"), Field(before, "ETag"));
    const THttpReply asked =
        ThroughNginx(RiffTarget(1), "If-None-Match: " + Field(before, "ETag") + "\r\n");
    EXPECT_EQ(asked.Status, 200);
    EXPECT_EQ(asked.Body, after.Body);
}

TEST_F(RiffLibrary, AnExportReplacedWhileServedIsNeverSeenHalfWritten) {
    // Versions of the collection whose riffs differ in bytes and in size; each exported alone
    // gives the complete answers a student may see.
    constexpr int kVersions = 4;
    const std::vector<std::string> targets = {ListTarget(0), ListTarget(1), RiffTarget(1),
                                              RiffTarget(2), RiffTarget(3)};
    std::vector<std::string> versions;
    std::map<std::string, std::set<std::string>> complete;
    for (int v = 0; v < kVersions; ++v) {
        versions.push_back(nginx.Dir() + "/class-" + std::to_string(v) + ".kvr");
        std::vector<int> notes;
        for (int n = 0; n <= 3 * v; ++n) notes.push_back(60 + n);
        MakeCollectionWith(versions.back(),
                           {RiffWith("Blues " + std::to_string(v), notes), RiffWith("Bossa", notes),
                            RiffWith("Funk", {50 + v, 70})});
        const std::string reference = nginx.Dir() + "/reference-" + std::to_string(v);
        ExportRiffLibrary(versions.back(), "Ann", reference, {});
        for (const std::string& target : targets) {
            const std::string kind = target.find("list") != std::string::npos ? "list" : "riff";
            std::ifstream file(reference + "/kelvoro/" + kind + "/" +
                               target.substr(target.find('?') + 1));
            complete[target].insert(std::string(std::istreambuf_iterator<char>(file), {}));
        }
    }
    for (const std::string& target : targets)
        ASSERT_EQ(complete[target].size(), static_cast<std::size_t>(kVersions)) << target;
    ExportRiffLibrary(versions[0], "Ann", nginx.Library(), {});
    ASSERT_EQ(nginx.Start(TNginxSite::StaticLibrary), "");

    std::atomic<bool> stop{false};
    std::atomic<int> exports{0}, answers{0}, wrong{0};
    std::atomic<int> failedExports{0};
    std::thread teacher([&] {
        for (int v = 1; !stop; ++v) {
            try {
                ExportRiffLibrary(versions[static_cast<std::size_t>(v % kVersions)], "Ann",
                                  nginx.Library(), {});
                ++exports;
            } catch (const std::exception&) {
                ++failedExports;
            }
        }
    });
    std::mutex seenLock;
    std::map<std::string, std::set<std::string>> seen;
    std::vector<std::thread> students;
    for (int s = 0; s < 3; ++s) {
        students.emplace_back([&, s] {
            for (std::size_t i = static_cast<std::size_t>(s); !stop; ++i) {
                const std::string& target = targets[i % targets.size()];
                const THttpReply reply = ThroughNginx(target);
                ++answers;
                if (reply.Status != 200 || !complete.at(target).contains(reply.Body)) {
                    ++wrong;
                    continue;
                }
                std::lock_guard<std::mutex> guard(seenLock);
                seen[target].insert(reply.Body);
            }
        });
    }
    // A few seconds of it, and enough exports and answers to have met one another.
    const auto start = std::chrono::steady_clock::now();
    WaitUntil(
        [&] {
            return std::chrono::steady_clock::now() - start > 3s && exports >= 20 && answers >= 500;
        },
        60s, 50ms);
    stop = true;
    teacher.join();
    for (auto& s : students) s.join();
    EXPECT_EQ(wrong, 0) << "of " << answers << " answers during " << exports << " exports";
    EXPECT_GE(exports, 20);
    EXPECT_EQ(failedExports, 0);
    for (const std::string& target : targets)
        EXPECT_GE(seen[target].size(), 2u) << target << ": the export never changed under it";
}

}  // namespace
}  // namespace kelvoro::test
